// The UTF-16 printf shared by both KT_Log builds.
#include "utf16_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "win32_text.h"

namespace {

// Formats and hands back UTF-8, which makes expectations and failure messages readable.
std::string Format(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The variadic arguments are handed on as a va_list. The result owns its units, so the list
    // can be ended before the conversion to UTF-8.
    const std::u16string text = ktlog::FormatUtf16(format, args);
    va_end(args);
    return Utf16ToUtf8(text.data(), text.size());
}

// Turns each byte into one UTF-16 unit, which is right only for ASCII; bytes of a longer UTF-8
// sequence would become separate characters.
std::u16string Widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

struct IntCase {
    const char16_t* format;
    int value;
    const char* expected;
};

class IntConversion : public testing::TestWithParam<IntCase> {};

TEST_P(IntConversion, FormatsLikeC) {
    const IntCase& c = GetParam();
    EXPECT_EQ(Format(c.format, c.value), c.expected);
}

// The table covers the rules that are easy to break. A precision cancels the 0 flag, so %08.3d of
// 7 is five spaces and 007. %hd keeps the low 16 bits, so 65537 gives 1. # adds no prefix to a
// zero. For %c, a value outside Unicode, such as -5 or 0x110000, becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Formatter, IntConversion,
    testing::Values(
        IntCase{u"%d", 0, "0"}, IntCase{u"%d", 42, "42"}, IntCase{u"%d", -42, "-42"},
        IntCase{u"%i", -7, "-7"}, IntCase{u"%d", INT_MAX, "2147483647"},
        IntCase{u"%d", INT_MIN, "-2147483648"}, IntCase{u"%5d", 42, "   42"},
        IntCase{u"%-5d|", 42, "42   |"}, IntCase{u"%05d", -42, "-0042"}, IntCase{u"%+d", 42, "+42"},
        IntCase{u"% d", 42, " 42"}, IntCase{u"%+ d", 42, "+42"}, IntCase{u"%.3d", 7, "007"},
        IntCase{u"%8.3d", -7, "    -007"}, IntCase{u"%08.3d", 7, "     007"},
        IntCase{u"%.0d", 0, ""}, IntCase{u"[%3.0d]", 0, "[   ]"}, IntCase{u"%u", -1, "4294967295"},
        IntCase{u"%x", 255, "ff"}, IntCase{u"%X", 255, "FF"}, IntCase{u"%#x", 255, "0xff"},
        IntCase{u"%#X", 255, "0XFF"}, IntCase{u"%#x", 0, "0"},
        IntCase{u"%#010x", 255, "0x000000ff"}, IntCase{u"%08X", 0x1F, "0000001F"},
        IntCase{u"%o", 8, "10"}, IntCase{u"%#o", 8, "010"}, IntCase{u"%#o", 0, "0"},
        IntCase{u"%hd", 65537, "1"}, IntCase{u"%hu", -1, "65535"}, IntCase{u"%hhd", 255, "-1"},
        IntCase{u"%hhx", 0x1234, "34"}, IntCase{u"%c", 'A', "A"}, IntCase{u"%3c|", 'A', "  A|"},
        IntCase{u"%-3c|", 'A', "A  |"}, IntCase{u"%c", 0xE9, "\xC3\xA9"},
        IntCase{u"%c", 0x20AC, "\xE2\x82\xAC"}, IntCase{u"%c", 0x1F600, "\xF0\x9F\x98\x80"},
        IntCase{u"%c", -5, "\xEF\xBF\xBD"}, IntCase{u"%c", 0x110000, "\xEF\xBF\xBD"}));

// Every flag, width and precision combination of the integer conversions against the C library.
TEST(Formatter, IntegersMatchCLibrary) {
    const std::vector<std::string> flags = {"", "-", "+", " ", "0", "#", "-+", "0+", "#0", "- 0#"};
    const std::vector<std::string> widths = {"", "1", "6", "12"};
    const std::vector<std::string> precisions = {"", ".", ".0", ".1", ".4", ".10"};
    const std::vector<char> conversions = {'d', 'i', 'u', 'o', 'x', 'X'};
    const std::vector<int> values = {0, 1, -1, 7, -123, 4096, INT_MAX, INT_MIN};
    int checked = 0;
    for (const std::string& flag : flags)
        for (const std::string& width : widths)
            for (const std::string& precision : precisions)
                for (char conversion : conversions)
                    for (int value : values) {
                        const std::string narrow = "%" + flag + width + precision + conversion;
                        // The widest result here is 12 characters, from the width 12 or from a 0x
                        // prefix with ten digits, so snprintf never truncates the expected text.
                        char expected[64];
                        std::snprintf(expected, sizeof expected, narrow.c_str(), value);
                        const std::u16string wide = Widen(narrow);
                        ASSERT_EQ(Format(wide.c_str(), value), expected) << narrow << " " << value;
                        ++checked;
                    }
    // The lists give 10 * 4 * 6 * 6 * 8 = 11520 combinations. The check fails if a list is cut
    // down so far that the loops hardly run.
    EXPECT_GT(checked, 10000);
}

