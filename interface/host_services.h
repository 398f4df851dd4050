// What the plug-in uses of the host's KT_Log library, and the codes it reports with set_error.
#pragma once

#include <cstdint>

#include "KT_Log.h"

#ifdef _WIN32
#define VANDRY_EXPORT  // qv_Vandry.def lists the exports
#else
#define VANDRY_EXPORT __attribute__((visibility("default")))
#endif

// Codes for set_error on a media description's errorHandle.
constexpr uint32_t ERR_CONTAINER_NOT_FOUND = 0x090000D4;
constexpr uint32_t ERR_FORMAT_CONTEXT_ALLOC = 0x0300001E;
constexpr uint32_t ERR_VIDEO_ENCODER_NOT_FOUND = 0x090000D5;
constexpr uint32_t ERR_MUXER_OPEN_FAILED = 0x0300001F;

// The module tag that the multi-stream log lines put after "qv_".
inline constexpr char16_t kModuleTag[] = u"Vandryff";
