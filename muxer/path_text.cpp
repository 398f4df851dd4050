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
    // On this platform the ANSI code page is UTF-8, which may need more than the two bytes per
    // unit a Windows code page does; convert in full and cut to the buffer.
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