TEST(Formatter, LengthModifiersTakeTheirOwnWidth) {
    // Each argument is read as the modifier says; a wrong width would shift the next ones.
    EXPECT_EQ(Format(u"%ld|%d", -5000000000L, 9), "-5000000000|9");
    // LLONG_MIN has no positive counterpart in its own type, so the formatter has to take its
    // magnitude as unsigned.
    EXPECT_EQ(Format(u"%lld|%d", LLONG_MIN, 9), "-9223372036854775808|9");
    EXPECT_EQ(Format(u"%llu", ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(Format(u"%lx", 0xFEDCBA9876543210UL), "fedcba9876543210");
    EXPECT_EQ(Format(u"%llX", 0x1ULL << 40), "10000000000");
    EXPECT_EQ(Format(u"%zu|%td|%jd", static_cast<size_t>(123), static_cast<ptrdiff_t>(-4),
                     static_cast<intmax_t>(5)),
              "123|-4|5");
    EXPECT_EQ(Format(u"%d %s %d", 1, u"two", 3), "1 two 3");
}

TEST(Formatter, StarWidthAndPrecision) {
    // Star arguments are taken in the order they appear, before the value: width, then precision,
    // then the number or text.
    EXPECT_EQ(Format(u"%*d|", 5, 42), "   42|");
    EXPECT_EQ(Format(u"%*d|", -5, 42), "42   |");  // negative width means left-justified
    EXPECT_EQ(Format(u"%.*d", 4, 42), "0042");
    EXPECT_EQ(Format(u"%.*d", -1, 42), "42");  // negative precision means none
    EXPECT_EQ(Format(u"%*.*f", 8, 2, 3.14159), "    3.14");
    EXPECT_EQ(Format(u"%.*s", 2, u"abcdef"), "ab");
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct DoubleCase {
    const char16_t* format;
    double value;
    const char* expected;
};

class DoubleConversion : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleConversion, FormatsLikeC) {
    const DoubleCase& c = GetParam();
    EXPECT_EQ(Format(c.format, c.value), c.expected);
}

// Exact ties round to the even digit, so 2.5 with %.0f gives 2 and 1.25 with %+.1f gives +1.2. The
// # flag keeps the point even when no decimals follow, and %F writes infinity in capitals.
INSTANTIATE_TEST_SUITE_P(
    Formatter, DoubleConversion,
    testing::Values(
        DoubleCase{u"%0.6f", 29.97002997002997, "29.970030"}, DoubleCase{u"%f", 25.0, "25.000000"},
        DoubleCase{u"%.3f", 2.0006, "2.001"}, DoubleCase{u"%.0f", 2.5, "2"},
        DoubleCase{u"%#.0f", 3.0, "3."}, DoubleCase{u"%10.2f", -3.14159, "     -3.14"},
        DoubleCase{u"%-10.2f|", 3.14159, "3.14      |"},
        DoubleCase{u"%010.2f", -3.14159, "-000003.14"}, DoubleCase{u"%+.1f", 1.25, "+1.2"},
        DoubleCase{u"% .1f", 1.5, " 1.5"}, DoubleCase{u"%lf", 0.5, "0.500000"},
        DoubleCase{u"%e", 12345.678, "1.234568e+04"}, DoubleCase{u"%E", 0.000123, "1.230000E-04"},
        DoubleCase{u"%g", 0.0001, "0.0001"}, DoubleCase{u"%G", 1e20, "1E+20"},
        DoubleCase{u"%a", 1.0, "0x1p+0"}, DoubleCase{u"%f", kInfinity, "inf"},
        DoubleCase{u"%F", -kInfinity, "-INF"}, DoubleCase{u"%f", std::nan(""), "nan"}));

TEST(Formatter, LongDouble) {
    // 1.125 is exact in binary, so it is a true tie and rounds to 1.12. The 4 after it shows that
    // the argument was consumed as a long double and not as a double.
    EXPECT_EQ(Format(u"%.2Lf|%d", 1.125L, 4), "1.12|4");
}

// Switches LC_NUMERIC to a locale whose decimal point is a comma, compiling one with localedef
// when none is installed; false when neither works.
bool UseCommaLocale(const std::string& scratch) {
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8"})
        if (std::setlocale(LC_NUMERIC, name) != nullptr) return true;
    if (std::system("command -v localedef >/dev/null 2>&1") != 0) return false;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + scratch + "/de_DE.UTF-8' >/dev/null 2>&1";
    // Only a failure to start the command counts here. Whether a usable locale came out of it is
    // decided by the setlocale call below, whatever exit status localedef gave.
    if (std::system(command.c_str()) == -1) return false;
    // LOCPATH makes glibc search the scratch directory. The variable stays set on return, so the
    // caller has to clear it.
    setenv("LOCPATH", scratch.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(Formatter, FloatingPointIgnoresTheProcessLocale) {
    char scratch[] = "/tmp/ktlog_locale_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const bool switched = UseCommaLocale(scratch);
    char native[32] = "";
    std::snprintf(native, sizeof native, "%0.6f", 29.97002997002997);
    const std::string text = Format(u"%0.6f|%.1e", 29.97002997002997, 1.5);
    // The locale, the variable and the directory are all put back before the skip or an assertion
    // can leave the test; otherwise later tests would run with a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(scratch);
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma is available";
    ASSERT_STREQ(native, "29,970030");  // the C library itself did switch
    EXPECT_EQ(text, "29.970030|1.5e+00");
}

TEST(Formatter, TextConversions) {
    EXPECT_EQ(Format(u"qv_%ls: %s", u"Vandryff", u"ready"), "qv_Vandryff: ready");
    EXPECT_EQ(Format(u"%ls", static_cast<const char16_t*>(nullptr)), "(null)");
    EXPECT_EQ(Format(u"%s", static_cast<const char16_t*>(nullptr)), "(null)");
    EXPECT_EQ(Format(u"%.3s", u"abcdef"), "abc");
    EXPECT_EQ(Format(u"%8s|", u"abc"), "     abc|");
    EXPECT_EQ(Format(u"%-8s|", u"abc"), "abc     |");
    // The precision cuts first and the width pads afterwards: "abc" becomes "ab", then three
    // spaces bring it to five.
    EXPECT_EQ(Format(u"%5.2s|", u"abc"), "   ab|");
    EXPECT_EQ(Format(u"%s", u"caf\u00e9 \u20ac \U0001F600"),
              "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // A precision never splits a surrogate pair.
    EXPECT_EQ(Format(u"%.2s|", u"a\U0001F600"), "a|");
    // The text is three units long, since the emoji takes two. Precision 3 therefore fits it
    // whole, while precision 2 would end inside the pair and drops it.
    EXPECT_EQ(Format(u"%.3s|", u"a\U0001F600"), "a\xF0\x9F\x98\x80|");
    // %hs is 8-bit UTF-8, the way wide printf reads it on the host's platform.
    EXPECT_EQ(Format(u"%hs|%d", "caf\xC3\xA9", 1), "caf\xC3\xA9|1");
    // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD instead of being passed on or
    // ending the text.
    EXPECT_EQ(Format(u"%hs", "bad\xFF"), "bad\xEF\xBF\xBD");
    EXPECT_EQ(Format(u"%hs", static_cast<const char*>(nullptr)), "(null)");
}

TEST(Formatter, PrecisionStopsReadingTheArgument) {
    // Not zero-terminated: a bounded %.3s must not look past the third unit.
    const char16_t units[3] = {u'x', u'y', u'z'};
    // The array has no terminator, so the length search has to stop at the precision. The check is
    // most telling under a memory checker, which reports a read of a fourth unit.
    EXPECT_EQ(Format(u"%.3s", units), "xyz");
    const char bytes[3] = {'x', 'y', 'z'};
    EXPECT_EQ(Format(u"%.3hs", bytes), "xyz");
    // Ending in a high surrogate: it cannot be completed without reading on, so it goes.
    const char16_t pair[2] = {u'a', char16_t(0xD83D)};
    EXPECT_EQ(Format(u"%.2s|", pair), "a|");
}

TEST(Formatter, PercentAndUnknownConversions) {
    EXPECT_EQ(Format(u"100%%"), "100%");
    EXPECT_EQ(Format(u"%d%%", 5), "5%");
    // Had the unknown conversion consumed an argument, the %d after it would not print 3.
    EXPECT_EQ(Format(u"%y|%d", 3), "%y|3");  // unknown: shown as written, takes no argument
    EXPECT_EQ(Format(u"%5k|%d", 3), "%5k|3");
    EXPECT_EQ(Format(u"%n|%d", 3), "%n|3");  // never writes through a pointer
    EXPECT_EQ(Format(u"end %"), "end %");
    // A format that ends in the middle of a conversion is copied as written, flags, width and
    // length modifier included.
    EXPECT_EQ(Format(u"end %-5l"), "end %-5l");
    EXPECT_EQ(Format(u"plain text \n"), "plain text \n");
}

TEST(Formatter, PointerConversion) {
    EXPECT_EQ(Format(u"%p", static_cast<void*>(nullptr)), "0x0");
    EXPECT_EQ(Format(u"%p", reinterpret_cast<void*>(static_cast<uintptr_t>(0xABC0))), "0xabc0");
}

TEST(Formatter, NullFormat) {
    EXPECT_EQ(ktlog::FormatUtf16Printf(nullptr), u"(null)");
    EXPECT_EQ(ktlog::CopyBounded(nullptr), u"(null)");
}

TEST(Formatter, LongArgumentIsBounded) {
    const std::u16string huge(1000000, u'a');
    const std::u16string text = ktlog::FormatUtf16Printf(u"<%s>", huge.c_str());
    // The opening bracket uses one unit of the cap and the letters fill the rest, so the closing
    // bracket is cut and the last unit is an 'a'.
    EXPECT_EQ(text.size(), ktlog::kMaxFormattedUnits);
    EXPECT_EQ(text.front(), u'<');
    EXPECT_EQ(text.back(), u'a');
}

TEST(Formatter, HugeWidthAndPrecisionAreBounded) {
    EXPECT_EQ(ktlog::FormatUtf16Printf(u"%2147483647d", 1).size(), ktlog::kMaxFormattedUnits);
    // Twenty digits overflow even a 64-bit integer, so the parser has to limit the width while it
    // reads the digits, not afterwards.
    EXPECT_EQ(ktlog::FormatUtf16Printf(u"%99999999999999999999d", 1).size(),
              ktlog::kMaxFormattedUnits);
    EXPECT_EQ(ktlog::FormatUtf16Printf(u"%.2147483647d", 1).size(), ktlog::kMaxFormattedUnits);
    // A negative star width means left-justified with its magnitude, but the magnitude of INT_MIN
    // does not fit in an int. It has to end as a huge width, not as a negative one.
    EXPECT_EQ(ktlog::FormatUtf16Printf(u"%*s", INT_MIN, u"x").size(), ktlog::kMaxFormattedUnits);
    EXPECT_EQ(ktlog::FormatUtf16Printf(u"%.999999f", 1.0).size(), ktlog::kMaxFormattedUnits);
    EXPECT_EQ(ktlog::FormatUtf16Printf(u"%999999c", 'x').size(), ktlog::kMaxFormattedUnits);
}

TEST(Formatter, CapNeverLeavesHalfAPair) {
    // The filler leaves one unit below the cap, so the high surrogate would fit and the low one
    // would not. The whole pair is dropped, which makes the result one unit shorter than the cap.
    std::u16string text(ktlog::kMaxFormattedUnits - 1, u'a');
    text += u"\U0001F600";
    const std::u16string out = ktlog::FormatUtf16Printf(u"%s", text.c_str());
    EXPECT_EQ(out.size(), ktlog::kMaxFormattedUnits - 1);
    EXPECT_EQ(ktlog::CopyBounded(text.c_str()).size(), ktlog::kMaxFormattedUnits - 1);
}

TEST(Formatter, LongFormatIsBounded) {
    // Contains no conversions at all, so it shows that the cap also holds for literal text copied
    // from the format.
    const std::u16string format(200000, u'z');
    EXPECT_EQ(ktlog::FormatUtf16Printf(format.c_str()).size(), ktlog::kMaxFormattedUnits);
}

}  // namespace
