// The shape of the lines both KT_Log builds write.
#include "log_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct TerminationCase {
    std::string text;
    std::string expected;
};

class LineTermination : public testing::TestWithParam<TerminationCase> {};

// A newline is added only if the text does not already end in one: "a\n\n" keeps both, while
// "a\nb" gains one because its newline is not at the end.
TEST_P(LineTermination, EndsInExactlyOneNewline) {
    EXPECT_EQ(ktlog::TerminatedLine(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LogLine, LineTermination,
                         testing::Values(TerminationCase{"", "\n"}, TerminationCase{"a", "a\n"},
                                         TerminationCase{"a \n", "a \n"},
                                         TerminationCase{"a\n\n", "a\n\n"},
                                         TerminationCase{"a\r\n", "a\r\n"},
                                         TerminationCase{"a\nb", "a\nb\n"}));

struct SetErrorCase {
    uintptr_t handle;
    uint32_t code;
    const char* expected;
};

class SetErrorText : public testing::TestWithParam<SetErrorCase> {};

TEST_P(SetErrorText, NamesHandleAndCodeInHex) {
    const SetErrorCase& c = GetParam();
    // The integer is turned into a pointer only to be printed and is never dereferenced. The
    // result has no newline; that is left to TerminatedLine.
    EXPECT_EQ(ktlog::SetErrorLine(reinterpret_cast<const void*>(c.handle), c.code), c.expected);
}

// Zero still prints as 0x0, and the code always fills eight digits. The last case expects sixteen
// f digits, so it assumes 64-bit pointers.
INSTANTIATE_TEST_SUITE_P(
    LogLine, SetErrorText,
    testing::Values(SetErrorCase{0, 0x0300001F, "set_error: handle=0x0 code=0x0300001F"},
                    SetErrorCase{0, 0, "set_error: handle=0x0 code=0x00000000"},
                    SetErrorCase{0x7F00DEAD10, 0x090000D4,
                                 "set_error: handle=0x7f00dead10 code=0x090000D4"},
                    SetErrorCase{UINTPTR_MAX, UINT32_MAX,
                                 "set_error: handle=0xffffffffffffffff code=0xFFFFFFFF"}));

}  // namespace
