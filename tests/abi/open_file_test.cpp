// Creating files through the loaded plug-in: the failure paths with their set_error codes and
// log lines, the output path rules, and the file-level metadata as a reader sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/host_abi.h"
#include "support/media_probe.h"

using namespace vtest;

namespace {

constexpr uint32_t kErrContainerNotFound = 0x090000D4;
constexpr uint32_t kErrMuxerOpenFailed = 0x0300001F;

struct Event {
    int kind;
    std::string text;
    void* handle;
    uint32_t code;
};

std::vector<Event> TakeEvents() {
    std::vector<Event> events;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        events.push_back(
            {KTRec_EventKind(i), KTRec_EventText(i), KTRec_EventHandle(i), KTRec_EventCode(i)});
    }
    KTRec_Reset();
    return events;
}

std::vector<uint32_t> ErrorCodes(const std::vector<Event>& events, void* handle) {
    std::vector<uint32_t> codes;
    for (const Event& e : events) {
        if (e.kind == KTREC_SET_ERROR) {
            EXPECT_EQ(e.handle, handle);
            codes.push_back(e.code);
        }
    }
    return codes;
}

std::vector<std::string> LogLines(const std::vector<Event>& events) {
    std::vector<std::string> lines;
    for (const Event& e : events) {
        if (e.kind == KTREC_LOG_MESSAGE || e.kind == KTREC_LOG_FORMAT) lines.push_back(e.text);
    }
    return lines;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class OpenFileTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        row_ = plugin_.SingleStream(Fourcc("AMOV"));
        ASSERT_NE(row_.row, nullptr);
        KTRec_Reset();
    }
    void TearDown() override {
        KTRec_SetXmpOverride(0, nullptr);
        KTRec_Reset();
    }

    void* Create(const std::u16string* path, const MediaInfoBytes& info, int64_t param = 0) {
        return row_.create(path ? path->c_str() : nullptr, info.data(), param);
    }
    void Close(void* file) { row_.close(file, nullptr, nullptr); }

    PluginLibrary plugin_;
    SingleStreamRow row_;
    int errorRecord_ = 0;  // the host's error object; only its address matters
};

TEST_F(OpenFileTest, UnknownContainerReportsOnceAndCreatesNothing) {
    MediaInfoBytes info = PcmDescription(Fourcc("XXXX"));
    info.SetErrorHandle(&errorRecord_);
    const std::string path = TempPath("never.mov");
    const std::u16string path16 = U16(path);
    EXPECT_EQ(Create(&path16, info), nullptr);
    const auto events = TakeEvents();
    EXPECT_EQ(ErrorCodes(events, &errorRecord_), std::vector<uint32_t>{kErrContainerNotFound});
    EXPECT_EQ(LogLines(events),
              std::vector<std::string>{"qv_Vandry.dll: Creating media file[" + path + "]..."});
    EXPECT_FALSE(FileExists(path));
}

TEST_F(OpenFileTest, NullDescriptionReturnsNull) {
    const std::u16string path16 = U16(TempPath("null-info.mov"));
    EXPECT_EQ(row_.create(path16.c_str(), nullptr, 0), nullptr);
    EXPECT_TRUE(ErrorCodes(TakeEvents(), nullptr).empty());
}

// Each of these fails inside the open; only the generic code is reported, after the entry line
// and before the failure line.
TEST_F(OpenFileTest, OpenFailuresReportTheGenericCode) {
    const std::string dir = TempDir();
    struct Case {
        const char* name;
        bool nullPath;
        std::string path;
        bool withStream;
    } cases[] = {
        {"no stream at all (the header needs one)", false, dir + "/empty.mov", false},
        {"directory that does not exist", false, dir + "/missing/dir/out.mov", true},
        {"null path", true, "", true},
        {"unknown audio fourcc", false, dir + "/bad-audio.mov", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        if (!c.withStream) info.SetNoAudio(1);
        if (std::string(c.name).rfind("unknown audio", 0) == 0) info.SetAudioFourcc(Fourcc("XYZW"));
        info.SetErrorHandle(&errorRecord_);
        const std::u16string path16 = U16(c.path);
        EXPECT_EQ(Create(c.nullPath ? nullptr : &path16, info), nullptr);
        const auto events = TakeEvents();
        EXPECT_EQ(ErrorCodes(events, &errorRecord_), std::vector<uint32_t>{kErrMuxerOpenFailed});
        const auto lines = LogLines(events);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "qv_Vandry.dll: Creating media file[" +
                                std::string(c.nullPath ? "(null)" : c.path) + "]...");
        EXPECT_EQ(lines[1], "qv_Vandry.dll: Creating media file Faild \n");
        // The failure line comes after the code.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, KTREC_LOG_FORMAT);
    }
}

