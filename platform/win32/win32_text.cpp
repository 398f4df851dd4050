/*
 * Converts UTF-16 to UTF-8 in two passes over the same text: the first adds up the encoded sizes,
 * the second writes the bytes. Both passes step through NextCodePoint, so they agree on where each
 * character ends and how lone surrogates count. That agreement is what lets the writing pass go
 * without bounds checks. Off Windows, the Win32-style function and the string wrappers share these
 * helpers; on Windows, only the wrappers use them.
 */
#include "win32_text.h"

#include <climits>
#include <cstring>

#ifdef _WIN32
#include "windows_api.h"
#endif

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the code point at source[index], advancing index past it; lone surrogates decode as
// U+FFFD so that the output is always valid UTF-8.
char32_t NextCodePoint(const char16_t* source, std::size_t units, std::size_t& index) {
    const char16_t unit = source[index++];
    if (IsHighSurrogate(unit)) {
        // The bound is tested first, so a high surrogate in the last position never causes a read
        // past the text.
        if (index < units && IsLowSurrogate(source[index])) {
            const char16_t low = source[index++];
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        }
        // Only the high surrogate has been consumed, so the next unit is decoded on its own: D800
        // 0041 gives U+FFFD and then "A".
        return kReplacement;
    }
    if (IsLowSurrogate(unit)) return kReplacement;
    return unit;
}

// These limits must match the branches in Encode, or the size pass would reserve the wrong number
// of bytes.
std::size_t EncodedSize(char32_t codePoint) {
    if (codePoint < 0x80) return 1;
    if (codePoint < 0x800) return 2;
    if (codePoint < 0x10000) return 3;
    return 4;
}

// Writes the UTF-8 form of codePoint at out, which has room for EncodedSize(codePoint) bytes.
char* Encode(char32_t codePoint, char* out) {
    // The lead byte marks the length and each later byte carries six bits: U+20AC becomes E2 82
    // AC.
    if (codePoint < 0x80) {
        *out++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

std::size_t Utf8Size(const char16_t* source, std::size_t units) {
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < units;)
        bytes += EncodedSize(NextCodePoint(source, units, index));
    return bytes;
}

// The caller has checked that destination holds Utf8Size(source, units) bytes.
void EncodeAll(const char16_t* source, std::size_t units, char* destination) {
    for (std::size_t index = 0; index < units;)
        destination = Encode(NextCodePoint(source, units, index), destination);
}

std::size_t UnitLength(const char16_t* text) {
    std::size_t units = 0;
    while (text[units] != 0) ++units;
    return units;
}

}  // namespace

#ifdef _WIN32

int WideCharToMultiByte(unsigned codePage, unsigned flags, const char16_t* source, int sourceUnits,
                        char* destination, int destinationBytes, const char* defaultChar,
                        int* usedDefaultChar) {
    // The cast below is only meaningful while both types have the same width.
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide text is UTF-16");
    return ::WideCharToMultiByte(codePage, flags, reinterpret_cast<const wchar_t*>(source),
                                 sourceUnits, destination, destinationBytes, defaultChar,
                                 usedDefaultChar);
}

#else

int WideCharToMultiByte(unsigned codePage, unsigned /*flags*/, const char16_t* source,
                        int sourceUnits, char* destination, int destinationBytes,
                        const char* /*defaultChar*/, int* usedDefaultChar) {
    if (codePage != CP_ACP && codePage != CP_UTF8) return 0;
    // These checks come before the casts to size_t, where a negative count would turn into a huge
    // one, and before UnitLength, which reads through the pointer.
    if (source == nullptr || sourceUnits == 0 || sourceUnits < -1 || destinationBytes < 0) return 0;
    if (destinationBytes > 0 && destination == nullptr) return 0;

    // With -1 the terminating zero is part of the conversion, as on Win32.
    const std::size_t units =
        sourceUnits == -1 ? UnitLength(source) + 1 : static_cast<std::size_t>(sourceUnits);
    // For "é" passed with -1, units is 2 and needed is 3: two bytes for the letter and one for the
    // zero.
    const std::size_t needed = Utf8Size(source, units);
    if (needed > static_cast<std::size_t>(INT_MAX)) return 0;
    if (destinationBytes == 0) return static_cast<int>(needed);
    if (needed > static_cast<std::size_t>(destinationBytes)) return 0;

    EncodeAll(source, units, destination);
    if (usedDefaultChar != nullptr) *usedDefaultChar = 0;
    return static_cast<int>(needed);
}

#endif

std::string Utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return std::string();
    // The length leaves out the terminating zero, so the result has no extra zero character at its
    // end.
    return Utf16ToUtf8(text, UnitLength(text));
}

std::string Utf16ToUtf8(const char16_t* text, std::size_t units) {
    if (text == nullptr || units == 0) return std::string();
    std::string result(Utf8Size(text, units), '\0');
    EncodeAll(text, units, result.data());
    return result;
}
