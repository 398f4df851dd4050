// Stand-in for the host's logging, error and XMP library (KT_Log).
#pragma once

#include <cstdint>
#include <string>

// XmpMetadata: 56 bytes. int32 flags @0; 4 bytes reserved @4; int64 timeValue @8; int32 timeBaseNum @16;
// int32 timeBaseDen @20; int32 alphaCode @24; 28 bytes reserved @28. The plug-in's FileExtras embeds this type.
struct XmpMetadata {
    int32_t flags;
    uint8_t reserved0[4];
    int64_t timeValue;
    int32_t timeBaseNum;
    int32_t timeBaseDen;
    int32_t alphaCode;
    uint8_t reserved1[28];
};

extern "C" void LogMessage(const char16_t* text);
extern "C" void LogFormat(const char16_t* format, ...);
extern "C" void set_error(void* handle, uint32_t code);
std::string DumpXmpMetadata(const XmpMetadata* record, int mode);  // C++ linkage
