// The demo needs no input: it must write every file through the plug-in, and every file must
// decode cleanly with the ffmpeg tool, with a PNG still beside it. The demo runs once and every
// file is checked from that run (ctest runs each test in a process of its own).
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_helpers.h"

namespace {

struct DemoCase {
    const char* file;
    const char* still;
    const char* handedOver;  // what the demo says it gave the plug-in
    // ffprobe's "index,codec_name,profile,codec_type,pix_fmt" and
    // "index,codec_name,profile,codec_type,sample_fmt".
    const char* video;
    const char* audio;
};

const DemoCase kCases[] = {
    {"prores_422hq_pcm24.mov", "prores_422hq_pcm24.png",
     "(25 video samples, 25 audio samples handed over)", "0,prores,HQ,video,yuv422p10le",
     "1,pcm_s24le,unknown,audio,s32"},
    {"prores_4444_alpha.mov", "prores_4444_alpha.png",
     "(25 video samples, 25 audio samples handed over)", "0,prores,4444,video,yuva444p12le",
     "1,pcm_f32be,unknown,audio,flt"},
    // 47 AAC frames, four to a sample but the last, shorter one alone.
    {"h264_aac_multistream.mp4", "h264_aac_multistream.png",
     "(25 video samples, 13 audio samples handed over)", "0,h264,High,video,yuv420p",
     "1,aac,LC,audio,fltp"},
    {"dnxhr_hq_pcm16.mov", "dnxhr_hq_pcm16.png", "(25 video samples, 25 audio samples handed over)",
     "0,dnxhd,DNXHR HQ,video,yuv422p", "1,pcm_s16be,unknown,audio,s16"},
};

TEST(Demo, WritesEveryFileThroughThePluginAndEveryFileDecodes) {
    const std::string out = vtest::TempDir() + "/demo-out";
    const e2e::Run run = e2e::RunHost("demo --seconds 1 --out " + vtest::ShellQuote(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("All 4 files written and decoded without error."), std::string::npos)
        << run.output;
    // The plug-in's log goes to a file in the output folder, not to the terminal.
    EXPECT_EQ(run.output.find("qv_Vandry.dll"), std::string::npos) << run.output;
    EXPECT_GT(e2e::FileSize(out + "/vandry-host.log"), 0);

    for (const DemoCase& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string path = out + "/" + c.file;
        ASSERT_TRUE(e2e::Exists(path));
        EXPECT_NE(run.output.find(path + " " + c.handedOver), std::string::npos) << run.output;
        EXPECT_EQ(e2e::DecodeProblems(path), "");

        const std::vector<std::string> video = e2e::ProbeRows(
            path, "stream=index,codec_type,codec_name,profile,pix_fmt", "-select_streams v");
        const std::vector<std::string> audio = e2e::ProbeRows(
            path, "stream=index,codec_type,codec_name,profile,sample_fmt", "-select_streams a");
        ASSERT_EQ(video.size(), 1u);
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(video[0], c.video);
        EXPECT_EQ(audio[0], c.audio);
        // One second at 25 frames per second, every picture there to be shown.
        EXPECT_EQ(e2e::ProbeRows(path, "stream=nb_read_frames", "-select_streams v -count_frames"),
                  std::vector<std::string>{"25"});
        EXPECT_EQ(e2e::ProbeRows(path, "stream=color_primaries,color_transfer,color_space",
                                 "-select_streams v"),
                  std::vector<std::string>{"bt709,bt709,bt709"});

        const std::string still = out + "/" + c.still;
        EXPECT_GT(e2e::FileSize(still), 1000);
        EXPECT_EQ(e2e::ProbeRows(still, "stream=codec_name,width,height"),
                  std::vector<std::string>{"png,640,360"});
    }
}

// 256x120 is the smallest size --size takes, and every encoder opens at it. The report counts
// the packets it read back in words of their own.
TEST(Demo, RunsAtTheSmallestSizeItAccepts) {
    const std::string out = vtest::TempDir() + "/demo-out";
    const e2e::Run run =
        e2e::RunHost("demo --seconds 0.2 --size 256x120 --out " + vtest::ShellQuote(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("All 4 files written and decoded without error."), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("5 packets read back, 5 frames decoded, no errors"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(
        e2e::ProbeRows(out + "/dnxhr_hq_pcm16.mov", "stream=width,height", "-select_streams v"),
        std::vector<std::string>{"256,120"});
}

TEST(Demo, RefusesAnOutputFolderThatIsAFile) {
    const std::string file = vtest::TempPath("not-a-folder");
    ASSERT_EQ(vtest::RunCommand("echo x > " + vtest::ShellQuote(file)), "");
    const e2e::Run run = e2e::RunHost("demo --seconds 1 --out " + vtest::ShellQuote(file));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.output.find("vandry-host: error:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("not a folder"), std::string::npos) << run.output;
}

}  // namespace
