// What the plug-in tells the host it can write: the exported format tables, the empty encoder
// list, and the internal encoder and container tables with their lookups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/media_info.h"
#include "interface/media_sample.h"

extern "C" {
// Callback types carried by the rows.
typedef void* (*CreateMediaFileFn)(const char16_t* path, const MediaInfo* info,
                                   int64_t createParam);
typedef int32_t (*WriteAudioSampleFn)(void* file, MediaSample* sample, int32_t* frameSizes,
                                      int32_t streamIndex);
typedef int32_t (*WriteVideoSampleFn)(void* file, MediaSample* sample, int32_t streamIndex);
typedef void (*CloseMediaFileFn)(void* file, void* reserved1, void* reserved2);
typedef void (*SetAudioExtraDataFn)(void* file, const uint8_t* data, int32_t count,
                                    int32_t streamIndex);
typedef void (*SetVideoExtraDataFn)(void* file, const uint8_t* first, int32_t firstCount,
                                    const uint8_t* second, int32_t secondCount);

typedef void* (*CreateMediaFileMultiStreamFn)();
typedef int32_t (*AddStreamInfoMultiStreamFn)(void* handle, int32_t streamType, int32_t programId,
                                              int32_t inStreamIndex, int32_t outStreamIndex,
                                              const MediaInfo* info);
typedef int32_t (*InitMediaFileMultiStreamFn)(void* handle, uint32_t fileFourcc,
                                              const char16_t* path, int64_t createParam);
typedef int32_t (*WriteSampleMultiStreamFn)(void* handle, int32_t outStreamIndex,
                                            MediaSample* sample, int32_t* frameSizes);
typedef void (*CloseMediaFileMultiStreamFn)(void* handle);
typedef void (*WriteExtraDataMultiStreamFn)(void* handle, int32_t outStreamIndex,
                                            const uint8_t* blob, int32_t size);
}

// One slot of a codec list: a fourcc in the first four bytes, zero in the other four.
struct CodecListSlot {
    Fourcc fourcc;
    uint32_t zero;
};
static_assert(sizeof(CodecListSlot) == 8);

struct FileFormatDesc {
    Fourcc fourcc;  // 0 ends the table
    char16_t extension[10];
    char16_t shortName[64];
    char16_t description[128];
    const CodecListSlot* audioCodecs;
    const CodecListSlot* videoCodecs;
    CreateMediaFileFn create;
    WriteAudioSampleFn writeAudio;
    WriteVideoSampleFn writeVideo;
    CloseMediaFileFn close;
    SetAudioExtraDataFn setAudioExtraData;
    SetVideoExtraDataFn setVideoExtraData;
    int32_t rowFlag;
    uint8_t padding[4];
};
static_assert(sizeof(FileFormatDesc) == 480);
static_assert(offsetof(FileFormatDesc, extension) == 4);
static_assert(offsetof(FileFormatDesc, shortName) == 24);
static_assert(offsetof(FileFormatDesc, description) == 152);
static_assert(offsetof(FileFormatDesc, audioCodecs) == 408);
static_assert(offsetof(FileFormatDesc, videoCodecs) == 416);
static_assert(offsetof(FileFormatDesc, create) == 424);
static_assert(offsetof(FileFormatDesc, writeAudio) == 432);
static_assert(offsetof(FileFormatDesc, writeVideo) == 440);
static_assert(offsetof(FileFormatDesc, close) == 448);
static_assert(offsetof(FileFormatDesc, setAudioExtraData) == 456);
static_assert(offsetof(FileFormatDesc, setVideoExtraData) == 464);
static_assert(offsetof(FileFormatDesc, rowFlag) == 472);

struct MultiStreamFormatDesc {
    Fourcc fourcc;
    char16_t extension[10];
    char16_t shortName[64];
    char16_t description[128];
    const CodecListSlot* audioCodecs;
    const CodecListSlot* videoCodecs;
    const CodecListSlot* extraCodecs;  // null in every row
    CreateMediaFileMultiStreamFn create;
    AddStreamInfoMultiStreamFn addStreamInfo;
    InitMediaFileMultiStreamFn init;
    WriteSampleMultiStreamFn write;
    CloseMediaFileMultiStreamFn close;
    WriteExtraDataMultiStreamFn writeExtraData;
    int32_t rowFlag;
    uint8_t padding[4];
};
static_assert(sizeof(MultiStreamFormatDesc) == 488);
static_assert(offsetof(MultiStreamFormatDesc, audioCodecs) == 408);
static_assert(offsetof(MultiStreamFormatDesc, videoCodecs) == 416);
static_assert(offsetof(MultiStreamFormatDesc, extraCodecs) == 424);
static_assert(offsetof(MultiStreamFormatDesc, create) == 432);
static_assert(offsetof(MultiStreamFormatDesc, addStreamInfo) == 440);
static_assert(offsetof(MultiStreamFormatDesc, init) == 448);
static_assert(offsetof(MultiStreamFormatDesc, write) == 456);
static_assert(offsetof(MultiStreamFormatDesc, close) == 464);
static_assert(offsetof(MultiStreamFormatDesc, writeExtraData) == 472);
static_assert(offsetof(MultiStreamFormatDesc, rowFlag) == 480);

constexpr size_t kEncoderListBytes = 496;

struct EncoderEntry {
    Fourcc fourcc;  // 0 ends the table
    int32_t isVideo;
    int32_t codecId;  // AVCodecID
};

struct ContainerEntry {
    Fourcc fourcc;
    const char* muxerName;
    const char* formatLabel;
    const char* mimeType;
    const char* fileExtension;
    int32_t mode;
};

extern "C" {
const FileFormatDesc* GetFileFormats();
const MultiStreamFormatDesc* GetFileMultiStreamFormats();
const void* GetEncoders();
}

// Codec id of a codec fourcc, 0 (AV_CODEC_ID_NONE) when unknown. Stores the row's isVideo
// through isVideoOut when both the row and the pointer exist.
int32_t FindEncoderCodecId(Fourcc fourcc, int32_t* isVideoOut);
// The single-stream row of a container fourcc, or null. Goes through GetFileFormats (and so
// logs its line).
const FileFormatDesc* FindFileFormat(Fourcc fourcc);
// The container row of a container fourcc, or null.
const ContainerEntry* FindContainer(Fourcc fourcc);
// Writes the fourcc as text (at most 4 characters, ending at a zero byte) into buffer, which
// holds at least 5 units, and returns buffer.
char16_t* FourccToText(char16_t* buffer, Fourcc fourcc);
