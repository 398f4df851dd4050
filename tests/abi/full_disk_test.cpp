// A volume that fills while a file is written, through the loaded plug-in: the write that finds
// no room and every later one answer 0, and the file left behind plays and holds every sample
// that was answered before. Needs a small tmpfs (root); skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

// Drives the plug-in's create, write and close calls on a volume too small for the stream, then
// probes and decodes what is left on it. A Scenario picks container, volume size, picture settings
// and audio kind; the fixture loads the plug-in and clears state around each run, and SmallVolume
// supplies the folder. The test body records accepted samples while it writes and compares those
// records with the packets read back. Order matters: extradata is set before create, the file is
// closed before it is probed, and the volume stays mounted until the last decode.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int kFps = 25;

// Packs the first character into the lowest byte by walking from index 3 down: "AMOV" gives
// 0x564F4D41. Reads exactly four characters, so shorter text must not be passed.
uint32_t FourccOf(const char* text) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(text[i]);
    return v;
}

enum class Audio { kPcm, kAac };

struct Scenario {
    const char* name;
    const char* container;    // "AMOV" or "CMP4"
    const char* volume;       // tmpfs size option
    const char* videoFourcc;  // "" for none
    VideoEncodeSettings video;
    Audio audio;
};

// Eight pictures are enough because the test cycles through them. ProRes codes each picture on its
// own, so the repeat can start again at any point.
VideoEncodeSettings Prores() {
    VideoEncodeSettings s;
    s.encoder = "prores_ks";
    s.width = 640;
    s.height = 360;
    s.pixFmt = AV_PIX_FMT_YUV422P10LE;
    s.frames = 8;
    s.globalHeader = false;
    s.options = {{"profile", "hq"}};
    return s;
}

// 25 pictures make one second at kFps. The test starts over from packet 0 at step 25, so a long
// run is this second repeated.
VideoEncodeSettings H264() {
    VideoEncodeSettings s;
    s.width = 160;
    s.height = 120;
    s.frames = 25;
    return s;
}

// A tmpfs of the given size under the test's folder, unmounted at scope end.
class SmallVolume {
  public:
    explicit SmallVolume(const std::string& size) : dir_(TempDir() + "/volume") {
        std::filesystem::create_directories(dir_);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        }
    }
    ~SmallVolume() {
        // MNT_DETACH lets the unmount go through even if a file on the volume is still open, as
        // happens when a failed ASSERT leaves the test before close.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_, why_;
    bool mounted_ = false;
};

// Looks through every event recorded since the last KTRec_Reset, so once the message is there the
// answer stays true for the rest of the run. The reset in SetUp keeps an earlier scenario's
// message from counting.
bool DiskFullLogged() {
    for (int i = 0; i < KTRec_EventCount(); ++i)
        if (std::strstr(KTRec_EventText(i), "the disk is full") != nullptr) return true;
    return false;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

class FullDiskTest : public testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_QUIET);
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        KTRec_Reset();
    }
    void TearDown() override {
        // The extradata setters take no file handle, so what they set is not tied to one file.
        // Nulls and zero sizes are passed here so that the next test does not start with this
        // one's parameter sets.
        const SingleStreamRow row = plugin_.SingleStream(Fourcc("AMOV"));
        row.setAudioExtraData(nullptr, nullptr, 0, 0);
        row.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
        KTRec_Reset();
    }
    PluginLibrary plugin_;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

