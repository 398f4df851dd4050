/*
 * Builds the records that the plug-in reads from the host's plain track descriptions, and sorts
 * fourccs into the ProRes, DNx and H.264 families. A MediaInfoRecord starts out declaring no
 * video, audio or subpicture; SetVideo and SetAudio each fill in one track and then clear its
 * flag. The family of the video fourcc decides which codec-specific values are written. Sample
 * records only point at the caller's data, so that buffer must outlive them. Text for paths passes
 * through a strict UTF-8 decoder that refuses malformed input.
 */
#include "host/media_records.h"

#include <cstring>

namespace host {

// Reads the lowest byte first, so 0x6E637061 gives "apcn". Bytes outside printable ASCII are
// written as \x and two hex digits, which keeps control characters out of logs and tables.
std::string FourccText(uint32_t fourcc) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(fourcc >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            text.push_back(static_cast<char>(c));
        } else {
            text += "\\x";
            text.push_back(kHex[c >> 4]);
            text.push_back(kHex[c & 15]);
        }
    }
    return text;
}

namespace {

constexpr uint32_t kProresFourccs[] = {MakeFourcc("apco"), MakeFourcc("apcs"), MakeFourcc("apcn"),
                                       MakeFourcc("apch"), MakeFourcc("ap4h"), MakeFourcc("ap4x")};
constexpr uint32_t kH264Fourccs[] = {MakeFourcc("H264"), MakeFourcc("N264"), MakeFourcc("W264"),
                                     MakeFourcc("E264"), MakeFourcc("A264"), MakeFourcc("AAVC"),
                                     MakeFourcc("I264"), MakeFourcc("C264"), MakeFourcc("VT64"),
                                     MakeFourcc("VS64"), MakeFourcc("VTHW"), MakeFourcc("VTYV")};

// Taking the array by reference lets the compiler deduce N, so a code added to a table is searched
// without a count to update.
template <size_t N>
bool Contains(const uint32_t (&set)[N], uint32_t fourcc) {
    for (uint32_t f : set)
        if (f == fourcc) return true;
    return false;
}

}  // namespace

bool IsProresFourcc(uint32_t fourcc) {
    return Contains(kProresFourccs, fourcc);
}
bool IsDnxFourcc(uint32_t fourcc) {
    return fourcc == MakeFourcc("AVHD");
}
bool IsH264Fourcc(uint32_t fourcc) {
    return Contains(kH264Fourccs, fourcc);
}

MediaInfoRecord::MediaInfoRecord() : info_(new HostMediaInfo) {
    // Clears padding as well as fields, so no stray heap bytes cross the boundary. The defaults
    // that are not zero must be set after this.
    std::memset(info_.get(), 0, sizeof(HostMediaInfo));
    info_->video.reservedA = 1;
    info_->video.reservedD = 8;
    info_->audio.bitsPerSample = 8;
    info_->noVideo = 1;
    info_->noAudio = 1;
    info_->noSubpic = 1;
    info_->extras.xmp.flags = 3;
}

// viewOffset counts bytes from the start of the codec member, and the four bytes written must stay
// inside it. memcpy is used because the offset need not suit the alignment or declared type of
// what lies there.
void MediaInfoRecord::SetVideoCodecInt(size_t viewOffset, int32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(&info_->video.codec) + viewOffset, &value, sizeof value);
}

int32_t MediaInfoRecord::VideoCodecInt(size_t viewOffset) const {
    int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&info_->video.codec) + viewOffset,
                sizeof value);
    return value;
}

// Codec-specific values are written only for ProRes and DNx; for any other fourcc that area keeps
// its contents. The H.264 parameter sets in the track are not copied here.
void MediaInfoRecord::SetVideo(const VideoTrack& video) {
    HostVideoInfo& v = info_->video;
    v.fourcc = video.fourcc;
    v.width = video.width;
    v.height = video.height;
    v.framerate = video.framerate;
    v.bitrate = video.bitrate;
    v.rotation = video.rotation;
    if (IsProresFourcc(video.fourcc)) {
        SetVideoCodecInt(codec_view::kProresAlpha, video.proresAlpha);
        SetVideoCodecInt(codec_view::kProresPrimaries, video.primaries);
        SetVideoCodecInt(codec_view::kProresTransfer, video.transfer);
        SetVideoCodecInt(codec_view::kProresMatrix, video.matrix);
    } else if (IsDnxFourcc(video.fourcc)) {
        SetVideoCodecInt(codec_view::kDnxProfile, video.dnxProfile);
        SetVideoCodecInt(codec_view::kDnxPrimaries, video.primaries);
        SetVideoCodecInt(codec_view::kDnxTransfer, video.transfer);
        SetVideoCodecInt(codec_view::kDnxMatrix, video.matrix);
    }
    info_->noVideo = 0;
}

void MediaInfoRecord::SetAudio(const AudioTrack& audio) {
    HostAudioInfo& a = info_->audio;
    a.fourcc = audio.fourcc;
    a.samplerate = audio.samplerate;
    a.channels = audio.channels;
    a.bitrate = audio.bitrate;
    a.bitsPerSample = audio.bitsPerSample;
    std::memset(a.language, 0, sizeof a.language);
    // Stops one unit short of the array so that the zero written by the memset remains as
    // terminator; a longer language text is cut.
    for (size_t i = 0; i < audio.language.size() && i + 1 < kLanguageUnits; ++i)
        a.language[i] = audio.language[i];
    info_->noAudio = 0;
}

HostVideoSample MakeVideoSample(uint8_t* data, int32_t length, int64_t pts, int64_t dts,
                                int64_t duration, bool keyFrame) {
    HostVideoSample s;
    std::memset(&s, 0, sizeof s);
    s.data = data;
    s.length = length;
    s.keyFrame = keyFrame ? 1 : 0;
    s.pts = pts;
    s.dts = dts;
    s.duration = duration;
    return s;
}

// Audio has no reordering here, so dts equals pts and each sample is marked as a key frame. The
// capacity equals the length: the buffer is described as exactly full.
HostAudioSample MakeAudioSample(uint8_t* data, int32_t length, int64_t pts, int64_t duration) {
    HostAudioSample s;
    std::memset(&s, 0, sizeof s);
    s.kind = 1;
    s.data = data;
    s.length = length;
    s.capacity = length;
    s.keyFrame = 1;
    s.pts = pts;
    s.dts = pts;
    s.duration = duration;
    return s;
}

// On failure *out holds the text converted up to the bad sequence, so callers must test the result
// before using it.
bool Utf8ToUtf16(const std::string& text, std::u16string* out) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so the loop below never reads past
        // the end.
        if (i + extra >= text.size()) return false;  // sequence cut short
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by the number of continuation bytes, this gives the smallest code point that
        // needs such a length. C0 80 decodes to 0, below 0x80, and is refused as overlong;
        // surrogates and values above 0x10FFFF are refused too.
        static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Beyond 16 bits a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper
        // bits give 0x3D and its lower ten 0x200, so the pair is D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace host
