// The recording KT_Log that every test program links: what it records and how it reads back.
#include "kt_log_recording.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The recorded events are state shared by the whole process, so they are cleared on both sides of
// each test. Indexes then start at 0, and an override set with KTRec_SetXmpOverride does not reach
// the next test.
class Recording : public testing::Test {
  protected:
    void SetUp() override { KTRec_Reset(); }
    void TearDown() override { KTRec_Reset(); }
};

// Value-initialisation zeroes the fields that are not set, so a byte-by-byte comparison with the
// recorded copy has known contents on both sides.
XmpMetadata SampleRecord() {
    XmpMetadata record{};
    record.flags = 3;
    record.timeValue = 1234567890123LL;
    record.timeBaseNum = 1;
    record.timeBaseDen = 10000000;
    record.alphaCode = 1;
    record.reserved1[27] = 0xAB;  // the host's bytes are copied too
    return record;
}

TEST_F(Recording, StartsEmptyAfterReset) {
    LogMessage(u"something");
    KTRec_Reset();
    EXPECT_EQ(KTRec_EventCount(), 0);
    // Kind 0 stands for no event, so asking for index 0 of an empty list is allowed.
    EXPECT_EQ(KTRec_EventKind(0), 0);
}

TEST_F(Recording, EventsKeepTheirOrder) {
    const XmpMetadata record = SampleRecord();
    int handleTarget = 0;
    LogMessage(u"qv_Vandry: GetFileFormats");
    LogFormat(u"qv_%ls: stream %d at %0.6f fps \n", u"Vandryff", 2, 29.97002997002997);
    set_error(&handleTarget, 0x0300001F);
    const std::string xmp = DumpXmpMetadata(&record, 1);

    ASSERT_EQ(KTRec_EventCount(), 4);
    EXPECT_EQ(KTRec_EventKind(0), KTREC_LOG_MESSAGE);
    EXPECT_STREQ(KTRec_EventText(0), "qv_Vandry: GetFileFormats");
    // A plain message has no format of its own; its text is returned for both queries.
    EXPECT_STREQ(KTRec_EventFormat(0), "qv_Vandry: GetFileFormats");

    EXPECT_EQ(KTRec_EventKind(1), KTREC_LOG_FORMAT);
    // The recorded text is the formatted result as it stands, with its trailing newline. Line
    // termination is applied only when a line is written out.
    EXPECT_STREQ(KTRec_EventText(1), "qv_Vandryff: stream 2 at 29.970030 fps \n");
    EXPECT_STREQ(KTRec_EventFormat(1), "qv_%ls: stream %d at %0.6f fps \n");

    EXPECT_EQ(KTRec_EventKind(2), KTREC_SET_ERROR);
    EXPECT_EQ(KTRec_EventHandle(2), &handleTarget);
    EXPECT_EQ(KTRec_EventCode(2), 0x0300001Fu);
    // Fields that an event does not use read back as empty strings, not null; EXPECT_STREQ would
    // fail on a null pointer here.
    EXPECT_STREQ(KTRec_EventText(2), "");
    EXPECT_STREQ(KTRec_EventFormat(2), "");

    EXPECT_EQ(KTRec_EventKind(3), KTREC_DUMP_XMP);
    XmpMetadata copy{};
    // Starts at a value that was never passed to DumpXmpMetadata, so reading back 1 shows that the
    // call stored it.
    int mode = -1;
    ASSERT_EQ(KTRec_EventXmp(3, &copy, &mode), 1);
    EXPECT_EQ(std::memcmp(&copy, &record, sizeof copy), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_STREQ(KTRec_EventText(3), "");
    EXPECT_NE(xmp.find("<vandry:TimeValue>1234567890123</vandry:TimeValue>"), std::string::npos);
}

TEST_F(Recording, Utf8Text) {
    LogFormat(u"%s \u00e9 %c", u"\u6587\U0001F600", 0x20AC);
    EXPECT_STREQ(KTRec_EventText(0), "\xE6\x96\x87\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x82\xAC");
    EXPECT_STREQ(KTRec_EventFormat(0), "%s \xC3\xA9 %c");
}

TEST_F(Recording, NullArgumentsAreTolerated) {
    LogMessage(nullptr);
    LogFormat(nullptr);
    LogFormat(u"[%ls]", static_cast<const char16_t*>(nullptr));
    set_error(nullptr, 0x090000D4);
    EXPECT_EQ(DumpXmpMetadata(nullptr, 1), "");

    ASSERT_EQ(KTRec_EventCount(), 5);
    EXPECT_STREQ(KTRec_EventText(0), "(null)");
    // A null message differs in its two fields: the text becomes "(null)" while the format stays
    // empty.
    EXPECT_STREQ(KTRec_EventFormat(0), "");
    EXPECT_STREQ(KTRec_EventText(1), "(null)");
    EXPECT_STREQ(KTRec_EventText(2), "[(null)]");
    EXPECT_EQ(KTRec_EventHandle(3), nullptr);
    EXPECT_EQ(KTRec_EventCode(3), 0x090000D4u);
    EXPECT_EQ(KTRec_EventKind(4), KTREC_DUMP_XMP);
    XmpMetadata copy{};
    int mode = -1;
    EXPECT_EQ(KTRec_EventXmp(4, &copy, &mode), 0);  // no record to copy
    // When there is no record to copy, the call returns 0 and leaves the caller's mode as it was.
    EXPECT_EQ(mode, -1);
}

TEST_F(Recording, OutOfRangeAndWrongKind) {
    LogMessage(u"one");
    // With one event recorded only index 0 is valid, so these are one below, the first past the
    // end, and one far beyond.
    for (int index : {-1, 1, 1000}) {
        EXPECT_EQ(KTRec_EventKind(index), 0);
        EXPECT_STREQ(KTRec_EventText(index), "");
        EXPECT_STREQ(KTRec_EventFormat(index), "");
        EXPECT_EQ(KTRec_EventHandle(index), nullptr);
        EXPECT_EQ(KTRec_EventCode(index), 0u);
        EXPECT_EQ(KTRec_EventXmp(index, nullptr, nullptr), 0);
    }
    XmpMetadata copy{};
    int mode = 0;
    // The index is valid here but the event is a log message, so the queries for other kinds give
    // the same neutral results as a bad index.
    EXPECT_EQ(KTRec_EventXmp(0, &copy, &mode), 0);
    EXPECT_EQ(KTRec_EventCode(0), 0u);
    EXPECT_EQ(KTRec_EventHandle(0), nullptr);
}

TEST_F(Recording, PointersStayValidWhileEventsAccumulate) {
    LogMessage(u"short");
    const char* first = KTRec_EventText(0);
    const char* firstFormat = KTRec_EventFormat(0);
    // Enough events to force a growing container to reallocate. If the stored strings moved, the
    // pointers taken above would dangle, which matters most for short text held inside the string
    // object itself.
    for (int i = 0; i < 5000; ++i) LogFormat(u"line %d", i);
    EXPECT_STREQ(first, "short");
    EXPECT_STREQ(firstFormat, "short");
    EXPECT_EQ(first, KTRec_EventText(0));
    // Event 0 is "short", so the line numbered i sits at index i + 1.
    EXPECT_STREQ(KTRec_EventText(4999), "line 4998");
}

TEST_F(Recording, XmpOverride) {
    const XmpMetadata record = SampleRecord();
    // The first argument decides whether the override is active. Empty text with 1 is a real
    // override that returns "", while 0 switches it off whatever the text says.
    KTRec_SetXmpOverride(1, "");
    EXPECT_EQ(DumpXmpMetadata(&record, 1), "");
    KTRec_SetXmpOverride(1, "<custom/>");
    EXPECT_EQ(DumpXmpMetadata(&record, 1), "<custom/>");
    KTRec_SetXmpOverride(0, "ignored");
    EXPECT_NE(DumpXmpMetadata(&record, 1).find("<?xpacket begin="), std::string::npos);
    EXPECT_EQ(KTRec_EventCount(), 3);  // overridden calls are recorded all the same

    KTRec_SetXmpOverride(1, "<custom/>");
    KTRec_Reset();  // also clears the override
    EXPECT_NE(DumpXmpMetadata(&record, 1).find("<?xpacket begin="), std::string::npos);
}

TEST_F(Recording, FormatsLikeTheRealLibraryIncludingTheCap) {
    const std::u16string huge(300000, u'q');
    LogFormat(u"%s", huge.c_str());
    LogMessage(huge.c_str());
    EXPECT_EQ(std::strlen(KTRec_EventText(0)), 65536u);
    EXPECT_EQ(std::strlen(KTRec_EventText(1)), 65536u);
}

TEST_F(Recording, ConcurrentCallersLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                LogFormat(u"thread %d line %d", t, i);
                // After this call the thread has itself added 2 * (i + 1) events, so the index i
                // read next already exists. The reads run against other threads' writes on
                // purpose.
                set_error(nullptr, static_cast<uint32_t>(i));
                (void)KTRec_EventCount();
                (void)KTRec_EventText(i);
            }
        });
    for (std::thread& thread : threads) thread.join();
    // Each iteration records two events: 8 * 500 * 2 = 8000.
    ASSERT_EQ(KTRec_EventCount(), kThreads * kPerThread * 2);
    int logLines = 0;
    for (int i = 0; i < KTRec_EventCount(); ++i)
        if (KTRec_EventKind(i) == KTREC_LOG_FORMAT) {
            ++logLines;
            EXPECT_EQ(std::strncmp(KTRec_EventText(i), "thread ", 7), 0);
        }
    EXPECT_EQ(logLines, kThreads * kPerThread);
}

// Runs body with standard error sent to a file and returns what was written there.
template <typename Body>
std::string CaptureStderr(Body body) {
    char path[] = "/tmp/ktrec_stderr_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Flushing before the swap keeps earlier output out of the file, and flushing after body makes
    // sure its output is in the file before descriptor 2 is restored.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    return text.str();
}

TEST_F(Recording, EchoesToStandardErrorOnRequest) {
    setenv("KTREC_ECHO", "1", 1);
    const std::string echoed = CaptureStderr([] {
        LogMessage(u"plain");
        LogFormat(u"value %d \n", 5);
        set_error(nullptr, 0x0300001E);
    });
    unsetenv("KTREC_ECHO");
    // The echo shows finished lines: "plain" gains a newline, "value 5 \n" keeps its own, and the
    // set_error event is spelled out although its recorded text is empty.
    EXPECT_EQ(echoed, "plain\nvalue 5 \nset_error: handle=0x0 code=0x0300001E\n");

    const std::string silent = CaptureStderr([] { LogMessage(u"quiet"); });
    EXPECT_EQ(silent, "");
    // Echoing comes on top of recording: three events from the first capture and one from the
    // silent call.
    EXPECT_EQ(KTRec_EventCount(), 4);
}

}  // namespace
