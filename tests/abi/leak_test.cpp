// Many files, and every way a create can fail, through the loaded plug-in. Under the ASan build
// (detect_leaks=1) LeakSanitizer checks at exit that none of it left memory behind; here each
// file must still come out right and each failed create must leave nothing on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

// Runs the loaded plug-in through many complete write cycles and through a table of creates that
// must fail, then counts what is left in the temporary folder. The fixture loads the library and
// fetches the single-stream and multi-stream rows before each test. Both tests start from a PCM
// audio description, which the failing cases may edit before the call. A handle goes back to the
// close callback of the row that made it.
constexpr int64_t kTicksPerSecond = 10000000;

class LeakTest : public testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the rows are not used when the
    // library did not load.
    void SetUp() override {
        av_log_set_level(AV_LOG_QUIET);
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        row_ = plugin_.SingleStream(Fourcc("AMOV"));
        multi_ = plugin_.MultiStream(Fourcc("AMOV"));
    }
    // The callbacks in both rows belong to this library, so it is held for as long as they may be
    // called.
    PluginLibrary plugin_;
    SingleStreamRow row_;
    MultiStreamRow multi_;
};

// 1,000 create/write/close cycles, every tenth through the multi-stream callbacks.
TEST_F(LeakTest, ThousandCycles) {
    std::vector<uint8_t> payload(1920, 0x21);
    // All cycles write to this one path, so the probe after the loop sees the file of cycle 999
    // alone.
    const std::string path = TempPath("cycle.mov");
    const MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
    for (int cycle = 0; cycle < 1000; ++cycle) {
        void* multi = nullptr;
        void* file = nullptr;
        // Cycles 9, 19 and so on up to 999 take this branch, 100 in all. The last cycle is one of
        // them, so the file probed at the end came from the multi-stream callbacks.
        if (cycle % 10 == 9) {
            multi = multi_.create();
            // The fifth argument is the output index; the write below must name the same 1 to
            // reach this entry.
            multi_.addStreamInfo(multi, kStreamAudio, 0, 0, 1, info.data());
            ASSERT_EQ(multi_.init(multi, Fourcc("AMOV"), U16(path).c_str(), 0), 1);
        } else {
            file = row_.create(U16(path).c_str(), info.data(), 0);
            ASSERT_NE(file, nullptr) << "cycle " << cycle;
        }
        for (int n = 0; n < 5; ++n) {
            SampleBytes s;
            s.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            // One sample lasts 10000000 / 100 = 100000 ticks, so the five start at 0, 100000,
            // 200000, 300000 and 400000.
            s.SetTimes(n * kTicksPerSecond / 100, n * kTicksPerSecond / 100, kTicksPerSecond / 100);
            const int32_t written = multi != nullptr ? multi_.write(multi, 1, s.data(), nullptr)
                                                     : row_.writeAudio(file, s.data(), nullptr, 0);
            ASSERT_EQ(written, 1920) << "cycle " << cycle;
        }
        if (multi != nullptr) {
            multi_.close(multi);
        } else {
            row_.close(file, nullptr, nullptr);
        }
    }
    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    size_t bytes = 0;
    // Bytes are summed because the number of packets depends on how the demuxer groups PCM: five
    // writes of 1920 bytes give 9600 however they are split.
    for (const ProbedPacket& p : probed.packets) bytes += p.data.size();
    EXPECT_EQ(bytes, 5u * 1920u);
    // Only the output is left: every reserve went with its file.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TempDir())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// Every way a create fails: null, nothing on disk, and (under LSan) nothing left in memory.
TEST_F(LeakTest, EveryFailingCreatePath) {
    const std::string dir = TempDir();
    const std::string longPath = dir + "/" + std::string(1100, 'x') + ".mov";
    ByteBufferRecord badRetained(nullptr, -5);  // a length no block can have
    // The edit is a plain function pointer, so a case's lambda cannot capture. The two flags
    // replace a valid pointer by null at the call and default to off.
    struct Case {
        const char* name;
        uint32_t container;
        void (*edit)(MediaInfoBytes&);
        std::string path;
        bool nullInfo = false;
        bool nullPath = false;
    };
    const std::vector<Case> cases = {
        {"unknown container", Fourcc("XXXX"), [](MediaInfoBytes&) {}, dir + "/a.mov"},
        {"null description", Fourcc("AMOV"), [](MediaInfoBytes&) {}, dir + "/b.mov", true},
        {"null path", Fourcc("AMOV"), [](MediaInfoBytes&) {}, "", false, true},
        {"path too long", Fourcc("AMOV"), [](MediaInfoBytes&) {}, longPath},
        {"missing folder", Fourcc("AMOV"), [](MediaInfoBytes&) {}, dir + "/none/c.mov"},
        {"no stream", Fourcc("AMOV"), [](MediaInfoBytes& i) { i.SetNoAudio(1); }, dir + "/d.mov"},
        {"PCM in MP4", Fourcc("CMP4"), [](MediaInfoBytes&) {}, dir + "/e.mp4"},
        {"ProRes in MP4", Fourcc("CMP4"),
         [](MediaInfoBytes& i) {
             i.SetNoAudio(1);
             i.SetNoVideo(0);
             i.SetVideoFourcc(Fourcc("apch"));
             i.SetVideoWidth(64);
             i.SetVideoHeight(48);
             i.SetVideoFramerate(25);
         },
         dir + "/f.mp4"},
        {"unknown video fourcc", Fourcc("AMOV"),
         [](MediaInfoBytes& i) {
             i.SetNoVideo(0);
             i.SetVideoFourcc(Fourcc("QQQQ"));
         },
         dir + "/g.mov"},
        {"unknown audio fourcc", Fourcc("AMOV"),
         [](MediaInfoBytes& i) { i.SetAudioFourcc(Fourcc("QQQQ")); }, dir + "/h.mov"},
        {"no channels", Fourcc("AMOV"), [](MediaInfoBytes& i) { i.SetAudioChannels(0); },
         dir + "/i.mov"},
        {"H.264 without a picture size", Fourcc("CMP4"),
         [](MediaInfoBytes& i) {
             i.SetNoVideo(0);
             i.SetVideoFourcc(Fourcc("VT64"));
             i.SetVideoFramerate(25);
         },
         dir + "/j.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaInfoBytes info = PcmDescription(c.container);
        c.edit(info);
        // Kept in a variable so that the pointer from c_str() stays valid during the create.
        const std::u16string path = U16(c.path);
        void* file =
            row_.create(c.nullPath ? nullptr : path.c_str(), c.nullInfo ? nullptr : info.data(), 0);
        EXPECT_EQ(file, nullptr);
        // A create that unexpectedly succeeds is still closed, so its open file does not disturb
        // the cases after it.
        if (file != nullptr) row_.close(file, nullptr, nullptr);
    }
    {
        SCOPED_TRACE("retained buffer with a negative length");
        MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        info.SetRetainedBuffer(badRetained.data());
        EXPECT_EQ(row_.create(U16(dir + "/k.mov").c_str(), info.data(), 0), nullptr);
    }
    // The multi-stream init fails for an unknown container and for no streams.
    for (bool withStream : {true, false}) {
        SCOPED_TRACE(withStream ? "multi-stream, unknown container" : "multi-stream, no stream");
        void* multi = multi_.create();
        const MediaInfoBytes info = PcmDescription(Fourcc("AMOV"));
        if (withStream) multi_.addStreamInfo(multi, kStreamAudio, 0, 0, 1, info.data());
        EXPECT_EQ(multi_.init(multi, withStream ? Fourcc("XXXX") : Fourcc("AMOV"),
                              U16(dir + "/m.mov").c_str(), 0),
                  0);
        // The handle exists since create, whatever init returned, so it has to be closed here too.
        multi_.close(multi);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    // The message is built only when the expectation fails, that is when the list has an element,
    // so front() is never called on an empty list.
    EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
}

}  // namespace
