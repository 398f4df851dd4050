// The six multi-stream callbacks that every multi-stream format row carries.
#pragma once

#include <cstdint>

#include "interface/media_info.h"
#include "interface/media_sample.h"

extern "C" {
void* CreateMediaFileMultiStream();
// Returns 1 in every case, even when the entry could not be stored.
int32_t AddStreamInfoMultiStream(void* handle, int32_t streamType, int32_t programId,
                                 int32_t inStreamIndex, int32_t outStreamIndex,
                                 const MediaInfo* info);
// Returns 0 unless a stream was added before; a repeated call first closes the file the earlier
// one created.
int32_t InitMediaFileMultiStream(void* handle, uint32_t fileFourcc, const char16_t* path,
                                 int64_t createParam);
// The first audio or video entry with this outStreamIndex and a matching write callback takes the
// sample.
int32_t WriteSampleMultiStream(void* handle, int32_t outStreamIndex, MediaSample* sample,
                               int32_t* frameSizes);
void CloseMediaFileMultiStream(void* handle);
void WriteExtraDataMultiStream(void* handle, int32_t outStreamIndex, const uint8_t* blob,
                               int32_t size);
}
