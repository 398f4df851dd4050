// The WideCharToMultiByte stand-in and the UTF-8 helper built on it.
#include "win32_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Fill byte for destination buffers. 0x5A is 'Z', which occurs in none of the expected texts, so a
// byte that still holds it was not written.
constexpr char kGuard = '\x5A';

// One row of the parameterised suite. The name becomes part of the gtest test name, so it must be
// unique and made of letters, digits or underscores.
struct ConversionCase {
    const char* name;
    // Held as UTF-16 units rather than as a literal's text, so that a row can carry unpaired
    // surrogates.
    std::u16string source;
    std::string expected;
};

class Utf8Conversion : public testing::TestWithParam<ConversionCase> {};

// Runs the usual two calls: a null destination with capacity 0 asks for the size, then the second
// call converts into exactly that many bytes. With a counted source neither result includes a
// terminating zero.
TEST_P(Utf8Conversion, CountedSource) {
    const ConversionCase& c = GetParam();
    // Both code pages have to give the same UTF-8 bytes; CP_ACP gets no separate expected text.
    for (unsigned codePage : {CP_UTF8, CP_ACP}) {
        const int units = static_cast<int>(c.source.size());
        const int needed =
            WideCharToMultiByte(codePage, 0, c.source.data(), units, nullptr, 0, nullptr, nullptr);
        // Fatal on purpose: needed is passed as the capacity below, while the buffer is sized from
        // the expected text.
        ASSERT_EQ(needed, static_cast<int>(c.expected.size()));
        // Four bytes beyond the capacity keep the guard, so a write past the end shows up in the
        // last check of the loop.
        std::string out(c.expected.size() + 4, kGuard);
        EXPECT_EQ(WideCharToMultiByte(codePage, 0, c.source.data(), units, out.data(), needed,
                                      nullptr, nullptr),
                  needed);
        EXPECT_EQ(out.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(out.substr(c.expected.size()), std::string(4, kGuard));
    }
    // The pointer-only overload finds the end by the zero, which works here because no row has a
    // zero inside its source.
    EXPECT_EQ(Utf16ToUtf8(c.source.c_str()), c.expected);
    EXPECT_EQ(Utf16ToUtf8(c.source.data(), c.source.size()), c.expected);
}

// A count of -1 means the source runs to its zero, and that zero is converted and counted too: one
// byte more than the text.
TEST_P(Utf8Conversion, TerminatedSourceCountsTheZero) {
    const ConversionCase& c = GetParam();
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, c.source.c_str(), -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(needed, static_cast<int>(c.expected.size()) + 1);
    std::string out(static_cast<std::size_t>(needed), kGuard);
    ASSERT_EQ(
        WideCharToMultiByte(CP_UTF8, 0, c.source.c_str(), -1, out.data(), needed, nullptr, nullptr),
        needed);
    // Appending '\0' makes the expected string one longer, so the comparison covers the terminator
    // as well.
    EXPECT_EQ(out, c.expected + '\0');
}

// The rows sit on the edges of each encoded length: U+07FF is the last two-byte value, U+0800 and
// U+FFFF bound the three-byte ones, U+10000 and U+10FFFF the four-byte ones. U+00E9 gives C3 (C0 |
// 3) and A9 (80 | 29). An unpaired surrogate turns into U+FFFD, EF BF BD. The literal is split
// before "b" because b would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Win32Text, Utf8Conversion,
    testing::Values(
        ConversionCase{"Ascii", u"C:/media/out.mov", "C:/media/out.mov"},
        ConversionCase{"TwoByte", u"\u00e9\u00df\u07ff", "\xC3\xA9\xC3\x9F\xDF\xBF"},
        ConversionCase{"ThreeByte", u"\u0800\u20ac\u6587\uffff",
                       "\xE0\xA0\x80\xE2\x82\xAC\xE6\x96\x87\xEF\xBF\xBF"},
        ConversionCase{"SurrogatePair", u"\U0001F600\U00010000\U0010FFFF",
                       "\xF0\x9F\x98\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        ConversionCase{"LoneHigh", std::u16string{u'a', char16_t(0xD83D), u'b'},
                       "a\xEF\xBF\xBD"
                       "b"},
        ConversionCase{"LoneHighAtEnd", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
        ConversionCase{"LoneLow", std::u16string{u'a', char16_t(0xDE00), u'b'},
                       "a\xEF\xBF\xBD"
                       "b"},
        ConversionCase{"ReversedPair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
                       "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ConversionCase{"Mixed", u"a\u00e9\u20ac\U0001F600",
                       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

TEST(Win32Text, EmptyTerminatedSourceIsJustTheZero) {
    std::array<char, 4> out;
    out.fill(kGuard);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"", -1, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"", -1, out.data(), 4, nullptr, nullptr), 1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], kGuard);
}

// Only three units are read and no zero is added, so the fourth byte still holds the guard.
TEST(Win32Text, CountedSourceStopsAtTheCount) {
    char out[8];
    std::memset(out, kGuard, sizeof out);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abcdef", 3, out, sizeof out, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(out, 4), std::string("abc") + kGuard);
}

TEST(Win32Text, TooSmallDestinationIsNeverWrittenPast) {
    const char16_t* source = u"\u00e9t\u00e9 \U0001F600";  // 2+1+2+1+4 bytes, then the zero
    const int needed = WideCharToMultiByte(CP_UTF8, 0, source, -1, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(needed, 11);
    // Starts at 1, since a capacity of 0 asks for the size instead of converting. Capacity 10
    // holds all the text but not its zero, and has to fail as well.
    for (int capacity = 1; capacity < needed; ++capacity) {
        std::array<char, 32> out;
        out.fill(kGuard);
        EXPECT_EQ(
            WideCharToMultiByte(CP_UTF8, 0, source, -1, out.data(), capacity, nullptr, nullptr), 0)
            << capacity;
        // Nothing at all is written when the text does not fit.
        for (char byte : out) ASSERT_EQ(byte, kGuard) << capacity;
    }
}

TEST(Win32Text, ExactFitSucceeds) {
    std::array<char, 8> out;
    out.fill(kGuard);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20ac", -1, out.data(), 4, nullptr, nullptr), 4);
    // The explicit length 4 keeps the zero in the expected string; without it the literal would
    // end before that zero.
    EXPECT_EQ(std::string(out.data(), 5), std::string("\xE2\x82\xAC\0", 4) + kGuard);
}

TEST(Win32Text, UsedDefaultCharIsCleared) {
    char out[8];
    // Starts at a value other than 0 so that the clearing can be seen.
    int usedDefault = 7;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"x", -1, out, sizeof out, "?", &usedDefault), 2);
    EXPECT_EQ(usedDefault, 0);
}

