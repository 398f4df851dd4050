// The six single-stream callbacks that every single-stream format row carries.
#pragma once

#include <cstdint>

#include "interface/media_info.h"
#include "interface/media_sample.h"

extern "C" {
// Returns the file handle (the muxer) or null; failures are reported on info->errorHandle.
void* CreateMediaFile(const char16_t* path, const MediaInfo* info, int64_t createParam);
// Return the bytes written, or 0.
int32_t WriteAudioSample(void* file, MediaSample* sample, int32_t* frameSizes, int32_t streamIndex);
int32_t WriteVideoSample(void* file, MediaSample* sample, int32_t streamIndex);
// Closes and destroys the file; a null handle only logs.
void CloseMediaFile(void* file, void* reserved1, void* reserved2);
// Fill the process-wide extradata slots; the file handle is ignored.
void SetAudioExtraData(void* file, const uint8_t* data, int32_t count, int32_t streamIndex);
void SetVideoExtraData(void* file, const uint8_t* first, int32_t firstCount, const uint8_t* second,
                       int32_t secondCount);
}
