/*
 * Turns FFmpeg stream parameters into the track description the plug-in takes, or into a sentence
 * saying why it cannot take the stream. Small tables pick the fourcc, profile and sample format,
 * and MapVideoStream and MapAudioStream fill a local mapping that reaches the caller only on
 * success, so a refusal leaves the caller's mapping untouched. DNxHD needs one step more, a search
 * for a bit rate the encoder opens at, which changes FFmpeg's process-wide log level for its
 * duration. The swap width in a PCM mapping is the one SwapSampleBytes takes.
 */
#include "host/stream_mapping.h"

#include <climits>
#include <cmath>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace host {

namespace {

// MapProres searches these rows twice, by fourcc against the container's tag and then by profile.
struct ProresRow {
    int profile;
    uint32_t fourcc;
};

// FFmpeg's ProRes profile numbers run in the order of the six fourccs.
constexpr ProresRow kProresRows[] = {
    {FF_PROFILE_PRORES_PROXY, MakeFourcc("apco")},    {FF_PROFILE_PRORES_LT, MakeFourcc("apcs")},
    {FF_PROFILE_PRORES_STANDARD, MakeFourcc("apcn")}, {FF_PROFILE_PRORES_HQ, MakeFourcc("apch")},
    {FF_PROFILE_PRORES_4444, MakeFourcc("ap4h")},     {FF_PROFILE_PRORES_XQ, MakeFourcc("ap4x")},
};

struct DnxRow {
    int profile;
    int32_t dnxProfile;
};

// The value 0 matters beyond this lookup: MapVideoStream takes it as DNxHD and looks for a nominal
// bit rate, while the DNxHR values 1 to 5 keep the measured rate.
constexpr DnxRow kDnxRows[] = {
    {FF_PROFILE_DNXHD, 0},    {FF_PROFILE_DNXHR_LB, 1},  {FF_PROFILE_DNXHR_SQ, 2},
    {FF_PROFILE_DNXHR_HQ, 3}, {FF_PROFILE_DNXHR_HQX, 4}, {FF_PROFILE_DNXHR_444, 5},
};

struct AudioRow {
    AVCodecID codec;
    uint32_t fourcc;
    int32_t bitsPerSample;
    int swapBytes;  // sample width whose byte order is reversed on the way, or 0
};

// 'PCMB' selects its variant by depth: 16 big-endian, 24 little-endian, 32 big-endian float.
// The other byte order of each is taken too, its samples' bytes swapped, which loses nothing.
constexpr AudioRow kAudioRows[] = {
    {AV_CODEC_ID_AAC, MakeFourcc("AAC "), 16, 0},
    {AV_CODEC_ID_PCM_S16BE, MakeFourcc("PCMB"), 16, 0},
    {AV_CODEC_ID_PCM_S24LE, MakeFourcc("PCMB"), 24, 0},
    {AV_CODEC_ID_PCM_F32BE, MakeFourcc("PCMB"), 32, 0},
    {AV_CODEC_ID_PCM_S16LE, MakeFourcc("PCMB"), 16, 2},
    {AV_CODEC_ID_PCM_S24BE, MakeFourcc("PCMB"), 24, 3},
    {AV_CODEC_ID_PCM_F32LE, MakeFourcc("PCMB"), 32, 4},
};

// The codec the plug-in writes for each 'PCMB' depth, for notes.
const char* PcmbCodecName(int32_t bitsPerSample) {
    // Reached only for rows that swap bytes, whose depths are 16, 24 and 32, so the default case
    // means 32-bit float.
    switch (bitsPerSample) {
        case 16:
            return "pcm_s16be";
        case 24:
            return "pcm_s24le";
        default:
            return "pcm_f32be";
    }
}

// An unknown or negative rate becomes 0, and one too large for 32 bits is capped instead of
// wrapping: 3000000000 gives 2147483647.
int32_t ClampBitrate(int64_t bitRate) {
    if (bitRate <= 0) return 0;
    return bitRate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bitRate);
}