// Each call spoils one thing in an otherwise valid request: null source, zero count, count below
// -1, negative capacity, null destination with a capacity, unsupported code page. The guard bytes
// show that a refused call leaves the destination alone.
TEST(Win32Text, InvalidArgumentsReturnZero) {
    char out[8];
    std::memset(out, kGuard, sizeof out);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", 0, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", -2, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, out, -1, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab", -1, nullptr, 8, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"ab", -1, out, sizeof out, nullptr, nullptr), 0);
    for (char byte : out) EXPECT_EQ(byte, kGuard);
}

TEST(Win32Text, NullHelperInputIsEmpty) {
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
    EXPECT_EQ(Utf16ToUtf8(nullptr, 5), "");
    EXPECT_EQ(Utf16ToUtf8(u"", 0), "");
}

TEST(Win32Text, CountedHelperKeepsEmbeddedZeros) {
    const char16_t units[] = {u'a', 0, u'b'};
    EXPECT_EQ(Utf16ToUtf8(units, 3), std::string("a\0b", 3));
}

TEST(Win32Text, LongPathSizes) {
    // 4095 three-byte units plus the zero: 12286 bytes, more than twice the unit count offers.
    const std::u16string path(4095, u'\u6587');
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr),
              12286);
    // The buffer is two bytes larger than the capacity passed, and the whole of it is compared
    // afterwards, so neither a partial conversion nor an overrun goes unnoticed.
    std::string out(8192, kGuard);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, out.data(), 8190, nullptr, nullptr),
              0);
    EXPECT_EQ(out, std::string(8192, kGuard));
}

}  // namespace
