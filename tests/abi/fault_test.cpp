// Faults as a host meets them through the loaded plug-in: handles it never had or has already
// closed, samples the muxer refuses, and outputs that stop taking bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int32_t kFrameBytes = 4800;  // 1/40 s of 16-bit stereo at 48 kHz

// Log lines (of either kind) that contain `part`.
int LinesContaining(const char* part) {
    int n = 0;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        const int kind = KTRec_EventKind(i);
        if ((kind == KTREC_LOG_MESSAGE || kind == KTREC_LOG_FORMAT) &&
            std::strstr(KTRec_EventText(i), part) != nullptr)
            ++n;
    }
    return n;
}

int LogLineCount() {
    int n = 0;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        const int kind = KTRec_EventKind(i);
        n += kind == KTREC_LOG_MESSAGE || kind == KTREC_LOG_FORMAT;
    }
    return n;
}

// Every audio byte of the file in order; the MOV reader joins PCM samples into chunks, so the
// bytes, not the packets, are what the host's samples become.
std::vector<uint8_t> AudioBytes(const std::string& path) {
    const ProbedFile probed = ProbeFile(path, true);
    EXPECT_TRUE(probed.ok) << probed.error;
    std::vector<uint8_t> bytes;
    for (const ProbedPacket& p : probed.packets)
        bytes.insert(bytes.end(), p.data.begin(), p.data.end());
    return bytes;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

constexpr const char* kForeignLine = "not an open file of this plug-in";

// One PCM sample of `bytes` (kFrameBytes unless told) at frame n (1/40 s each).
struct PcmSample {
    std::vector<uint8_t> payload;
    SampleBytes sample;
    explicit PcmSample(int64_t n, uint8_t fill = 0x11, int32_t bytes = kFrameBytes)
        : payload(static_cast<size_t>(bytes), fill) {
        sample.SetAudioPayload(payload.data(), bytes);
        sample.SetTimes(n * kTicksPerSecond / 40, n * kTicksPerSecond / 40, kTicksPerSecond / 40);
    }
};

class FaultTest : public testing::Test {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_QUIET);
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        row_ = plugin_.SingleStream(Fourcc("AMOV"));
        multi_ = plugin_.MultiStream(Fourcc("AMOV"));
        ASSERT_NE(row_.row, nullptr);
        ASSERT_NE(multi_.row, nullptr);
        KTRec_Reset();
    }
    void TearDown() override { KTRec_Reset(); }

    void* Create(const std::string& path, const MediaInfoBytes& info) {
        return row_.create(U16(path).c_str(), info.data(), 0);
    }
    int32_t WriteAudio(void* file, PcmSample& s) {
        return row_.writeAudio(file, s.sample.data(), nullptr, 0);
    }

    PluginLibrary plugin_;
    SingleStreamRow row_;
    MultiStreamRow multi_;
};

