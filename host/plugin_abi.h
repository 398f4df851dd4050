// The host's own view of the plug-in boundary: the binary records it hands over, the rows it
// reads back and the callback types, written from the layouts alone. Nothing of the plug-in's
// source is included here, so a layout mistake on either side shows up as a failing file
// rather than a silently shared bug.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// First character in the lowest byte: MakeFourcc("AMOV") == 0x564F4D41.
constexpr uint32_t MakeFourcc(const char (&s)[5]) {
    // Going through unsigned char first keeps a byte of 0x80 or more from being sign-extended and
    // filling the higher bytes with ones. The array parameter of five chars accepts just a
    // four-character literal plus its terminator, so a code of the wrong length does not compile.
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// "AMOV" for 0x564F4D41; unprintable bytes come out as \xNN.
std::string FourccText(uint32_t fourcc);

// Container codes are compared as whole integers with the fourcc of a table row, so case and byte
// order matter: "CMP4" becomes 0x34504D43.
constexpr uint32_t kContainerMov = MakeFourcc("AMOV");
constexpr uint32_t kContainerMp4 = MakeFourcc("CMP4");

// Codes that KT_Log's set_error carries for a file that could not be created.
enum PluginErrorCode : uint32_t {
    kErrContainerNotFound = 0x090000D4,
    kErrFormatContextAlloc = 0x0300001E,
    kErrVideoEncoderNotFound = 0x090000D5,
    kErrMuxerOpenFailed = 0x0300001F,
};

// Stream types of AddStreamInfoMultiStream.
enum StreamType : int32_t {
    // The fixed int32_t base makes these values the same width as the streamType argument they are
    // passed as.
    kStreamVideo = 2,
    kStreamAudio = 3,
};

// ---- Media description record (71064 bytes) ----

struct HostByteBuffer {
    // An 8-byte pointer and a 4-byte length leave 4 bytes to fill before the size is a multiple of
    // the pointer's alignment; they are spelled out so that no hidden padding remains.
    uint8_t* data;
    int32_t length;
    uint8_t padding[4];
};
// This size holds only with 8-byte pointers. With 4-byte pointers the record would shrink to 12
// bytes and the build would stop here.
static_assert(sizeof(HostByteBuffer) == 16);
static_assert(offsetof(HostByteBuffer, data) == 0);
static_assert(offsetof(HostByteBuffer, length) == 8);

struct HostCodecSettings {
    // The two leading fields put params at byte 8. From there 8 + 8216 + 2056 + 2052 gives 12332,
    // and the 4 padding bytes bring buffer to 12336, a multiple of 8 as its pointer needs.
    int32_t reservedA;
    int32_t reservedB;
    uint8_t params[8216];  // read through the ProRes or DNxHD view below
    uint8_t reservedArea1[2056];
    uint8_t reservedArea2[2052];
    uint8_t padding[4];
    HostByteBuffer buffer;  // owned by the plug-in's copies; the host leaves it empty
};
static_assert(sizeof(HostCodecSettings) == 12352);
static_assert(offsetof(HostCodecSettings, reservedA) == 0);
static_assert(offsetof(HostCodecSettings, reservedB) == 4);
static_assert(offsetof(HostCodecSettings, params) == 8);
static_assert(offsetof(HostCodecSettings, reservedArea1) == 8224);
static_assert(offsetof(HostCodecSettings, reservedArea2) == 10280);
static_assert(offsetof(HostCodecSettings, buffer) == 12336);

// int32 fields inside the video CodecSettings, counted from its start. The two codec families
// keep their colour codes at different places.
namespace codec_view {
// These offsets include the 8 bytes ahead of params, so byte 20 of the record is params[12]. The
// families overlap: byte 32 is the primaries for ProRes but the transfer for DNxHD, and byte 36
// the transfer for one and the matrix for the other. The view must therefore be picked by codec
// family before a colour code is stored.
constexpr size_t kProresAlpha = 20;
constexpr size_t kProresPrimaries = 32;
constexpr size_t kProresTransfer = 36;
constexpr size_t kProresMatrix = 40;
constexpr size_t kDnxProfile = 16;
constexpr size_t kDnxPrimaries = 28;
constexpr size_t kDnxTransfer = 32;
constexpr size_t kDnxMatrix = 36;
// These two checks bound all eight offsets, because kProresMatrix is the highest and kDnxProfile
// the lowest. The last field ends at byte 44 and the first starts at byte 16, both inside params
// (8 to 8224). A new offset outside that range needs its own check.
static_assert(kProresMatrix + 4 <= offsetof(HostCodecSettings, reservedArea1));
static_assert(kDnxProfile >= offsetof(HostCodecSettings, params));
}  // namespace codec_view

struct HostVideoInfo {
    // Three 4-byte fields end at byte 12, so 4 bytes of padding move framerate to 16, where a
    // double is aligned. The six int32 fields after it end at 48, where codec starts.
    uint32_t fourcc;
    int32_t width;
    int32_t height;
    uint8_t padding[4];
    double framerate;
    int32_t reservedA;
    int32_t bitrate;
    int32_t reservedB;
    int32_t reservedC;
    int32_t reservedD;
    int32_t rotation;  // degrees: 90, 180 or 270
    HostCodecSettings codec;
    uint64_t reservedE;
};
// 48 bytes of head, 12352 of codec settings and 8 of reservedE make 12408. Changing
// HostCodecSettings moves everything behind it in all three stream records.
static_assert(sizeof(HostVideoInfo) == 12408);
static_assert(offsetof(HostVideoInfo, fourcc) == 0);
static_assert(offsetof(HostVideoInfo, width) == 4);
static_assert(offsetof(HostVideoInfo, height) == 8);
static_assert(offsetof(HostVideoInfo, framerate) == 16);
static_assert(offsetof(HostVideoInfo, reservedA) == 24);
static_assert(offsetof(HostVideoInfo, bitrate) == 28);
static_assert(offsetof(HostVideoInfo, reservedB) == 32);
static_assert(offsetof(HostVideoInfo, reservedC) == 36);
static_assert(offsetof(HostVideoInfo, reservedD) == 40);
static_assert(offsetof(HostVideoInfo, rotation) == 44);
static_assert(offsetof(HostVideoInfo, codec) == 48);
static_assert(offsetof(HostVideoInfo, reservedE) == 12400);

// Counted in UTF-16 units, so the field takes 20 bytes. In HostAudioInfo it fills bytes 28 to 48
// exactly.
constexpr size_t kLanguageUnits = 10;

struct HostAudioInfo {
    // Seven 4-byte fields and the language text make 48 bytes without padding, so codec sits at
    // the same offset as in HostVideoInfo and the two records have equal size.
    uint32_t fourcc;
    int32_t samplerate;
    int32_t channels;
    int32_t bitrate;
    int32_t reservedA;
    int32_t reservedB;
    int32_t bitsPerSample;
    char16_t language[kLanguageUnits];
    HostCodecSettings codec;
    uint64_t reservedC;
};
static_assert(sizeof(HostAudioInfo) == 12408);
static_assert(offsetof(HostAudioInfo, fourcc) == 0);
static_assert(offsetof(HostAudioInfo, samplerate) == 4);
static_assert(offsetof(HostAudioInfo, channels) == 8);
static_assert(offsetof(HostAudioInfo, bitrate) == 12);
static_assert(offsetof(HostAudioInfo, reservedA) == 16);
static_assert(offsetof(HostAudioInfo, reservedB) == 20);
static_assert(offsetof(HostAudioInfo, bitsPerSample) == 24);
static_assert(offsetof(HostAudioInfo, language) == 28);
static_assert(offsetof(HostAudioInfo, codec) == 48);
static_assert(offsetof(HostAudioInfo, reservedC) == 12400);

struct HostSubpicInfo {
    // Unlike the video and audio records, this one has an extra 2052-byte area before codec: 16 +
    // 20 + 2052 = 2088. Code that finds codec at byte 48 in the other two cannot be reused here.
    uint32_t fourcc;
    int32_t reservedA;
    int32_t reservedB;
    int32_t reservedC;
    char16_t language[kLanguageUnits];
    uint8_t reservedArea[2052];
    HostCodecSettings codec;
    uint64_t reservedD;
};
static_assert(sizeof(HostSubpicInfo) == 14448);
static_assert(offsetof(HostSubpicInfo, fourcc) == 0);
static_assert(offsetof(HostSubpicInfo, reservedA) == 4);
static_assert(offsetof(HostSubpicInfo, reservedB) == 8);
static_assert(offsetof(HostSubpicInfo, reservedC) == 12);
static_assert(offsetof(HostSubpicInfo, language) == 16);
static_assert(offsetof(HostSubpicInfo, reservedArea) == 36);
static_assert(offsetof(HostSubpicInfo, codec) == 2088);
static_assert(offsetof(HostSubpicInfo, reservedD) == 14440);

struct HostXmpMetadata {
    // The 4 reserved bytes after flags align timeValue to 8. The named fields end at byte 28 and
    // reserved1 fills the record up to 56.
    int32_t flags;  // 1: write XMP; 2: let the plug-in fill in the times and alpha code
    uint8_t reserved0[4];
    int64_t timeValue;
    int32_t timeBaseNum;
    int32_t timeBaseDen;
    int32_t alphaCode;
    uint8_t reserved1[28];
};
static_assert(sizeof(HostXmpMetadata) == 56);
static_assert(offsetof(HostXmpMetadata, flags) == 0);
static_assert(offsetof(HostXmpMetadata, timeValue) == 8);
static_assert(offsetof(HostXmpMetadata, timeBaseNum) == 16);
static_assert(offsetof(HostXmpMetadata, timeBaseDen) == 20);
static_assert(offsetof(HostXmpMetadata, alphaCode) == 24);

struct HostFileExtras {
    // The opaque areas exist to hold the named fields at their places: 30104 + 8 + 1584 = 31696
    // for aigcLabel, then xmp at 31704 and the end at 31776.
    uint8_t opaque0[30104];
    // This is the address of a HostByteBuffer, not the buffer itself. Copying the record copies
    // the address alone, so the pointed-to record and its bytes must stay alive for as long as a
    // copy is read.
    const HostByteBuffer* retainedBuffer;
    uint8_t opaque1[1584];
    const HostByteBuffer* aigcLabel;  // data: zero-terminated 8-bit text
    HostXmpMetadata xmp;
    uint8_t opaque2[16];
};
static_assert(sizeof(HostFileExtras) == 31776);
static_assert(offsetof(HostFileExtras, retainedBuffer) == 30104);
static_assert(offsetof(HostFileExtras, aigcLabel) == 31696);
static_assert(offsetof(HostFileExtras, xmp) == 31704);
static_assert(offsetof(HostFileExtras, opaque2) == 31760);

struct HostMediaInfo {
    // The three stream records lie back to back and are present in memory whether or not the file
    // has such a stream: 12408 + 12408 + 14448 = 39264, where the flags begin.
    HostVideoInfo video;
    HostAudioInfo audio;
    HostSubpicInfo subpic;
    // The sense is inverted, so a record filled with zeros announces video, audio and subpictures.
    // The flag of a stream the file does not have must be set to a non-zero value.
    int32_t noVideo;  // 0 means present
    int32_t noAudio;
    int32_t noSubpic;
    // CreateMediaFileFn has no container argument, so on the single-stream path this field is
    // where the record carries the container code; the multi-stream init call also takes it as a
    // parameter.
    uint32_t fileFourcc;
    HostFileExtras extras;
    void* errorHandle;
};
// 39264 bytes of stream records, 16 of flags and fourcc, 31776 of extras and an 8-byte pointer add
// up to 71064.
static_assert(sizeof(HostMediaInfo) == 71064);
static_assert(offsetof(HostMediaInfo, video) == 0);
static_assert(offsetof(HostMediaInfo, audio) == 12408);
static_assert(offsetof(HostMediaInfo, subpic) == 24816);
static_assert(offsetof(HostMediaInfo, noVideo) == 39264);
static_assert(offsetof(HostMediaInfo, noAudio) == 39268);
static_assert(offsetof(HostMediaInfo, noSubpic) == 39272);
static_assert(offsetof(HostMediaInfo, fileFourcc) == 39276);
static_assert(offsetof(HostMediaInfo, extras) == 39280);
static_assert(offsetof(HostMediaInfo, errorHandle) == 71056);
// Ties the codec view to the whole record: 0 for video, 48 for codec and 32 for the ProRes
// primaries give byte 80. If any of the three layers shifts, this fails even when the others still
// agree with themselves.
static_assert(offsetof(HostMediaInfo, video) + offsetof(HostVideoInfo, codec) +
                  codec_view::kProresPrimaries ==
              80);

// ---- Sample records (136 bytes; the head's layout depends on the callback) ----

struct HostVideoSample {
    // The head is 40 bytes: 16 opaque, the data pointer, the length and 12 more opaque bytes. From
    // byte 40 on, the layout matches HostAudioSample, so keyFrame and the times have the same
    // offsets in both records.
    uint8_t hostHead[16];
    uint8_t* data;
    int32_t length;
    uint8_t hostHeadTail[12];
    uint8_t hostCommon[40];
    int32_t keyFrame;
    uint8_t hostCommon2[20];
    // One second is 10,000,000 ticks, so a frame at 25 fps lasts 400,000.
    int64_t pts;  // 100-ns ticks
    int64_t dts;
    int64_t duration;
    uint8_t hostTail[8];
};
static_assert(sizeof(HostVideoSample) == 136);
static_assert(offsetof(HostVideoSample, data) == 16);
static_assert(offsetof(HostVideoSample, length) == 24);
static_assert(offsetof(HostVideoSample, keyFrame) == 80);
static_assert(offsetof(HostVideoSample, pts) == 104);
static_assert(offsetof(HostVideoSample, dts) == 112);
static_assert(offsetof(HostVideoSample, duration) == 120);

struct HostAudioSample {
    // Here data is at byte 24 and length at 32, against 16 and 24 in the video record. A sample
    // passed as the wrong kind would have its pointer read from unrelated bytes.
    uint8_t hostHead[4];
    int32_t kind;  // 1 for audio
    int32_t reservedA;
    int32_t reservedB;
    int32_t reservedC;
    uint8_t padding[4];
    uint8_t* data;
    int32_t length;
    int32_t capacity;
    uint8_t hostCommon[40];
    int32_t keyFrame;
    uint8_t hostCommon2[20];
    int64_t pts;
    int64_t dts;
    int64_t duration;
    uint8_t hostTail[8];
};
static_assert(sizeof(HostAudioSample) == 136);
static_assert(offsetof(HostAudioSample, kind) == 4);
static_assert(offsetof(HostAudioSample, reservedA) == 8);
static_assert(offsetof(HostAudioSample, reservedB) == 12);
static_assert(offsetof(HostAudioSample, reservedC) == 16);
static_assert(offsetof(HostAudioSample, data) == 24);
static_assert(offsetof(HostAudioSample, length) == 32);
static_assert(offsetof(HostAudioSample, capacity) == 36);
static_assert(offsetof(HostAudioSample, keyFrame) == 80);
static_assert(offsetof(HostAudioSample, pts) == 104);
static_assert(offsetof(HostAudioSample, dts) == 112);
static_assert(offsetof(HostAudioSample, duration) == 120);

// ---- Callbacks ----

extern "C" {
// The three table exports share this type. The result is untyped, so the caller decides which row
// layout to read and must pair each export with its own.
typedef const void* (*GetTableFn)();

// The returned handle is what the other single-stream callbacks take as file. Paths cross the
// boundary as UTF-16, so an 8-bit path has to be converted first.
typedef void* (*CreateMediaFileFn)(const char16_t* path, const HostMediaInfo* info,
                                   int64_t createParam);
typedef int32_t (*WriteAudioSampleFn)(void* file, HostAudioSample* sample, int32_t* frameSizes,
                                      int32_t streamIndex);
typedef int32_t (*WriteVideoSampleFn)(void* file, HostVideoSample* sample, int32_t streamIndex);
typedef void (*CloseMediaFileFn)(void* file, void* reserved1, void* reserved2);
typedef void (*SetAudioExtraDataFn)(void* file, const uint8_t* data, int32_t count,
                                    int32_t streamIndex);
typedef void (*SetVideoExtraDataFn)(void* file, const uint8_t* first, int32_t firstCount,
                                    const uint8_t* second, int32_t secondCount);

// Takes no arguments, so nothing about the file is known at this point; container and path arrive
// with InitMediaFileMultiStreamFn.
typedef void* (*CreateMediaFileMultiStreamFn)();
// Each call describes one stream but passes a whole HostMediaInfo. The outStreamIndex given here
// is the number by which the write and extra-data calls name a stream.
typedef int32_t (*AddStreamInfoMultiStreamFn)(void* handle, int32_t streamType, int32_t programId,
                                              int32_t inStreamIndex, int32_t outStreamIndex,
                                              const HostMediaInfo* info);
typedef int32_t (*InitMediaFileMultiStreamFn)(void* handle, uint32_t fileFourcc,
                                              const char16_t* path, int64_t createParam);
// The sample is untyped, so the compiler cannot catch a HostAudioSample sent to a video stream;
// the caller must match the record to the stream.
typedef int32_t (*WriteSampleMultiStreamFn)(void* handle, int32_t outStreamIndex, void* sample,
                                            int32_t* frameSizes);
typedef void (*CloseMediaFileMultiStreamFn)(void* handle);
typedef void (*WriteExtraDataMultiStreamFn)(void* handle, int32_t outStreamIndex,
                                            const uint8_t* blob, int32_t size);
}

// ---- Format table rows, as copied out of the plug-in's static tables ----

constexpr size_t kExtensionUnits = 10;
// Sizes are in UTF-16 units and include the terminator, which FixedTextToUtf8 insists on finding:
// a short name has at most 63 units and takes 128 bytes.
constexpr size_t kShortNameUnits = 64;
constexpr size_t kDescriptionUnits = 128;

struct FileFormatRow {
    // The texts end at 4 + 20 + 128 + 256 = 408, already a multiple of 8, so the pointers follow
    // without padding.
    uint32_t fourcc;  // 0 ends the table
    char16_t extension[kExtensionUnits];
    char16_t shortName[kShortNameUnits];
    char16_t description[kDescriptionUnits];
    const uint64_t* audioCodecs;  // 8-byte slots, fourcc in the low half, zero slot ends
    const uint64_t* videoCodecs;
    CreateMediaFileFn create;
    WriteAudioSampleFn writeAudio;
    WriteVideoSampleFn writeVideo;
    CloseMediaFileFn close;
    SetAudioExtraDataFn setAudioExtraData;
    SetVideoExtraDataFn setVideoExtraData;
    int32_t rowFlag;
    uint8_t padding[4];
};
// ReadTables steps through the table by this size. An error here would leave the first row
// readable and shift every later one, since the second row starts at byte 480.
static_assert(sizeof(FileFormatRow) == 480);
static_assert(offsetof(FileFormatRow, fourcc) == 0);
static_assert(offsetof(FileFormatRow, extension) == 4);
static_assert(offsetof(FileFormatRow, shortName) == 24);
static_assert(offsetof(FileFormatRow, description) == 152);
static_assert(offsetof(FileFormatRow, audioCodecs) == 408);
static_assert(offsetof(FileFormatRow, videoCodecs) == 416);
static_assert(offsetof(FileFormatRow, create) == 424);
static_assert(offsetof(FileFormatRow, writeAudio) == 432);
static_assert(offsetof(FileFormatRow, writeVideo) == 440);
static_assert(offsetof(FileFormatRow, close) == 448);
static_assert(offsetof(FileFormatRow, setAudioExtraData) == 456);
static_assert(offsetof(FileFormatRow, setVideoExtraData) == 464);
static_assert(offsetof(FileFormatRow, rowFlag) == 472);

struct MultiStreamFormatRow {
    // The first 424 bytes match FileFormatRow. Then extraCodecs pushes the callbacks back by 8
    // bytes, so create is at 432 instead of 424; reading a row of one table as the other type
    // would take a list pointer for a function.
    uint32_t fourcc;
    char16_t extension[kExtensionUnits];
    char16_t shortName[kShortNameUnits];
    char16_t description[kDescriptionUnits];
    const uint64_t* audioCodecs;
    const uint64_t* videoCodecs;
    const uint64_t* extraCodecs;
    CreateMediaFileMultiStreamFn create;
    AddStreamInfoMultiStreamFn addStreamInfo;
    InitMediaFileMultiStreamFn init;
    WriteSampleMultiStreamFn write;
    CloseMediaFileMultiStreamFn close;
    WriteExtraDataMultiStreamFn writeExtraData;
    int32_t rowFlag;
    uint8_t padding[4];
};
// Also the step between rows, 8 bytes more than in the single-stream table.
static_assert(sizeof(MultiStreamFormatRow) == 488);
static_assert(offsetof(MultiStreamFormatRow, fourcc) == 0);
static_assert(offsetof(MultiStreamFormatRow, extension) == 4);
static_assert(offsetof(MultiStreamFormatRow, shortName) == 24);
static_assert(offsetof(MultiStreamFormatRow, description) == 152);
static_assert(offsetof(MultiStreamFormatRow, audioCodecs) == 408);
static_assert(offsetof(MultiStreamFormatRow, videoCodecs) == 416);
static_assert(offsetof(MultiStreamFormatRow, extraCodecs) == 424);
static_assert(offsetof(MultiStreamFormatRow, create) == 432);
static_assert(offsetof(MultiStreamFormatRow, addStreamInfo) == 440);
static_assert(offsetof(MultiStreamFormatRow, init) == 448);
static_assert(offsetof(MultiStreamFormatRow, write) == 456);
static_assert(offsetof(MultiStreamFormatRow, close) == 464);
static_assert(offsetof(MultiStreamFormatRow, writeExtraData) == 472);
static_assert(offsetof(MultiStreamFormatRow, rowFlag) == 480);

}  // namespace host
