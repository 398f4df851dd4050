#include "muxer/path_text.h"

#include <cstring>
#include <string>

#include "win32_text.h"

uint32_t Utf8PrefixLength(const char* text, uint32_t length, uint32_t maxBytes) {
    if (length <= maxBytes) return length;
    uint32_t n = maxBytes;
    // Step back over continuation bytes to the start of the character that would be cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

const char* WideToAnsi(char* destination, const char16_t* source) {
    static const char kEmpty[] = "";
    if (source == nullptr) return kEmpty;
    // The ANSI code page may be UTF-8 (always off Windows), which needs more than two bytes
    // per unit; convert in full and cut to the buffer. The cut keeps UTF-8 characters whole; in
    // a double-byte code page it could split one, but only a path beyond 8 KiB is ever cut.
    const int needed = WideCharToMultiByte(CP_ACP, 0, source, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        destination[0] = 0;
        return destination;
    }
    std::string converted(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_ACP, 0, source, -1, converted.data(), needed, nullptr, nullptr);
    const uint32_t length = static_cast<uint32_t>(std::strlen(converted.c_str()));
    const uint32_t kept = Utf8PrefixLength(converted.c_str(), length, kAnsiPathBytes - 1);
    std::memcpy(destination, converted.data(), kept);
    destination[kept] = 0;
    return destination;
}

bool WideToUtf8(const char16_t* source, char* destination, uint32_t capacity) {
    if (source == nullptr) return false;
    const int needed = WideCharToMultiByte(CP_UTF8, 0, source, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0 || capacity < static_cast<uint32_t>(needed)) return false;
    return WideCharToMultiByte(CP_UTF8, 0, source, -1, destination, static_cast<int>(capacity),
                               nullptr, nullptr) > 0;
}