// The average rate comes first and r_frame_rate is the fallback. An unset rational has a zero in
// it and is passed over, which also keeps av_q2d from dividing by zero. 0.0 means neither was
// usable, and MapVideoStream refuses the stream.
double FrameRateOf(const AVStream* stream) {
    const AVRational candidates[2] = {stream->avg_frame_rate, stream->r_frame_rate};
    for (const AVRational& r : candidates)
        if (r.num > 0 && r.den > 0) return av_q2d(r);
    return 0.0;
}

bool HasAlpha(const AVCodecParameters* par) {
    // The descriptor is null when the pixel format is unknown, and then the coded depth alone
    // decides.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0) return true;
    return par->bits_per_coded_sample == 32;  // how QuickTime marks a 4444 picture with alpha
}

// Expects a track whose fourcc is still 0, since 0 serves as "not found yet" between the two
// searches. The container's tag wins over the profile, which is consulted only when the tag is not
// one of the six.
bool MapProres(const AVCodecParameters* par, VideoTrack* track, std::string* why) {
    for (const ProresRow& row : kProresRows) {
        if (par->codec_tag == row.fourcc) {
            track->fourcc = row.fourcc;
            break;
        }
    }
    if (track->fourcc == 0) {
        for (const ProresRow& row : kProresRows) {
            if (par->profile == row.profile) {
                track->fourcc = row.fourcc;
                break;
            }
        }
    }
    if (track->fourcc == 0) {
        *why = "ProRes stream of unknown profile";
        return false;
    }
    // Only the two 4444 kinds can carry alpha, so a depth of 32 on a 422 stream does not set the
    // flag.
    const bool is4444 = track->fourcc == MakeFourcc("ap4h") || track->fourcc == MakeFourcc("ap4x");
    track->proresAlpha = is4444 && HasAlpha(par) ? 1 : 0;
    return true;
}

// DNxHD (not DNxHR) opens only at one of the nominal rates of its compression ids, while a
// file says only what its frames average to (a "36 Mbps" 1080p25 stream measures 37.7). The
// plug-in opens the encoder with the host's rate, so find the nominal rate nearest to the
// measured one that the encoder accepts for this picture, as the plug-in configures it.
// `found` is 0 when none opens; false only when memory runs out.
bool NominalDnxhdBitrate(const AVCodecParameters* par, double frameRate, int32_t* found) {
    *found = 0;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DNXHD);
    if (codec == nullptr || par->bit_rate <= 0 || frameRate <= 0) return true;
    // Truncated to whole megabits, the unit the search steps in: 37.7 Mbps starts it at 37.
    const int measured = static_cast<int>(par->bit_rate / 1000000);
    const int previousLevel = av_log_get_level();
    // The level is global to the process, so the loop below leaves only by break or by its
    // condition, and every path reaches the line that restores it.
    av_log_set_level(AV_LOG_QUIET);  // refusals are the expected answer here
    bool ok = true;
    // Tries widen outwards from the measured rate by up to a quarter of it plus one. From 37 the
    // order is 37, 36, 38, 35, 39 and so on to a distance of 10, so 36 is found on the second try,
    // and the lower rate wins a tie.
    for (int step = 0; step <= measured / 4 + 1 && *found == 0 && ok; ++step) {
        for (int sign : {-1, 1}) {
            const int mbps = measured + sign * step;
            // At step 0 both signs give the same rate, so one is skipped. Rates below 1 Mbps are
            // no candidates: a measured 0 leaves just 1 to try.
            if (mbps <= 0 || (step == 0 && sign > 0)) continue;
            // Each try gets its own context, freed whether or not it opened, so no half-configured
            // encoder carries over to the next rate.
            AVCodecContext* c = avcodec_alloc_context3(codec);
            if (c == nullptr) {
                ok = false;
                break;
            }
            c->width = par->width;
            c->height = par->height;
            c->pix_fmt = AV_PIX_FMT_YUV422P;
            // The time base is the length of one frame, so 25 fps becomes 1/25.
            c->time_base = av_d2q(1.0 / frameRate, 1000000);
            c->bit_rate = static_cast<int64_t>(mbps) * 1000000;
            c->thread_count = 1;
            const bool opens = avcodec_open2(c, codec, nullptr) >= 0;
            avcodec_free_context(&c);
            if (opens) {
                *found = static_cast<int32_t>(mbps) * 1000000;
                break;
            }
        }
    }
    av_log_set_level(previousLevel);
    return ok;
}

