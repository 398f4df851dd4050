// The XMP text that DumpXmpMetadata builds for the plug-in's "xmp" file metadata.
#include "xmp_packet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "KT_Log.h"
#include "kt_log_recording.h"

#ifndef VANDRY_TEST_TMP
#define VANDRY_TEST_TMP "/tmp"
#endif

namespace {

// The begin attribute holds EF BB BF, the UTF-8 form of U+FEFF. As an array, sizeof counts the
// terminating zero too, hence the - 1 where the trailer's length is needed.
constexpr char kPacketHeader[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
constexpr char kPacketTrailer[] = "<?xpacket end=\"w\"?>";

// Value-initialised first, so a field not set here is zero. The fixed flags value 3 is what the
// full-packet test expects in the Flags element.
XmpMetadata Record(int64_t timeValue, int32_t num, int32_t den, int32_t alpha) {
    XmpMetadata record{};
    record.flags = 3;
    record.timeValue = timeValue;
    record.timeBaseNum = num;
    record.timeBaseDen = den;
    record.alphaCode = alpha;
    return record;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(XmpPacket, FullPacketInMode1) {
    const std::string text = ktlog::BuildXmpPacket(Record(1234567890123LL, 1, 10000000, 1), 1);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(text.rfind(kPacketHeader, 0), 0u);
    // Stops before the subtraction below could wrap around on a text shorter than the trailer.
    ASSERT_GE(text.size(), sizeof kPacketTrailer);
    EXPECT_EQ(text.substr(text.size() - (sizeof kPacketTrailer - 1)), kPacketTrailer);
    EXPECT_TRUE(Contains(text, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\""));
    EXPECT_TRUE(
        Contains(text, "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"));
    EXPECT_TRUE(Contains(text, "<rdf:Description rdf:about=\"\""));
    EXPECT_TRUE(Contains(text, "xmlns:vandry=\"http://ns.vandry.example/xmp/1.0/\""));
    EXPECT_TRUE(Contains(text, "<vandry:TimeValue>1234567890123</vandry:TimeValue>"));
    EXPECT_TRUE(Contains(text, "<vandry:TimeBase>1/10000000</vandry:TimeBase>"));
    EXPECT_TRUE(Contains(text, "<vandry:AlphaCode>1</vandry:AlphaCode>"));
    EXPECT_TRUE(Contains(text, "<vandry:Flags>3</vandry:Flags>"));
}

// Only mode 1 adds the xpacket wrapper; 0, 2 and a negative mode all give the element alone. The
// 12 below is the length of "</x:xmpmeta>".
TEST(XmpPacket, OtherModesGiveTheBareElement) {
    const XmpMetadata record = Record(5, 1001, 30000, 3);
    for (int mode : {0, 2, -1}) {
        const std::string text = ktlog::BuildXmpPacket(record, mode);
        EXPECT_EQ(text.rfind("<x:xmpmeta ", 0), 0u) << mode;
        EXPECT_FALSE(Contains(text, "<?xpacket")) << mode;
        EXPECT_EQ(text.substr(text.size() - 12), "</x:xmpmeta>") << mode;
        EXPECT_TRUE(Contains(text, "<vandry:TimeBase>1001/30000</vandry:TimeBase>")) << mode;
    }
}

// The limits of both integer widths have to print in full, and a zero denominator is written out
// as text, -1/0, not divided.
TEST(XmpPacket, ExtremeValues) {
    const std::string text = ktlog::BuildXmpPacket(Record(INT64_MIN, -1, 0, INT32_MIN), 1);
    EXPECT_TRUE(Contains(text, "<vandry:TimeValue>-9223372036854775808</vandry:TimeValue>"));
    EXPECT_TRUE(Contains(text, "<vandry:TimeBase>-1/0</vandry:TimeBase>"));
    EXPECT_TRUE(Contains(text, "<vandry:AlphaCode>-2147483648</vandry:AlphaCode>"));
}

TEST(XmpPacket, DumpXmpMetadataReturnsThePacket) {
    KTRec_Reset();
    const XmpMetadata record = Record(42, 1, 10000000, 3);
    EXPECT_EQ(DumpXmpMetadata(&record, 1), ktlog::BuildXmpPacket(record, 1));
    // A null record gives an empty text, not a packet with zeros in it.
    EXPECT_EQ(DumpXmpMetadata(nullptr, 1), "");
    KTRec_Reset();
}

// Runs a command and hands back its standard output; the exit status goes to status.
std::string RunCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char chunk[4096];
    // Reads until fread returns 0. Appending by count keeps any zero bytes, and draining the pipe
    // before pclose lets the command finish its output.
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    // This is a wait status, not a plain exit code. Callers compare it with 0, which means a
    // normal exit with code 0.
    status = pclose(pipe);
    return output;
}

// Asks the shell to look the tool up. Its output is discarded and only the status counts.
bool HaveExiftool() {
    int status = 0;
    RunCommand("command -v exiftool >/dev/null 2>&1", status);
    return status == 0;
}

// The parameter is the mode handed to DumpXmpMetadata.
class XmpExiftool : public testing::TestWithParam<int> {};

TEST_P(XmpExiftool, ParsesThePacket) {
    if (!HaveExiftool()) GTEST_SKIP() << "exiftool is not on PATH";
    KTRec_Reset();
    const XmpMetadata record = Record(1234567890123LL, 1, 10000000, 1);
    const std::string text = DumpXmpMetadata(&record, GetParam());
    KTRec_Reset();
    // Process id and mode are both in the name, so parallel test processes and the two instances
    // do not share a file.
    const std::string path = std::string(VANDRY_TEST_TMP) + "/ktlog_xmp_" +
                             std::to_string(getpid()) + "_" + std::to_string(GetParam()) + ".xmp";
    {
        // The inner block closes the stream, which flushes the text to disk before exiftool opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    int status = 0;
    // -G1 puts the group in front of each key, as in "XMP-vandry:TimeValue". Standard error is
    // merged in so that the checks for "Warning" and "Error" see it.
    const std::string json = RunCommand("exiftool -j -G1 '" + path + "' 2>&1", status);
    // Removed ahead of the assertions, because a failed ASSERT returns at once and would leave the
    // file behind.
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << json;
    EXPECT_TRUE(Contains(json, "\"File:FileType\": \"XMP\"")) << json;
    EXPECT_TRUE(Contains(json, "\"XMP-vandry:TimeValue\": 1234567890123")) << json;
    EXPECT_TRUE(Contains(json, "\"XMP-vandry:AlphaCode\": 1")) << json;
    EXPECT_TRUE(Contains(json, "\"XMP-vandry:TimeBase\":")) << json;  // shown as its quotient
    EXPECT_FALSE(Contains(json, "Warning")) << json;
    EXPECT_FALSE(Contains(json, "Error")) << json;
}

// Mode 1 covers the wrapped packet and mode 0 the bare element; exiftool has to accept both.
INSTANTIATE_TEST_SUITE_P(XmpPacket, XmpExiftool, testing::Values(1, 0));

}  // namespace