// Builds a path of exactly `bytes` UTF-8 bytes (terminator excluded) under the test's folder,
// nesting directories so that no component passes the file-name limit.
std::string PathOfBytes(size_t bytes, const std::string& tag) {
    std::string path = TempDir() + "/" + tag;
    ::mkdir(path.c_str(), 0755);
    while (path.size() + 1 + 200 + 16 < bytes) {
        path += "/" + std::string(200, 'd');
        ::mkdir(path.c_str(), 0755);
    }
    path += "/";
    // Two-byte characters make sure the limit counts bytes, not UTF-16 units.
    while (path.size() + 2 + 4 + 1 < bytes) path += "\xC3\xA9";
    while (path.size() + 4 < bytes) path += "x";
    path += ".mov";
    return path;
}

// The UTF-8 form of the path, terminator included, must fit 1024 bytes.
TEST_F(OpenFileTest, Utf8PathLimitIs1024BytesWithTerminator) {
    for (size_t withTerminator : {size_t{1024}, size_t{1025}}) {
        SCOPED_TRACE(withTerminator);
        const std::string path =
            PathOfBytes(withTerminator - 1, "n" + std::to_string(withTerminator));
        ASSERT_EQ(path.size() + 1, withTerminator);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        info.SetErrorHandle(&errorRecord_);
        const std::u16string path16 = U16(path);
        void* file = Create(&path16, info);
        const auto codes = ErrorCodes(TakeEvents(), &errorRecord_);
        if (withTerminator == 1024) {
            ASSERT_NE(file, nullptr);
            Close(file);
            EXPECT_TRUE(codes.empty());
            EXPECT_TRUE(ProbeFile(path, false).ok);
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(codes, std::vector<uint32_t>{kErrMuxerOpenFailed});
            EXPECT_FALSE(FileExists(path));
        }
    }
}