TEST_P(FullDiskTest, FileKeepsEverySampleAnsweredBeforeTheFault) {
    const Scenario& c = GetParam();
    const bool withVideo = c.videoFourcc[0] != 0;
    EncodedVideo video;
    if (withVideo) {
        video = EncodeTestPictures(c.video);
        ASSERT_TRUE(video.ok) << video.error;
    }
    const int kAudioRate = 48000;
    EncodedAudio aac;
    if (c.audio == Audio::kAac) {
        aac = EncodeAacTone(kAudioRate, 2, 128000, 16);
        ASSERT_TRUE(aac.ok) << aac.error;
    }

    SmallVolume volume(c.volume);
    if (!volume.ok()) GTEST_SKIP() << volume.why();

    const SingleStreamRow row = plugin_.SingleStream(FourccOf(c.container));
    ASSERT_NE(row.row, nullptr);
    if (c.audio == Audio::kAac)
        row.setAudioExtraData(nullptr, aac.extradata.data(),
                              static_cast<int32_t>(aac.extradata.size()), 0);
    if (!video.sps.empty())
        row.setVideoExtraData(nullptr, video.sps.data(), static_cast<int32_t>(video.sps.size()),
                              video.pps.data(), static_cast<int32_t>(video.pps.size()));
    MediaInfoBytes info;
    info.SetFileFourcc(FourccOf(c.container));
    info.SetNoAudio(0);
    info.SetAudioFourcc(c.audio == Audio::kAac ? Fourcc("AAC ") : Fourcc("PCMB"));
    info.SetAudioSamplerate(kAudioRate);
    info.SetAudioChannels(2);
    info.SetAudioBitsPerSample(16);
    info.SetAudioBitrate(128000);
    if (withVideo) {
        info.SetNoVideo(0);
        info.SetVideoFourcc(FourccOf(c.videoFourcc));
        info.SetVideoWidth(c.video.width);
        info.SetVideoHeight(c.video.height);
        info.SetVideoFramerate(kFps);
        info.SetVideoBitrate(4000000);
    }
    const std::string path = volume.dir() + "/out" + (c.container[0] == 'A' ? ".mov" : ".mp4");
    void* file = row.create(U16(path).c_str(), info.data(), 0);
    ASSERT_NE(file, nullptr);

    // One picture and 1/25 s of audio per step, until a write answers 0, then a few more steps.
    std::vector<uint64_t> videoAnswered, audioAnswered;  // payload hashes of answered samples
    std::vector<uint8_t> pcmAnswered, pcmGiven;          // PCM bytes answered / given before
    // When the outer vector grows it moves the inner ones, so their heap buffers stay where they
    // are and pointers already handed to the plug-in remain valid.
    std::vector<std::vector<uint8_t>> keep;              // payloads stay alive to the close
    // faultStep is -1 until a write counts as the fault, then holds that step for good. extraSteps
    // counts the steps after it, so exactly five more are tried.
    int faultStep = -1, extraSteps = 0;
    // Four bytes per frame, two channels of 16 bits: 48000 / 25 * 4 = 7680 bytes a step. A 5 MiB
    // volume holds at most 682 such payloads, far below the loop's cap of 100000 steps.
    const int pcmBytes = kAudioRate / kFps * 4;
    for (int step = 0; step < 100000 && extraSteps < 5; ++step) {
        if (faultStep >= 0) ++extraSteps;
        // Multiplying before dividing in 64 bits keeps the times exact: each step is 400000 ticks,
        // so step 3 starts at 1200000.
        const int64_t pts = step * kTicksPerSecond / kFps;
        if (withVideo) {
            const EncodedVideoPacket& p =
                video.packets[static_cast<size_t>(step) % video.packets.size()];
            keep.push_back(p.data);
            SampleBytes s;
            s.SetVideoPayload(keep.back().data(), static_cast<int32_t>(keep.back().size()));
            s.SetTimes(pts, pts, kTicksPerSecond / kFps);
            s.SetKeyFrame(p.key ? 1 : 0);
            const int32_t result = row.writeVideo(file, s.data(), 0);
            // Checked before faultStep is updated, so the first 0 passes and any nonzero answer
            // after it fails.
            EXPECT_TRUE(faultStep < 0 || result == 0) << "step " << step;
            if (result == 0 && faultStep < 0) faultStep = step;
            if (result != 0)
                videoAnswered.push_back(Fnv1a64(keep.back().data(), keep.back().size()));
        }
        if (c.audio == Audio::kPcm) {
            // Odd bytes keep step * 7, which differs between neighbouring steps, and the loop
            // below overwrites even bytes with a position count. A lost, repeated or shifted
            // payload therefore shows in the final comparison.
            keep.emplace_back(static_cast<size_t>(pcmBytes), static_cast<uint8_t>(step * 7));
            for (size_t i = 0; i < keep.back().size(); i += 2)
                keep.back()[i] = static_cast<uint8_t>(i >> 3);
            SampleBytes s;
            s.SetAudioPayload(keep.back().data(), pcmBytes);
            s.SetTimes(pts, pts, kTicksPerSecond / kFps);
            // The queue of a ProRes file answers 0 for most samples, so what it took is told by
            // the log: a sample is taken unless the volume had filled before its call.
            const bool fullBefore = DiskFullLogged();
            const int32_t result = row.writeAudio(file, s.data(), nullptr, 0);
            if (!fullBefore)
                pcmGiven.insert(pcmGiven.end(), keep.back().begin(), keep.back().end());
            EXPECT_TRUE(faultStep < 0 || result == 0) << "step " << step;
            // With pictures present, a 0 from the PCM write is no sign of a fault, so only the
            // picture's answer can set faultStep.
            if (result == 0 && faultStep < 0 && !withVideo) faultStep = step;
            if (result != 0 && !withVideo)
                pcmAnswered.insert(pcmAnswered.end(), keep.back().begin(), keep.back().end());
        } else {
            const auto& p = aac.packets[static_cast<size_t>(step) % aac.packets.size()];
            keep.push_back(p);
            SampleBytes s;
            s.SetAudioPayload(keep.back().data(), static_cast<int32_t>(p.size()));
            // An AAC packet spans 1024 samples, about 21.3 ms against 40 ms for a picture, so
            // audio time falls behind picture time. Computing from step avoids adding up the
            // rounded duration of 213333 ticks: step 3 lands on 640000.
            const int64_t apts = step * 1024 * kTicksPerSecond / kAudioRate;
            s.SetTimes(apts, apts, 1024 * kTicksPerSecond / kAudioRate);
            const int32_t result = row.writeAudio(file, s.data(), nullptr, 0);
            EXPECT_TRUE(faultStep < 0 || result == 0) << "step " << step;
            if (result == 0 && faultStep < 0) faultStep = step;
            if (result != 0) audioAnswered.push_back(Fnv1a64(p.data(), p.size()));
        }
    }
    // Fails both when no fault came (-1) and when the very first step faulted (0), since the
    // checks below need at least one step answered in full.
    ASSERT_GE(faultStep, 1) << "the volume never filled";
    row.close(file, nullptr, nullptr);
    EXPECT_EQ(
        std::vector<std::string>{"out" + std::string(c.container[0] == 'A' ? ".mov" : ".mp4")},
        FilesIn(volume.dir()))
        << "only the output is left, no reserve";

    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    const auto size = std::filesystem::file_size(path);
    std::cout << c.name << ": volume " << c.volume << ", fault at step " << faultStep << ", file "
              << size << " bytes\n";
    // Audio is stream 0 when alone and is expected at index 1 behind the pictures.
    int audioIndex = 0;
    if (withVideo) {
        const ProbedStream* v = probed.FirstOfType("video");
        ASSERT_NE(v, nullptr);
        audioIndex = 1;
        std::vector<uint64_t> hashes;
        for (const ProbedPacket* p : probed.PacketsOf(v->index)) hashes.push_back(p->hash);
        // Changed framing changes the payload hashes, so for H.264 only the packet count is
        // compared here; the decode below covers the content.
        if (std::string(c.video.encoder) == "libx264") {
            EXPECT_EQ(hashes.size(), videoAnswered.size());  // the MP4 writer re-frames H.264
        } else {
            EXPECT_EQ(hashes, videoAnswered);
        }
        const DecodedStream decoded = DecodeAllFrames(path, v->index);
        EXPECT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.corruptFrames, 0);
        EXPECT_EQ(decoded.decodeErrors, 0);
        // Ties the count to the answers: each accepted picture must decode, and none beyond them
        // may appear.
        EXPECT_EQ(decoded.framesDecoded, static_cast<int>(videoAnswered.size()));
    }
    // PCM is joined into one run of bytes because the packets read back need not be cut where the
    // writes were; AAC packets keep their bounds and are compared hash by hash.
    std::vector<uint8_t> pcm;
    std::vector<uint64_t> aacHashes;
    for (const ProbedPacket* p : probed.PacketsOf(audioIndex)) {
        pcm.insert(pcm.end(), p->data.begin(), p->data.end());
        aacHashes.push_back(p->hash);
    }
    if (c.audio == Audio::kAac) {
        EXPECT_EQ(aacHashes, audioAnswered);
    } else if (!withVideo) {
        EXPECT_EQ(pcm, pcmAnswered);
    } else {
        // ProRes files queue their audio: all that was given before the fault is in the file.
        EXPECT_EQ(pcm, pcmGiven);
    }
    const DecodedStream audio = DecodeAllFrames(path, audioIndex);
    EXPECT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.decodeErrors, 0);
}

// The lambda turns each scenario's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FullDiskTest,
    testing::Values(Scenario{"PcmInMov5MiB", "AMOV", "5m", "", {}, Audio::kPcm},
                    Scenario{"ProresPcmInMov5MiB", "AMOV", "5m", "apch", Prores(), Audio::kPcm},
                    Scenario{"H264AacInMp4_1MiB", "CMP4", "1m", "VT64", H264(), Audio::kAac},
                    Scenario{"H264AacInMp4_64KiB", "CMP4", "64k", "VT64", H264(), Audio::kAac}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