// A handle that is not a live file of this plug-in is never dereferenced (ASan would see it):
// the call answers its failure value and logs one line.
TEST_F(FaultTest, SingleStreamCallsRefuseClosedAndForeignHandles) {
    int foreign = 0;
    struct Case {
        const char* name;
        bool closedHandle;  // else the address of a plain int
        int call;           // 0 audio write, 1 video write, 2 close
    } cases[] = {
        {"write audio after close", true, 0},
        {"write video after close", true, 1},
        {"second close", true, 2},
        {"foreign pointer, audio", false, 0},
        {"foreign pointer, video", false, 1},
        {"foreign pointer, close", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* handle = &foreign;
        if (c.closedHandle) {
            handle = Create(TempPath("closed.mov"), PcmDescription(Fourcc("AMOV")));
            ASSERT_NE(handle, nullptr);
            row_.close(handle, nullptr, nullptr);
        }
        KTRec_Reset();
        PcmSample s(0);
        int32_t result = -1;
        if (c.call == 0) result = WriteAudio(handle, s);
        if (c.call == 1) result = row_.writeVideo(handle, s.sample.data(), 0);
        if (c.call == 2) row_.close(handle, nullptr, nullptr);
        if (c.call != 2) {
            EXPECT_EQ(result, 0);
        }
        EXPECT_EQ(LogLineCount(), 1);
        EXPECT_EQ(LinesContaining(kForeignLine), 1);
    }
    EXPECT_EQ(foreign, 0);
}

// A closed file's handle stays refused even while other files are open, and a file opened
// after the misuse works as usual.
TEST_F(FaultTest, MisuseLeavesOtherFilesWorking) {
    const std::string path = TempPath("other.mov");
    void* closed = Create(TempPath("first.mov"), PcmDescription(Fourcc("AMOV")));
    ASSERT_NE(closed, nullptr);
    row_.close(closed, nullptr, nullptr);
    void* open = Create(path, PcmDescription(Fourcc("AMOV")));
    ASSERT_NE(open, nullptr);
    PcmSample s(0);
    if (open != closed) {
        EXPECT_EQ(WriteAudio(closed, s), 0);
        row_.close(closed, nullptr, nullptr);
    }
    EXPECT_EQ(WriteAudio(open, s), kFrameBytes);
    row_.close(open, nullptr, nullptr);
    EXPECT_EQ(AudioBytes(path), s.payload);
}

TEST_F(FaultTest, MultiStreamCallsRefuseClosedAndForeignHandles) {
    int foreign = 0;
    MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
    for (bool closedHandle : {true, false}) {
        SCOPED_TRACE(closedHandle ? "closed" : "foreign");
        void* handle = &foreign;
        if (closedHandle) {
            handle = multi_.create();
            ASSERT_NE(handle, nullptr);
            multi_.close(handle);
        }
        const struct {
            const char* name;
            int lines;  // the callback's own line, if it writes one whatever the handle
        } calls[] = {{"add", 0}, {"init", 1}, {"write", 0}, {"extradata", 1}, {"close", 0}};
        for (const auto& call : calls) {
            SCOPED_TRACE(call.name);
            KTRec_Reset();
            PcmSample s(0);
            const std::string name = call.name;
            if (name == "add") {
                EXPECT_EQ(multi_.addStreamInfo(handle, kStreamAudio, 0, 0, 1, info.data()), 1);
            } else if (name == "init") {
                EXPECT_EQ(multi_.init(handle, Fourcc("AMOV"), U16(TempPath("m.mov")).c_str(), 0),
                          0);
            } else if (name == "write") {
                EXPECT_EQ(multi_.write(handle, 1, s.sample.data(), nullptr), 0);
            } else if (name == "extradata") {
                const uint8_t blob[8] = {4, 0, 0, 0, 1, 2, 3, 4};
                multi_.writeExtraData(handle, 1, blob, 8);
            } else {
                multi_.close(handle);
            }
            EXPECT_EQ(LinesContaining(kForeignLine), 1);
            EXPECT_EQ(LogLineCount(), 1 + call.lines);
        }
    }
    EXPECT_EQ(foreign, 0);
}

// A sample the muxer cannot take (PCM of less than one sample) costs only that sample: it
// answers 0, one line says why, and the samples around it reach the file.
TEST_F(FaultTest, RefusedSampleCostsOnlyItself) {
    const std::string path = TempPath("refused.mov");
    void* file = Create(path, PcmDescription(Fourcc("AMOV")));
    ASSERT_NE(file, nullptr);
    // Less than one sample of stereo 16-bit PCM is a packet the muxer refuses.
    const struct {
        int64_t frame;
        int32_t bytes;
        int32_t result;
    } writes[] = {{10, kFrameBytes, kFrameBytes},
                  {11, 1, 0},
                  {11, kFrameBytes, kFrameBytes},
                  {12, 3, 0},
                  {12, kFrameBytes, kFrameBytes}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.frame);
        PcmSample s(w.frame, static_cast<uint8_t>(w.frame), w.bytes);
        EXPECT_EQ(WriteAudio(file, s), w.result);
    }
    row_.close(file, nullptr, nullptr);
    EXPECT_EQ(LinesContaining("the muxer refused a sample"), 1);
    EXPECT_EQ(LinesContaining("failed"), 0);

    std::vector<uint8_t> expected;
    for (uint8_t fill : {10, 11, 12}) expected.insert(expected.end(), kFrameBytes, fill);
    EXPECT_EQ(AudioBytes(path), expected);
}

// Limits the size of the files this process writes, as a quota or a small volume would; writes
// past it fail with EFBIG (the signal that would end the process is ignored). Restored at scope
// end.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    void (*previous_)(int) = nullptr;
    bool ok_ = false;
};

// An output that stops taking bytes: the write whose bytes reach the limit (or a later one, as
// avio buffers) and every write after it answer 0, one line gives FFmpeg's text, and the close
// adds no second complaint.
TEST_F(FaultTest, OutputErrorStopsTheFileAndIsLoggedOnce) {
    const std::string path = TempPath("limited.mov");
    int firstZero = -1;
    {
        FileSizeLimit limit(256 * 1024);
        if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set here";
        void* file = Create(path, PcmDescription(Fourcc("AMOV")));
        ASSERT_NE(file, nullptr);
        for (int n = 0; n < 200; ++n) {
            PcmSample s(n);
            const int32_t result = WriteAudio(file, s);
            if (firstZero < 0 && result == 0) firstZero = n;
            EXPECT_EQ(result, firstZero < 0 ? kFrameBytes : 0) << "sample " << n;
        }
        row_.close(file, nullptr, nullptr);
    }
    // 256 KiB hold 54 samples of 4800 bytes; the buffer may hold back a few more.
    EXPECT_GE(firstZero, 40);
    EXPECT_LE(firstZero, 60);
    EXPECT_EQ(LinesContaining("writing the file failed (File too large)"), 1);
    EXPECT_EQ(LinesContaining("failed"), 1);
    EXPECT_EQ(LinesContaining("media file closed."), 2);
}

