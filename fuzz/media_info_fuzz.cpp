// libFuzzer target for a whole MediaInfo handed to CreateMediaFile, then a few writes and the
// close. The image starts from one of a few descriptions a host sends and is patched field by
// field (any known field, or any byte of the 71 KB by offset); its pointers (codec buffers, the
// retained buffer, the AIGC label) point at blocks of exactly the size the host promises. The
// output is a scratch file, or a file of a fuzzed name in a private folder.
//
// Input: base, path choice, createParam, patches, pointer flags and their buffers, the
// extradata slots, then writes.
// Focus: interface/single_stream.cpp muxer/ffmpeg_muxer.cpp muxer/video_stream.cpp
// muxer/audio_stream.cpp muxer/time_base_rules.cpp interface/media_info.cpp
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_host.h"
#include "interface/single_stream.h"

namespace {

using fuzz::Reader;

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Base {
    Fourcc container;
    Fourcc video;  // 0: no video
    int32_t width, height;
    double rate;
    Fourcc audio;  // 0: no audio
    int32_t sampleRate, channels, bits;
};

constexpr Base kBases[] = {
    {MakeFourcc("AMOV"), MakeFourcc("apch"), 64, 64, 25.0, MakeFourcc("PCMB"), 48000, 2, 24},
    {MakeFourcc("AMOV"), MakeFourcc("ap4h"), 64, 32, 23.976, MakeFourcc("PCMB"), 48000, 2, 32},
    {MakeFourcc("CMP4"), MakeFourcc("VT64"), 64, 48, 29.97, MakeFourcc("AAC "), 48000, 2, 16},
    {MakeFourcc("CMP4"), MakeFourcc("C264"), 32, 32, 50.0, MakeFourcc("AAC "), 44100, 1, 16},
    {MakeFourcc("AMOV"), MakeFourcc("apco"), 32, 16, 60.0, 0, 0, 0, 0},
    {MakeFourcc("AMOV"), 0, 0, 0, 0.0, MakeFourcc("PCMB"), 44100, 6, 16},
    {MakeFourcc("CMP4"), 0, 0, 0, 0.0, MakeFourcc("AAC "), 48000, 6, 16},
    {MakeFourcc("AMOV"), MakeFourcc("AVHD"), 1920, 1080, 25.0, 0, 0, 0, 0},
};

struct Field {
    size_t offset;
    size_t size;
};

constexpr size_t kVideo = offsetof(MediaInfo, video);
constexpr size_t kAudio = offsetof(MediaInfo, audio);
constexpr size_t kSubpic = offsetof(MediaInfo, subpic);
constexpr size_t kExtras = offsetof(MediaInfo, extras);
constexpr size_t kVideoParams = kVideo + offsetof(VideoInfo, codec);
constexpr size_t kXmp = kExtras + offsetof(FileExtras, xmp);

// Every field the plug-in reads or copies, so that a patch lands on one without guessing offsets.
constexpr Field kFields[] = {
    {kVideo + offsetof(VideoInfo, fourcc), 4},
    {kVideo + offsetof(VideoInfo, width), 4},
    {kVideo + offsetof(VideoInfo, height), 4},
    {kVideo + offsetof(VideoInfo, framerate), 8},
    {kVideo + offsetof(VideoInfo, bitrate), 4},
    {kVideo + offsetof(VideoInfo, rotation), 4},
    {kVideoParams + codec_params::kProresAlpha, 4},
    {kVideoParams + codec_params::kProresPrimaries, 4},
    {kVideoParams + codec_params::kProresTransfer, 4},
    {kVideoParams + codec_params::kProresMatrix, 4},
    {kVideoParams + codec_params::kDnxProfile, 4},
    {kVideoParams + codec_params::kDnxPrimaries, 4},
    {kVideoParams + codec_params::kDnxTransfer, 4},
    {kAudio + offsetof(AudioInfo, fourcc), 4},
    {kAudio + offsetof(AudioInfo, samplerate), 4},
    {kAudio + offsetof(AudioInfo, channels), 4},
    {kAudio + offsetof(AudioInfo, bitrate), 4},
    {kAudio + offsetof(AudioInfo, bitsPerSample), 4},
    {kAudio + offsetof(AudioInfo, language), 20},
    {kSubpic + offsetof(SubpicInfo, fourcc), 4},
    {kSubpic + offsetof(SubpicInfo, language), 20},
    {offsetof(MediaInfo, noVideo), 4},
    {offsetof(MediaInfo, noAudio), 4},
    {offsetof(MediaInfo, noSubpic), 4},
    {offsetof(MediaInfo, fileFourcc), 4},
    {kXmp + offsetof(XmpMetadata, flags), 4},
    {kXmp + offsetof(XmpMetadata, timeValue), 8},
    {kXmp + offsetof(XmpMetadata, timeBaseNum), 4},
    {kXmp + offsetof(XmpMetadata, timeBaseDen), 4},
    {kXmp + offsetof(XmpMetadata, alphaCode), 4},
    {offsetof(MediaInfo, errorHandle), 8},
};

// The ByteBuffers inside the image and the two pointers to ByteBuffers, in flag-bit order.
constexpr size_t kCodecBuffers[] = {
    kVideo + offsetof(VideoInfo, codec) + offsetof(CodecSettings, buffer),
    kAudio + offsetof(AudioInfo, codec) + offsetof(CodecSettings, buffer),
    kSubpic + offsetof(SubpicInfo, codec) + offsetof(CodecSettings, buffer),
};
constexpr size_t kRetained = kExtras + offsetof(FileExtras, retainedBuffer);
constexpr size_t kLabel = kExtras + offsetof(FileExtras, aigcLabel);

constexpr size_t kMaxBuffer = 4096;

void Patch(Reader& in, fuzz::MediaImage& image) {
    const uint32_t choice = in.U8() % (std::size(kFields) + 1);
    Field field{};
    if (choice < std::size(kFields)) {
        field = kFields[choice];
    } else {
        // Any byte run of the image, opaque areas included.
        field.size = 1 + in.U8() % 16;
        field.offset = in.U32() % (sizeof(MediaInfo) - field.size);
    }
    const std::vector<uint8_t> bytes = in.Bytes(field.size);
    std::memcpy(image.bytes() + field.offset, bytes.data(), field.size);
}

// A block the host owns: length declared, and what it really holds. A positive length is backed
// by as many bytes; other lengths get a short block or none.
void Buffer(Reader& in, fuzz::MediaImage& image, size_t offset, bool record) {
    int32_t length = fuzz::ReadCount(in);
    if (length > static_cast<int32_t>(kMaxBuffer)) length %= static_cast<int32_t>(kMaxBuffer);
    const size_t held = length > 0 ? static_cast<size_t>(length) : in.U8() % 4;
    const std::vector<uint8_t> bytes = in.Bytes(held);
    if (record)
        image.SetBufferRecord(offset, bytes, length);
    else
        image.SetBuffer(offset, bytes, length);
}

// The AIGC label: text of a fuzzed length, the record's length field of its own, with or
// without a terminating zero inside the block.
void Label(Reader& in, fuzz::MediaImage& image) {
    std::vector<uint8_t> text = in.Bytes(in.U8() % 64);
    for (uint8_t& c : text)
        if (c == 0) c = 'x';
    const uint8_t mode = in.U8();
    if ((mode & 1) == 0) text.push_back(0);
    const int32_t length = (mode & 2) == 0 ? static_cast<int32_t>(text.size())
                                           : static_cast<int32_t>(in.U8() % (text.size() + 1));
    image.SetBufferRecord(kLabel, text, length);
}

// A file name of fuzzed UTF-16 units (no separator, no terminator inside) in the scratch folder.
std::u16string FuzzedName(Reader& in) {
    std::u16string path = fuzz::Widen(fuzz::ScratchFolder() + "/");
    const size_t units = in.U16() % 600;
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = in.U16();
        if (unit == 0 || unit == u'/') unit = u'_';
        path.push_back(unit);
    }
    static const char16_t* const kExtensions[] = {u".mov", u".mp4", u"", u".MP4"};
    path += kExtensions[in.U8() % std::size(kExtensions)];
    return path;
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

void Write(Reader& in, void* file) {
    const uint8_t op = in.U8();
    fuzz::HostSample sample;
    // Within 65 ms of each other: PCM fills a gap with silence (see the bound on the image).
    const int64_t step = 100000 + in.U8();
    const int64_t at = static_cast<int64_t>(in.U8()) * 1000;
    sample.SetTimes(at, at, step);
    std::vector<uint8_t> payload = in.Bytes(in.U8() % 200);
    if ((op & 1) == 0) {
        if ((op & 2) != 0) payload.insert(payload.begin(), {0, 0, 0, 1});
        sample.SetVideo(payload, static_cast<int32_t>(payload.size()));
        sample.SetKeyFrame(op & 4);
        const int32_t written = WriteVideoSample(file, sample.get(), 0);
        Require(written == 0 || written == static_cast<int32_t>(payload.size()));
        return;
    }
    const fuzz::FrameSizeList frames = fuzz::ReadFrameSizes(in, 16);
    const auto length = static_cast<int32_t>(payload.size());
    payload.resize(static_cast<size_t>(fuzz::CoveredBytes(frames.count, frames.sizes, length)));
    sample.SetAudio(1, payload, length);
    const fuzz::FrameSizes sizes(frames.count, frames.sizes);
    Require(WriteAudioSample(file, sample.get(), sizes.get(), 0) >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchFile movOutput("info", "mov");
    static const fuzz::ScratchFile mp4Output("info", "mp4");
    Reader in(data, size);

    const Base& base = kBases[in.U8() % std::size(kBases)];
    fuzz::MediaImage image;
    image.SetContainer(base.container);
    if (base.video != 0)
        image.DescribeVideo(base.video, base.width, base.height, base.rate);
    else
        image.NoVideo();
    if (base.audio != 0)
        image.DescribeAudio(base.audio, base.sampleRate, base.channels, base.bits);
    else
        image.NoAudio();
    image.Set<int32_t>(offsetof(MediaInfo, noSubpic), 1);

    const uint8_t pathChoice = in.U8() % 4;
    std::u16string path;
    if (pathChoice == 0) path = movOutput.wide();
    if (pathChoice == 1) path = mp4Output.wide();
    if (pathChoice == 2) path = FuzzedName(in);
    const int64_t createParam = in.I64();

    const int patches = in.U8() % 16;
    for (int i = 0; i < patches; ++i) Patch(in, image);
    // PCM fills gaps between samples with silence, as much as a track can count: at millions of
    // samples a second or thousands of channels each run would write gigabytes, so PCM keeps
    // rates and counts a real host could send.
    constexpr size_t kAudioAt = offsetof(MediaInfo, audio);
    if (image.info()->audio.fourcc == MakeFourcc("PCMB")) {
        image.Set<int32_t>(kAudioAt + offsetof(AudioInfo, samplerate),
                           std::min(image.info()->audio.samplerate, 768000));
        image.Set<int32_t>(kAudioAt + offsetof(AudioInfo, channels),
                           std::min(image.info()->audio.channels, 64));
    }
    // A patch over a pointer would hand the plug-in an address no host has: every pointer is
    // null or the image's own.
    image.ClearPointers();
    const uint8_t pointers = in.U8();
    for (size_t i = 0; i < std::size(kCodecBuffers); ++i) {
        if ((pointers & (1u << i)) != 0) Buffer(in, image, kCodecBuffers[i], false);
    }
    if ((pointers & 8) != 0) Buffer(in, image, kRetained, true);
    if ((pointers & 16) != 0) Label(in, image);
    // The process-wide slots that the streams read: set from the input or emptied, every run.
    const std::vector<uint8_t> audioSlot =
        (pointers & 32) != 0 ? in.Bytes(in.U8() % 64) : std::vector<uint8_t>();
    const std::vector<uint8_t> sps =
        (pointers & 64) != 0 ? in.Bytes(in.U8() % 64) : std::vector<uint8_t>();
    const std::vector<uint8_t> pps =
        (pointers & 64) != 0 ? in.Bytes(in.U8() % 64) : std::vector<uint8_t>();
    SetAudioExtraData(nullptr, audioSlot.data(), static_cast<int32_t>(audioSlot.size()), 0);
    SetVideoExtraData(nullptr, sps.data(), static_cast<int32_t>(sps.size()), pps.data(),
                      static_cast<int32_t>(pps.size()));

    // A file already at the path: a create that fails must leave it as it was.
    const bool existing = (pointers & 128) != 0 && pathChoice < 2;
    const fuzz::ScratchFile& output = pathChoice == 0 ? movOutput : mp4Output;
    static const std::string kEarlier = "an earlier file";
    if (existing) {
        FILE* f = std::fopen(output.utf8().c_str(), "wb");
        Require(f != nullptr);
        Require(std::fwrite(kEarlier.data(), 1, kEarlier.size(), f) == kEarlier.size());
        std::fclose(f);
    }

    void* file =
        CreateMediaFile(pathChoice == 3 ? nullptr : path.c_str(), image.info(), createParam);
    const std::vector<std::string> left = fuzz::FolderEntries(fuzz::ScratchFolder());
    if (file != nullptr) {
        // The output, and perhaps its reserve, while the file is open.
        Require(!left.empty() && left.size() <= 2);
        const int writes = in.U8() % 8;
        for (int i = 0; i < writes; ++i) Write(in, file);
        CloseMediaFile(file, nullptr, nullptr);
        // The handle is taken back: every later call with it is refused without touching it.
        fuzz::HostSample late;
        const std::vector<uint8_t> payload(8, 0x21);
        late.SetAudio(1, payload, 8);
        Require(WriteAudioSample(file, late.get(), nullptr, 0) == 0);
        Require(WriteVideoSample(file, late.get(), 0) == 0);
        CloseMediaFile(file, nullptr, nullptr);
        // Closed: the output alone; no reserve outlives its file.
        Require(fuzz::FolderEntries(fuzz::ScratchFolder()).size() <= 1);
    } else if (existing) {
        Require(left.size() == 1 && ReadAll(output.utf8()) == kEarlier);
    } else {
        Require(left.empty());
    }
    fuzz::EmptyScratchFolder();
    return 0;
}
