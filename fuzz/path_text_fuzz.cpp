// libFuzzer target for the path conversions: the Win32 stand-in's WideCharToMultiByte (both code
// pages, terminated and counted sources, every destination size), Utf16ToUtf8, and the muxer's
// WideToAnsi, WideToUtf8 and Utf8PrefixLength. Results are checked against a UTF-8 encoder of the
// harness's own; texts are built from runs of units so that paths past the 8 KB and 1 KB buffers
// come from short inputs.
//
// Input: a mode byte, a destination size, then (unit, repeat) runs until the input ends.
// Focus: muxer/path_text.cpp platform/win32/win32_text.cpp
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support/fuzz_host.h"
#include "muxer/path_text.h"
#include "win32_text.h"

namespace {

using fuzz::Reader;

void Require(bool condition) {
    if (!condition) std::abort();
}

// UTF-8 of UTF-16 units, an unpaired surrogate as U+FFFD: what every conversion must give.
std::string Expected(const std::u16string& units) {
    std::string out;
    auto put = [&out](char32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

std::u16string ReadText(Reader& in, bool allowZero) {
    std::u16string text;
    while (!in.empty() && text.size() < 20000) {
        char16_t unit = in.U16();
        if (unit == 0 && !allowZero) unit = u'0';
        const size_t repeat = 1 + in.U8();
        text.append(repeat, unit);
    }
    return text;
}

constexpr uint8_t kSentinel = 0xA5;

bool Untouched(const fuzz::Block& block) {
    for (size_t i = 0; i < block.size(); ++i) {
        if (block.data()[i] != kSentinel) return false;
    }
    return true;
}

fuzz::Block Destination(size_t size) {
    fuzz::Block block(size);
    if (size > 0) std::memset(block.data(), kSentinel, size);
    return block;
}

// The Win32 contract, for one source and one destination size.
void CheckWideCharToMultiByte(unsigned codePage, const char16_t* source, int units,
                              const std::string& expected, int destinationBytes) {
    const int needed =
        WideCharToMultiByte(codePage, 0, source, units, nullptr, 0, nullptr, nullptr);
    Require(needed == static_cast<int>(expected.size()));
    if (destinationBytes < 0) {
        Require(WideCharToMultiByte(codePage, 0, source, units, nullptr, destinationBytes, nullptr,
                                    nullptr) == 0);
        return;
    }
    fuzz::Block out = Destination(static_cast<size_t>(destinationBytes));
    int usedDefault = 7;
    const int written =
        WideCharToMultiByte(codePage, 0, source, units, reinterpret_cast<char*>(out.data()),
                            destinationBytes, nullptr, &usedDefault);
    if (destinationBytes == 0) {
        Require(written == needed);
    } else if (destinationBytes < needed) {
        Require(written == 0 && Untouched(out));
    } else {
        Require(written == needed && usedDefault == 0);
        Require(std::memcmp(out.data(), expected.data(), expected.size()) == 0);
        for (size_t i = expected.size(); i < out.size(); ++i) Require(out.data()[i] == kSentinel);
    }
}

void CheckPrefix(const std::string& full, const char* kept, uint32_t limit) {
    const size_t length = std::strlen(kept);
    Require(length <= limit && full.compare(0, length, kept) == 0);
    if (length < full.size()) {
        // Cut only where a character starts, and no earlier than needed.
        Require((static_cast<unsigned char>(full[length]) & 0xC0) != 0x80);
        Require(length + 4 > limit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t mode = in.U8();
    int32_t destinationBytes = fuzz::ReadCount(in);
    if (destinationBytes > (1 << 17)) destinationBytes %= 1 << 17;  // every destination is real
    const unsigned codePage = (mode & 1) != 0 ? CP_UTF8 : CP_ACP;

    if ((mode & 2) == 0) {
        // A terminated text, as the host's paths are.
        const std::u16string text = ReadText(in, false);
        const std::string expected = Expected(text);
        const fuzz::Block source(reinterpret_cast<const uint8_t*>(text.c_str()),
                                 2 * (text.size() + 1));
        const auto* wide = reinterpret_cast<const char16_t*>(source.data());
        CheckWideCharToMultiByte(codePage, wide, -1, expected + '\0', destinationBytes);
        Require(Utf16ToUtf8(wide) == expected);

        fuzz::Block ansi(kAnsiPathBytes);
        const char* converted = WideToAnsi(reinterpret_cast<char*>(ansi.data()), wide);
        Require(converted == reinterpret_cast<const char*>(ansi.data()));
        CheckPrefix(expected, converted, kAnsiPathBytes - 1);

        const uint32_t capacity = static_cast<uint32_t>(destinationBytes) % (kUtf8PathBytes * 2);
        fuzz::Block utf8 = Destination(capacity);
        const bool fits = expected.size() + 1 <= capacity;
        Require(WideToUtf8(wide, reinterpret_cast<char*>(utf8.data()), capacity) == fits);
        if (fits)
            Require(std::memcmp(utf8.data(), expected.c_str(), expected.size() + 1) == 0);
        else
            Require(Untouched(utf8));
    } else {
        // A counted text, zero units allowed, with no terminator after it.
        const std::u16string text = ReadText(in, true);
        const fuzz::Block source(reinterpret_cast<const uint8_t*>(text.data()), 2 * text.size());
        const auto* wide = reinterpret_cast<const char16_t*>(source.data());
        const auto units = static_cast<int>(text.size());
        if (units == 0) {
            Require(WideCharToMultiByte(codePage, 0, wide, 0, nullptr, 0, nullptr, nullptr) == 0);
        } else {
            const std::string expected = Expected(text);
            CheckWideCharToMultiByte(codePage, wide, units, expected, destinationBytes);
            Require(Utf16ToUtf8(wide, text.size()) == expected);
        }
        Require(WideCharToMultiByte(codePage, 0, wide, -2 - (mode >> 4), nullptr, 0, nullptr,
                                    nullptr) == 0);
        // Code pages other than the two are refused.
        Require(WideCharToMultiByte(1u + (mode >> 2), 0, wide, units, nullptr, 0, nullptr,
                                    nullptr) == 0);

        // Raw bytes, valid UTF-8 or not, cut by Utf8PrefixLength.
        const uint32_t maxBytes = static_cast<uint32_t>(destinationBytes) % 64;
        const std::string bytes(reinterpret_cast<const char*>(data), size);
        const fuzz::Block raw(data, size);
        const uint32_t kept = Utf8PrefixLength(reinterpret_cast<const char*>(raw.data()),
                                               static_cast<uint32_t>(size), maxBytes);
        if (size <= maxBytes) {
            Require(kept == size);
        } else {
            Require(kept <= maxBytes);
            Require(kept == 0 || (static_cast<unsigned char>(bytes[kept]) & 0xC0) != 0x80);
        }
    }
    Require(WideToUtf8(nullptr, nullptr, 0) == false);
    char untouched[1] = {'x'};
    Require(std::strcmp(WideToAnsi(untouched, nullptr), "") == 0 && untouched[0] == 'x');
    return 0;
}