bool MapDnx(const AVCodecParameters* par, VideoTrack* track, std::string* why) {
    track->fourcc = MakeFourcc("AVHD");
    for (const DnxRow& row : kDnxRows) {
        if (par->profile == row.profile) {
            track->dnxProfile = row.dnxProfile;
            return true;
        }
    }
    *why = "DNxHD/DNxHR stream of unknown profile";
    return false;
}

}  // namespace

// The size is checked before anything is written, so a refusal leaves the data as it was. Swapping
// from both ends inwards leaves the middle byte of a 3-byte sample in place, and a second call
// restores the original order.
bool SwapSampleBytes(uint8_t* data, size_t size, int width) {
    if (width < 2 || size % static_cast<size_t>(width) != 0) return false;
    for (size_t i = 0; i < size; i += static_cast<size_t>(width)) {
        for (int lo = 0, hi = width - 1; lo < hi; ++lo, --hi) std::swap(data[i + lo], data[i + hi]);
    }
    return true;
}

int PluginRotation(const AVStream* stream, bool* exact) {
    *exact = true;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix == nullptr) return 0;
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    // A matrix that cannot be inverted yields NaN, which is treated like no matrix at all.
    if (std::isnan(angle)) return 0;
    // FFmpeg counts counter-clockwise, the plug-in clockwise.
    double clockwise = std::fmod(-angle, 360.0);
    // fmod keeps the sign of its input, so an FFmpeg angle of 90 arrives here as -90 and becomes
    // 270.
    if (clockwise < 0) clockwise += 360.0;
    // The modulo folds a full turn back to 0: 359.999 rounds to quarter 4 and then to 0. That is
    // why the exactness test below also compares with 360.
    const int quarter = static_cast<int>(std::lround(clockwise / 90.0)) % 4;
    *exact = std::fabs(clockwise - quarter * 90.0) < 0.01 || std::fabs(clockwise - 360.0) < 0.01;
    return quarter * 90;
}

bool MapVideoStream(const AVStream* stream, uint32_t h264Fourcc, VideoMapping* out,
                    std::string* why) {
    const AVCodecParameters* par = stream->codecpar;
    VideoMapping m;
    VideoTrack& t = m.track;
    switch (par->codec_id) {
        case AV_CODEC_ID_H264: {
            t.fourcc = h264Fourcc;
            ParameterSets sets;
            // An avcC record begins with its version byte, 1, while start-code data begins with a
            // zero byte, so the first byte tells the two forms apart.
            if (par->extradata_size > 0 && par->extradata[0] == 1) {
                if (!ParseAvcC(par->extradata, static_cast<size_t>(par->extradata_size), &sets)) {
                    *why = "H.264 stream with a damaged avcC record";
                    return false;
                }
                m.h264Form = H264Form::kLengthPrefixed;
                m.prefixBytes = sets.prefixBytes;
            } else {
                // With no configuration bytes the sets stay empty, and the flag below then says
                // that they must come from the packets.
                if (par->extradata_size > 0)
                    CollectParameterSets(
                        SplitStartCodes(par->extradata, static_cast<size_t>(par->extradata_size)),
                        &sets);
                m.h264Form = H264Form::kStartCodes;
            }
            t.sps = JoinParameterSets(sets.sps);
            t.pps = JoinParameterSets(sets.pps);
            m.needsInBandParameterSets = t.sps.empty() || t.pps.empty();
            break;
        }
        case AV_CODEC_ID_PRORES:
            if (!MapProres(par, &t, why)) return false;
            break;
        case AV_CODEC_ID_DNXHD:
            if (!MapDnx(par, &t, why)) return false;
            break;
        default:
            *why = std::string("video codec ") + avcodec_get_name(par->codec_id) +
                   " is not one the plug-in writes (H.264, ProRes, DNxHD/DNxHR)";
            return false;
    }
    t.width = par->width;
    t.height = par->height;
    t.framerate = FrameRateOf(stream);
    if (t.width <= 0 || t.height <= 0) {
        *why = "video stream without a picture size";
        return false;
    }
    if (t.framerate <= 0.0) {
        *why = "video stream without a frame rate";
        return false;
    }
    t.bitrate = ClampBitrate(par->bit_rate);
    // Comes after the size and frame rate checks because the search configures an encoder with
    // them. DNxHR streams skip it.
    if (par->codec_id == AV_CODEC_ID_DNXHD && t.dnxProfile == 0) {
        int32_t nominal = 0;
        if (!NominalDnxhdBitrate(par, t.framerate, &nominal)) {
            *why = "out of memory while matching the DNxHD bit rate";
            return false;
        }
        if (nominal == 0) {
            *why = "DNxHD stream whose bit rate matches none the encoder knows for " +
                   std::to_string(t.width) + "x" + std::to_string(t.height);
            return false;
        }
        t.bitrate = nominal;
    }
    bool exact = true;
    t.rotation = PluginRotation(stream, &exact);
    t.primaries = par->color_primaries;
    t.transfer = par->color_trc;
    t.matrix = par->color_space;
    *out = std::move(m);
    return true;
}

