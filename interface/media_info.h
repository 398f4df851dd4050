// The host's media description record and its parts. These are a binary interface with the
// closed host: every offset and size is fixed and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KT_Log.h"  // XmpMetadata

using Fourcc = uint32_t;

// Builds a fourcc whose first character sits in the lowest byte: MakeFourcc("AMOV").
constexpr Fourcc MakeFourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// An owned block of bytes. After every operation, data is null exactly when length is 0.
// Allocation failure throws std::bad_alloc and leaves the buffer holding no block.
struct ByteBuffer {
    uint8_t* data;
    int32_t length;
    uint8_t padding[4];

    ByteBuffer() : data(nullptr), length(0) {}
    ~ByteBuffer() { Release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer& other) {
        if (this != &other) Assign(other.length, other.data);
        return *this;
    }

    void Release();
    void Resize(int32_t n);
    void Assign(int32_t n, const uint8_t* source);
};
static_assert(sizeof(ByteBuffer) == 16);
static_assert(offsetof(ByteBuffer, data) == 0);
static_assert(offsetof(ByteBuffer, length) == 8);

struct CodecSettings {
    int32_t reservedA;
    int32_t reservedB;
    uint8_t params[8216];
    uint8_t reservedArea1[2056];
    uint8_t reservedArea2[2052];
    uint8_t padding[4];
    ByteBuffer buffer;

    CodecSettings();
    CodecSettings(const CodecSettings&) = delete;
    CodecSettings& operator=(const CodecSettings& other);

    // The two views of params (offsets from the start of CodecSettings).
    int32_t ReadParam(size_t offsetInSettings) const;
};
static_assert(sizeof(CodecSettings) == 12352);
static_assert(offsetof(CodecSettings, reservedA) == 0);
static_assert(offsetof(CodecSettings, reservedB) == 4);
static_assert(offsetof(CodecSettings, params) == 8);
static_assert(offsetof(CodecSettings, reservedArea1) == 8224);
static_assert(offsetof(CodecSettings, reservedArea2) == 10280);
static_assert(offsetof(CodecSettings, buffer) == 12336);

// Offsets inside CodecSettings of the ProRes and DNxHD views of params.
namespace codec_params {
constexpr size_t kProresAlpha = 20;
constexpr size_t kProresPrimaries = 32;
constexpr size_t kProresTransfer = 36;
constexpr size_t kProresMatrix = 40;
constexpr size_t kDnxProfile = 16;
constexpr size_t kDnxPrimaries = 28;
constexpr size_t kDnxTransfer = 32;
constexpr size_t kDnxMatrix = 36;
}  // namespace codec_params

struct VideoInfo {
    Fourcc fourcc;
    int32_t width;
    int32_t height;
    uint8_t padding[4];
    double framerate;
    int32_t reservedA;
    int32_t bitrate;
    int32_t reservedB;
    int32_t reservedC;
    int32_t reservedD;
    int32_t rotation;
    CodecSettings codec;
    uint64_t reservedE;

    VideoInfo();
    VideoInfo(const VideoInfo&) = delete;
    VideoInfo& operator=(const VideoInfo& other);
};
static_assert(sizeof(VideoInfo) == 12408);
static_assert(offsetof(VideoInfo, fourcc) == 0);
static_assert(offsetof(VideoInfo, width) == 4);
static_assert(offsetof(VideoInfo, height) == 8);
static_assert(offsetof(VideoInfo, framerate) == 16);
static_assert(offsetof(VideoInfo, reservedA) == 24);
static_assert(offsetof(VideoInfo, bitrate) == 28);
static_assert(offsetof(VideoInfo, reservedB) == 32);
static_assert(offsetof(VideoInfo, reservedC) == 36);
static_assert(offsetof(VideoInfo, reservedD) == 40);
static_assert(offsetof(VideoInfo, rotation) == 44);
static_assert(offsetof(VideoInfo, codec) == 48);
static_assert(offsetof(VideoInfo, reservedE) == 12400);

struct AudioInfo {
    Fourcc fourcc;
    int32_t samplerate;
    int32_t channels;
    int32_t bitrate;
    int32_t reservedA;
    int32_t reservedB;
    int32_t bitsPerSample;
    char16_t language[10];
    CodecSettings codec;
    uint64_t reservedC;

    AudioInfo();
    AudioInfo(const AudioInfo&) = delete;
    AudioInfo& operator=(const AudioInfo& other);
};
static_assert(sizeof(AudioInfo) == 12408);
static_assert(offsetof(AudioInfo, fourcc) == 0);
static_assert(offsetof(AudioInfo, samplerate) == 4);
static_assert(offsetof(AudioInfo, channels) == 8);
static_assert(offsetof(AudioInfo, bitrate) == 12);
static_assert(offsetof(AudioInfo, reservedA) == 16);
static_assert(offsetof(AudioInfo, reservedB) == 20);
static_assert(offsetof(AudioInfo, bitsPerSample) == 24);
static_assert(offsetof(AudioInfo, language) == 28);
static_assert(offsetof(AudioInfo, codec) == 48);
static_assert(offsetof(AudioInfo, reservedC) == 12400);

