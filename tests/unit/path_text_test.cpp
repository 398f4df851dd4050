// The output path's two 8-bit forms: never written past their buffers.
#include "muxer/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PathText, AnsiOfANullPathIsEmptyAndLeavesTheBufferAlone) {
    std::vector<char> buffer(kAnsiPathBytes, 'q');
    const char* text = WideToAnsi(buffer.data(), nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_NE(text, buffer.data());
    EXPECT_EQ(buffer[0], 'q');
}

// A path whose 8-bit form passes the buffer is cut at a character boundary, and the bytes after
// the buffer stay as they were.
TEST(PathText, AnsiOfALongPathIsCutAtACharacterBoundary) {
    struct {
        const char* name;
        std::u16string path;
        size_t wantBytes;
    } cases[] = {
        {"fits", std::u16string(100, u'a'), 100},
        {"exactly the buffer less the terminator", std::u16string(kAnsiPathBytes - 1, u'a'),
         kAnsiPathBytes - 1},
        {"one byte too long", std::u16string(kAnsiPathBytes, u'a'), kAnsiPathBytes - 1},
        // 3 bytes a character: 8191 is not a multiple of 3, so the cut falls back to 8190.
        {"three-byte characters", std::u16string(3000, u'\u20AC'), 8190},
        // A surrogate pair is one 4-byte character: 8191 / 4 leaves 2047 whole ones.
        {"four-byte characters",
         [] {
             std::u16string s;
             for (int i = 0; i < 2100; ++i) s += u"\U0001F600";
             return s;
         }(),
         2047 * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> memory(kAnsiPathBytes + 16, 'g');
        const char* text = WideToAnsi(memory.data(), c.path.c_str());
        EXPECT_EQ(std::string(text).size(), c.wantBytes);
        for (size_t i = kAnsiPathBytes; i < memory.size(); ++i) ASSERT_EQ(memory[i], 'g') << i;
    }
}

TEST(PathText, Utf8NeedsRoomForTheTerminator) {
    char buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    EXPECT_FALSE(WideToUtf8(u"abcdefgh", buffer, 8));  // 9 bytes with the terminator
    EXPECT_EQ(buffer[0], 'z');                         // untouched
    EXPECT_TRUE(WideToUtf8(u"abcdefg", buffer, 8));
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_FALSE(WideToUtf8(u"\u00E9\u00E9\u00E9\u00E9", buffer, 8));  // 8 bytes + terminator
    EXPECT_FALSE(WideToUtf8(nullptr, buffer, 8));
}

TEST(PathText, PrefixLengthNeverCutsASequence) {
    const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
    EXPECT_EQ(Utf8PrefixLength(text.c_str(), 7, 7), 7u);
    EXPECT_EQ(Utf8PrefixLength(text.c_str(), 7, 6), 4u);
    EXPECT_EQ(Utf8PrefixLength(text.c_str(), 7, 5), 4u);
    EXPECT_EQ(Utf8PrefixLength(text.c_str(), 7, 3), 2u);
    EXPECT_EQ(Utf8PrefixLength(text.c_str(), 7, 0), 0u);
}

}  // namespace