// Names that FFmpeg would read as protocols are written as local files of exactly that name.
TEST_F(OpenFileTest, ProtocolLookingNamesAreLocalFiles) {
    const std::string dir = TempDir();
    ASSERT_EQ(::mkdir((dir + "/http:").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/http:/host").c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    for (const char* name : {"clip:1.mov", "pipe:1", "http://host/x.mov", "file:named.mov"}) {
        SCOPED_TRACE(name);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        const std::u16string path16 = U16(name);
        void* file = Create(&path16, info);
        ASSERT_NE(file, nullptr);
        Close(file);
        EXPECT_TRUE(FileExists(dir + "/" + name));
        const ProbedFile probed = ProbeFile(dir + "/" + name, false);
        EXPECT_TRUE(probed.ok) << probed.error;
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(OpenFileTest, CloseWithNullHandleOnlyLogs) {
    Close(nullptr);
    EXPECT_EQ(LogLines(TakeEvents()),
              std::vector<std::string>{"qv_Vandry.dll: media file closed."});
}

TEST_F(OpenFileTest, CloseLogsTheMuxerLineThenTheCallbackLine) {
    const std::u16string path16 = U16(TempPath("close.mov"));
    void* file = Create(&path16, PcmDescription(Fourcc("AMOV")));
    ASSERT_NE(file, nullptr);
    KTRec_Reset();
    Close(file);
    EXPECT_EQ(LogLines(TakeEvents()),
              (std::vector<std::string>{"Pellin.dll: media file closed.",
                                        "qv_Vandry.dll: media file closed."}));
}

TEST_F(OpenFileTest, CreationTimeIsUtcInIsoForm) {
    const std::string path = TempPath("time.mov");
    const std::u16string path16 = U16(path);
    const std::time_t before = std::time(nullptr);
    void* file = Create(&path16, PcmDescription(Fourcc("AMOV")));
    const std::time_t after = std::time(nullptr);
    ASSERT_NE(file, nullptr);
    Close(file);

    const ProbedFile probed = ProbeFile(path, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_TRUE(probed.metadata.count("creation_time"));
    const std::string stamp = probed.metadata.at("creation_time");
    // The demuxer shows it with microseconds; the written value has whole seconds.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        stamp, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.0+)?Z)")))
        << stamp;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const std::time_t written = timegm(&tm);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

// The AIGC label needs a record with data and a non-zero length; with it the muxer writes
// metadata as mdta keys, which is how the label and the XMP text reach the file.
TEST_F(OpenFileTest, AigcLabelNeedsDataAndLength) {
    ByteBufferRecord label = ByteBufferRecord::OwningText("generated-by:test-model");
    ByteBufferRecord noLength(label.payload(), 0);
    ByteBufferRecord noData(nullptr, 5);
    // The label is read within its length and ends at a terminator inside it.
    ByteBufferRecord shorter(label.payload(), 12);
    ByteBufferRecord pastTerminator = ByteBufferRecord::Owning({'a', 'b', 'c', 0, 'd', 'e', 'f'});
    ByteBufferRecord negative(label.payload(), -4);
    struct Case {
        const char* name;
        const void* record;
        const char* written;  // the AIGC text a reader finds, null for none
    } cases[] = {
        {"label", label.data(), "generated-by:test-model"},
        {"length 0", noLength.data(), nullptr},
        {"null data", noData.data(), nullptr},
        {"no record", nullptr, nullptr},
        {"length shorter than the text", shorter.data(), "generated-by"},
        {"length past a terminator", pastTerminator.data(), "abc"},
        {"negative length", negative.data(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        info.SetAigcLabel(c.record);
        const std::string path = TempPath(std::string("aigc-") + c.name + ".mov");
        const std::u16string path16 = U16(path);
        void* file = Create(&path16, info);
        ASSERT_NE(file, nullptr);
        Close(file);
        const ProbedFile probed = ProbeFile(path, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        EXPECT_EQ(probed.metadata.count("AIGC"), c.written != nullptr ? 1u : 0u);
        if (c.written != nullptr) {
            EXPECT_EQ(probed.metadata.at("AIGC"), c.written);
        }
        // use_metadata_tags shows as a keys atom.
        EXPECT_EQ(FindAtom(path, "keys"), c.written != nullptr);
    }
}

// An audio stream without channels is refused at the create, with the generic code, and leaves
// no file.
TEST_F(OpenFileTest, AudioWithoutChannelsIsRefused) {
    struct Case {
        const char* name;
        uint32_t fourcc;
        int32_t channels;
    } cases[] = {{"PCM, 0 channels", Fourcc("PCMB"), 0},
                 {"PCM, -2 channels", Fourcc("PCMB"), -2},
                 {"AAC, 0 channels", Fourcc("AAC "), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        info.SetAudioFourcc(c.fourcc);
        info.SetAudioChannels(c.channels);
        info.SetErrorHandle(&errorRecord_);
        const std::string path = TempPath("no-channels.mov");
        const std::u16string path16 = U16(path);
        EXPECT_EQ(Create(&path16, info), nullptr);
        EXPECT_EQ(ErrorCodes(TakeEvents(), &errorRecord_),
                  std::vector<uint32_t>{kErrMuxerOpenFailed});
        EXPECT_FALSE(FileExists(path));
    }
}

// Bit 1 of the XMP flags asks for XMP; bit 2 has the plug-in fill in the time and alpha first.
TEST_F(OpenFileTest, XmpFollowsTheFlags) {
    struct Case {
        int32_t flags;
        bool serialised;
    } cases[] = {{3, true}, {1, true}, {2, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        info.SetXmpFlags(c.flags);
        info.SetXmpTimeValue(77);
        info.SetXmpTimeBase(5, 6);
        info.SetXmpAlphaCode(9);
        const std::string path = TempPath("xmp" + std::to_string(c.flags) + ".mov");
        const std::u16string path16 = U16(path);
        void* file = Create(&path16, info, 123456789);
        ASSERT_NE(file, nullptr);
        const auto events = TakeEvents();
        Close(file);
        int calls = 0;
        for (const Event& e : events) calls += e.kind == KTREC_DUMP_XMP;
        EXPECT_EQ(calls, c.serialised ? 1 : 0);
        // The MOV writer stores the text as an XMP_ atom of the movie's user data.
        EXPECT_EQ(FindAtom(path, "XMP_"), c.serialised);
    }
}

// What DumpXmpMetadata receives: the host's record, filled in when bit 2 is set. The host's own
// record is never changed.
TEST_F(OpenFileTest, XmpFillInReachesTheSerialiser) {
    struct Case {
        const char* name;
        uint32_t videoFourcc;
        int32_t alpha;
        int32_t flags;
        int64_t timeValue;
        int32_t num, den, alphaCode;
    } cases[] = {
        {"filled, no video", 0, 0, 3, 123456789, 1, 10000000, 3},
        {"filled, apch with alpha", Fourcc("apch"), 1, 3, 123456789, 1, 10000000, 3},
        {"filled, ap4h without alpha", Fourcc("ap4h"), 0, 3, 123456789, 1, 10000000, 3},
        {"filled, ap4h with alpha", Fourcc("ap4h"), 1, 3, 123456789, 1, 10000000, 1},
        {"filled, ap4x with alpha", Fourcc("ap4x"), 5, 3, 123456789, 1, 10000000, 1},
        {"as given", Fourcc("ap4h"), 1, 1, 77, 5, 6, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        // Only the video fields are set; noVideo stays 1 so no video stream is needed.
        info.SetVideoFourcc(c.videoFourcc);
        info.SetProresAlpha(c.alpha);
        info.SetXmpFlags(c.flags);
        info.SetXmpTimeValue(77);
        info.SetXmpTimeBase(5, 6);
        info.SetXmpAlphaCode(9);
        const std::vector<uint8_t> before = info.GetBytes(MediaInfoBytes::kXmp, 56);
        const std::u16string path16 = U16(TempPath("fill.mov"));
        void* file = Create(&path16, info, 123456789);
        ASSERT_NE(file, nullptr);
        Close(file);
        EXPECT_EQ(info.GetBytes(MediaInfoBytes::kXmp, 56), before);

        XmpMetadata seen{};
        int mode = 0;
        int found = 0;
        for (int i = 0; i < KTRec_EventCount(); ++i) {
            if (KTRec_EventKind(i) == KTREC_DUMP_XMP) found += KTRec_EventXmp(i, &seen, &mode);
        }
        KTRec_Reset();
        ASSERT_EQ(found, 1);
        EXPECT_EQ(mode, 1);
        EXPECT_EQ(seen.flags, c.flags);
        EXPECT_EQ(seen.timeValue, c.timeValue);
        EXPECT_EQ(seen.timeBaseNum, c.num);
        EXPECT_EQ(seen.timeBaseDen, c.den);
        EXPECT_EQ(seen.alphaCode, c.alphaCode);
    }
}

// The packet reaches the file as "xmp" metadata when the muxer writes metadata keys (with an
// AIGC label); an empty serialisation adds no entry.
TEST_F(OpenFileTest, XmpTextReachesTheFile) {
    ByteBufferRecord label = ByteBufferRecord::OwningText("label");
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty serialisation" : "packet");
        if (empty) KTRec_SetXmpOverride(1, "");
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        info.SetAigcLabel(label.data());
        const std::string path = TempPath(empty ? "xmp-empty.mov" : "xmp-packet.mov");
        const std::u16string path16 = U16(path);
        void* file = Create(&path16, info, 42);
        ASSERT_NE(file, nullptr);
        Close(file);
        KTRec_SetXmpOverride(0, nullptr);
        const ProbedFile probed = ProbeFile(path, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        if (empty) {
            EXPECT_EQ(probed.metadata.count("xmp"), 0u);
        } else {
            ASSERT_EQ(probed.metadata.count("xmp"), 1u);
            EXPECT_NE(probed.metadata.at("xmp").find("x:xmpmeta"), std::string::npos);
        }
    }
}

// The slots outlive a file: bytes set once reach every file created after them.
TEST_F(OpenFileTest, AudioExtraDataServesLaterFilesToo) {
    const uint8_t config[] = {0x12, 0x10};
    row_.setAudioExtraData(nullptr, config, 2, 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        paths.push_back(TempPath("slots" + std::to_string(i) + ".mov"));
        const std::u16string path16 = U16(paths.back());
        void* file = Create(&path16, PcmDescription(Fourcc("AMOV")));
        ASSERT_NE(file, nullptr);
        // A track without samples is not shown by the demuxer.
        std::vector<uint8_t> pcm(4 * 480);
        SampleBytes sample;
        sample.SetAudioPayload(pcm.data(), static_cast<int32_t>(pcm.size()));
        sample.SetTimes(0, 0, 100000);
        EXPECT_EQ(row_.writeAudio(file, sample.data(), nullptr, 0), 4 * 480);
        Close(file);
    }
    row_.setAudioExtraData(nullptr, nullptr, 0, 0);
    for (const std::string& path : paths) {
        const ProbedFile probed = ProbeFile(path, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.streams.size(), 1u);
        EXPECT_EQ(probed.streams[0].extradata, (std::vector<uint8_t>{0x12, 0x10}));
    }
}

}  // namespace
