// formats: the plug-in's tables as the host reads them, without a trace of the plug-in's log.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_helpers.h"

namespace {

// Runs the host's formats command and looks for the expected pieces of its listing, then checks
// that no plug-in log line is mixed in. The second test sends the log to a file with --log and
// finds those lines there instead.
TEST(Formats, ListsBothTablesAndTheEmptyEncoderList) {
    const e2e::Run run = e2e::RunHost("formats");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const char* expected[] = {
        "Single-stream file formats (GetFileFormats):",
        "'AMOV'  .mov   MOV   Apple Movie",
        "audio: 'PCMB' 'AAC ' 'WAAC'",
        "video: 'apco' 'apcs' 'apcn' 'apch' 'ap4h' 'ap4x'",
        "'CMP4'  .mp4   MP4   MPEG-4 Movie",
        "audio: 'AAC ' 'WAAC'\n",
        "video: 'C264' 'VT64' 'VS64' 'VTHW' 'VTYV'",
        "Multi-stream file formats (GetFileMultiStreamFormats):",
        "audio: 'AAC ' 'WAAC' 'PCMB'",
        "Encoders (GetEncoders): none",
    };
    // Each piece is searched for from the start of the output, so order is not checked. The
    // newline after 'WAAC' matters: it demands an audio list that ends there, which the longer
    // list with 'PCMB' cannot satisfy.
    for (const char* line : expected) EXPECT_NE(run.output.find(line), std::string::npos) << line;
    EXPECT_EQ(run.output.find("qv_Vandry.dll"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("qv_Vandryff"), std::string::npos) << run.output;
}

TEST(Formats, LogsWhereItIsTold) {
    const std::string log = vtest::TempPath("formats.log");
    const e2e::Run run = e2e::RunHost("--log " + vtest::ShellQuote(log) + " formats");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string text = vtest::RunCommand("cat " + vtest::ShellQuote(log));
    EXPECT_NE(text.find("qv_Vandry.dll: Return file formats..."), std::string::npos) << text;
    EXPECT_NE(text.find("qv_codecs.dll: return Encoders..."), std::string::npos) << text;
}

}  // namespace