struct SubpicInfo {
    Fourcc fourcc;
    int32_t reservedA;
    int32_t reservedB;
    int32_t reservedC;
    char16_t language[10];
    uint8_t reservedArea[2052];
    CodecSettings codec;
    uint64_t reservedD;

    SubpicInfo();
    SubpicInfo(const SubpicInfo&) = delete;
    SubpicInfo& operator=(const SubpicInfo& other);
};
static_assert(sizeof(SubpicInfo) == 14448);
static_assert(offsetof(SubpicInfo, fourcc) == 0);
static_assert(offsetof(SubpicInfo, reservedA) == 4);
static_assert(offsetof(SubpicInfo, reservedB) == 8);
static_assert(offsetof(SubpicInfo, reservedC) == 12);
static_assert(offsetof(SubpicInfo, language) == 16);
static_assert(offsetof(SubpicInfo, reservedArea) == 36);
static_assert(offsetof(SubpicInfo, codec) == 2088);
static_assert(offsetof(SubpicInfo, reservedD) == 14440);

static_assert(sizeof(XmpMetadata) == 56);
static_assert(offsetof(XmpMetadata, flags) == 0);
static_assert(offsetof(XmpMetadata, timeValue) == 8);
static_assert(offsetof(XmpMetadata, timeBaseNum) == 16);
static_assert(offsetof(XmpMetadata, timeBaseDen) == 20);
static_assert(offsetof(XmpMetadata, alphaCode) == 24);

// XMP flag bits.
constexpr int32_t kXmpWrite = 1;   // XMP text is to be written
constexpr int32_t kXmpFillIn = 2;  // the plug-in fills in time and alpha before serialising

// File-level block. Only three members are known; every other byte is opaque and copied as is.
struct FileExtras {
    uint8_t opaque0[30104];
    const ByteBuffer* retainedBuffer;  // host's, or the muxer's own deep copy in its mediaInfo
    uint8_t opaque1[1584];
    const ByteBuffer* aigcLabel;  // host's; data is zero-terminated 8-bit text
    XmpMetadata xmp;
    uint8_t opaque2[16];
};
static_assert(sizeof(FileExtras) == 31776);
static_assert(offsetof(FileExtras, retainedBuffer) == 30104);
static_assert(offsetof(FileExtras, aigcLabel) == 31696);
static_assert(offsetof(FileExtras, xmp) == 31704);

struct MediaInfo {
    VideoInfo video;
    AudioInfo audio;
    SubpicInfo subpic;
    int32_t noVideo;  // 0: the file has video; anything else: none
    int32_t noAudio;
    int32_t noSubpic;
    Fourcc fileFourcc;
    FileExtras extras;
    void* errorHandle;  // host's, for set_error

    MediaInfo();
    MediaInfo(const MediaInfo& other);
    MediaInfo& operator=(const MediaInfo& other);
};
static_assert(sizeof(MediaInfo) == 71064);
static_assert(offsetof(MediaInfo, video) == 0);
static_assert(offsetof(MediaInfo, audio) == 12408);
static_assert(offsetof(MediaInfo, subpic) == 24816);
static_assert(offsetof(MediaInfo, noVideo) == 39264);
static_assert(offsetof(MediaInfo, noAudio) == 39268);
static_assert(offsetof(MediaInfo, noSubpic) == 39272);
static_assert(offsetof(MediaInfo, fileFourcc) == 39276);
static_assert(offsetof(MediaInfo, extras) == 39280);
static_assert(offsetof(MediaInfo, extras) + offsetof(FileExtras, retainedBuffer) == 69384);
static_assert(offsetof(MediaInfo, extras) + offsetof(FileExtras, aigcLabel) == 70976);
static_assert(offsetof(MediaInfo, extras) + offsetof(FileExtras, xmp) == 70984);
static_assert(offsetof(MediaInfo, errorHandle) == 71056);

// Stream type codes of a multi-stream file.
enum StreamType : int32_t {
    VIDEO = 2,
    AUDIO = 3,
    SUBPIC = 4,
    SUBPIC_Internal = 5,
    SUBPIC_External = 6,
};

// One stream of a multi-stream file: the host's description and its four tags.
struct StreamEntry {
    MediaInfo info;
    int32_t streamType;
    int32_t programId;
    int32_t inStreamIndex;
    int32_t outStreamIndex;

    StreamEntry();
    StreamEntry(const StreamEntry& other);
    StreamEntry& operator=(const StreamEntry&) = delete;
};