// Every sample fits but the index at the close does not: the close says it, once.
TEST_F(FaultTest, FailedTrailerIsLogged) {
    const std::string path = TempPath("trailer.mov");
    {
        // Room for the header and 20 samples, not for the moov after them.
        FileSizeLimit limit(20 * kFrameBytes + 300);
        if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set here";
        void* file = Create(path, PcmDescription(Fourcc("AMOV")));
        ASSERT_NE(file, nullptr);
        for (int n = 0; n < 20; ++n) {
            PcmSample s(n);
            EXPECT_EQ(WriteAudio(file, s), kFrameBytes);
        }
        KTRec_Reset();
        row_.close(file, nullptr, nullptr);
    }
    EXPECT_EQ(LinesContaining("(File too large); the file is incomplete."), 1);
    EXPECT_EQ(LinesContaining("failed"), 1);
    EXPECT_EQ(LinesContaining("media file closed."), 2);
}

// A create that fails after it opened the output (here the header finds no room) removes the
// file it made.
TEST_F(FaultTest, CreateFailingAfterTheOpenRemovesItsFile) {
    const std::string path = TempPath("no-header.mov");
    void* file = nullptr;
    {
        FileSizeLimit limit(16);
        if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set here";
        file = Create(path, PcmDescription(Fourcc("AMOV")));
    }
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) row_.close(file, nullptr, nullptr);
    EXPECT_TRUE(FilesIn(TempDir()).empty());
}

// The output's folder removed while the file is written: the bytes would go to a file no one
// can open, so the write that finds it gone and every later one answer 0, with one line.
TEST_F(FaultTest, RemovedFolderStopsTheFile) {
    const std::string dir = TempDir() + "/doomed";
    std::filesystem::create_directories(dir);
    void* file = Create(dir + "/out.mov", PcmDescription(Fourcc("AMOV")));
    ASSERT_NE(file, nullptr);
    for (int n = 0; n < 10; ++n) {
        PcmSample s(n);
        EXPECT_EQ(WriteAudio(file, s), kFrameBytes);
    }
    std::filesystem::remove_all(dir);
    int firstZero = -1;
    for (int n = 10; n < 400; ++n) {
        PcmSample s(n);
        const int32_t result = WriteAudio(file, s);
        if (firstZero < 0 && result == 0) firstZero = n;
        EXPECT_EQ(result, firstZero < 0 ? kFrameBytes : 0) << "sample " << n;
    }
    EXPECT_GE(firstZero, 10);
    row_.close(file, nullptr, nullptr);
    EXPECT_EQ(LinesContaining("writing the file failed (No such file or directory)"), 1);
    EXPECT_EQ(LinesContaining("failed"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A description the muxer refuses creates no file, and a file already at the path keeps every
// byte; nothing else is left in the folder either.
TEST_F(FaultTest, RefusedDescriptionLeavesThePathAsItWas) {
    struct Case {
        const char* name;
        const char* container;
        bool prores;  // else PCM alone
        bool noStream;
    } cases[] = {
        {"ProRes in MP4", "CMP4", true, false},
        {"PCM in MP4", "CMP4", false, false},
        {"no stream", "AMOV", false, true},
    };
    const std::vector<uint8_t> earlier = {'k', 'e', 'e', 'p', ' ', 'm', 'e', 0, 1, 2};
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over an existing file" : ""));
            const std::string dir = TempDir() + "/refused";
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
            const std::string path = dir + "/out.mp4";
            if (existing) {
                std::FILE* f = std::fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                std::fwrite(earlier.data(), 1, earlier.size(), f);
                std::fclose(f);
            }
            MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
            info.SetFileFourcc(c.container[0] == 'C' ? Fourcc("CMP4") : Fourcc("AMOV"));
            if (c.prores) {
                info.SetNoAudio(1);
                info.SetNoVideo(0);
                info.SetVideoFourcc(Fourcc("apch"));
                info.SetVideoWidth(64);
                info.SetVideoHeight(48);
                info.SetVideoFramerate(25);
            }
            if (c.noStream) info.SetNoAudio(1);
            const SingleStreamRow row = plugin_.SingleStream(info.FileFourcc());
            EXPECT_EQ(row.create(U16(path).c_str(), info.data(), 0), nullptr);
            if (existing) {
                std::FILE* f = std::fopen(path.c_str(), "rb");
                ASSERT_NE(f, nullptr);
                std::vector<uint8_t> now(64);
                now.resize(std::fread(now.data(), 1, now.size(), f));
                std::fclose(f);
                EXPECT_EQ(now, earlier);
                EXPECT_EQ(std::vector<std::string>{"out.mp4"}, FilesIn(dir));
            } else {
                EXPECT_TRUE(FilesIn(dir).empty());
            }
        }
    }
}

}  // namespace