bool MapAudioStream(const AVStream* stream, AudioMapping* out, std::string* why) {
    const AVCodecParameters* par = stream->codecpar;
    const AudioRow* row = nullptr;
    // Each codec id occurs once in the table, so running on after a match cannot change the row.
    for (const AudioRow& r : kAudioRows)
        if (r.codec == par->codec_id) row = &r;
    if (row == nullptr) {
        *why = std::string("audio codec ") + avcodec_get_name(par->codec_id) +
               " is not one the plug-in writes (AAC; PCM 16-bit, 24-bit or 32-bit float)";
        return false;
    }
    AudioMapping m;
    AudioTrack& t = m.track;
    t.fourcc = row->fourcc;
    t.bitsPerSample = row->bitsPerSample;
    m.swapBytes = row->swapBytes;
    if (row->swapBytes != 0) m.swappedTo = PcmbCodecName(row->bitsPerSample);
    t.samplerate = par->sample_rate;
    t.channels = par->ch_layout.nb_channels;
    t.bitrate = ClampBitrate(par->bit_rate);
    if (t.samplerate <= 0 || t.channels <= 0) {
        *why = "audio stream without a sample rate or channel count";
        return false;
    }
    if (par->codec_id == AV_CODEC_ID_AAC) {
        if (par->extradata_size > 0) {
            t.config.assign(par->extradata, par->extradata + par->extradata_size);
        } else {
            m.adts = true;  // configuration taken from the first packet's header
        }
    }
    // The tag is optional; without it the language stays as the track was created.
    const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0);
    if (language != nullptr) {
        // Stops at nine characters. Going through unsigned char keeps a byte above 127 from being
        // sign-extended, so 0xE9 becomes 0x00E9 and not 0xFFE9.
        for (const char* c = language->value; *c != '\0' && t.language.size() < 9; ++c)
            t.language.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
    }
    *out = std::move(m);
    return true;
}

std::string DescribeStream(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    std::string text = avcodec_get_name(par->codec_id);
    // Null for an unknown profile, in which case the parentheses are left out.
    const char* profile = avcodec_profile_name(par->codec_id, par->profile);
    if (profile != nullptr) text += std::string(" (") + profile + ")";
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        text += " " + std::to_string(par->width) + "x" + std::to_string(par->height);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        text += " " + std::to_string(par->sample_rate) + " Hz " +
                std::to_string(par->ch_layout.nb_channels) + " ch";
    }
    return text;
}

}  // namespace host
