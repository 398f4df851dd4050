// Eight host threads, each writing files of its own through the loaded plug-in while they all
// fill the shared extradata store. Every file must come out whole; under ThreadSanitizer (the
// build-tsan run of scripts/test.sh) nothing may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

// Eight threads times three files make 24 files, and forty AAC frames of 1024 samples at 48 kHz
// give each about 0.85 s of sound.
constexpr int kThreads = 8;
constexpr int kFilesPerThread = 3;
constexpr int kSamplesPerFile = 40;
constexpr int64_t kTicksPerSecond = 10000000;

// The plug-in, the two rows and the encoded tone are set up once on the main thread and then
// shared by the workers, which record problems in an atomic counter. The files are read back after
// the join, so the assertions that can end the test run on the main thread alone.
TEST(Threads, EightThreadsWriteTheirOwnFiles) {
    av_log_set_level(AV_LOG_QUIET);
    PluginLibrary plugin;
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    const SingleStreamRow mov = plugin.SingleStream(Fourcc("AMOV"));
    const MultiStreamRow multi = plugin.MultiStream(Fourcc("CMP4"));
    ASSERT_NE(mov.row, nullptr);
    ASSERT_NE(multi.row, nullptr);
    const EncodedAudio aac = EncodeAacTone(48000, 2, 128000, 16);
    ASSERT_TRUE(aac.ok) << aac.error;

    // Sized before any thread starts, so the workers fill separate elements without a lock and the
    // vector does not reallocate under them. Thread 2 with file 1 writes element 2 * 3 + 1 = 7.
    std::vector<std::string> paths(kThreads * kFilesPerThread);
    std::atomic<int> failures{0};
    auto work = [&](int thread) {
        for (int f = 0; f < kFilesPerThread; ++f) {
            // Every thread stores the same configuration, so whichever store a create sees, its
            // file is right; the store itself must never tear.
            mov.setAudioExtraData(nullptr, aac.extradata.data(),
                                  static_cast<int32_t>(aac.extradata.size()), 0);
            // One stream is expected in each finished file, the audio, so these sets serve only to
            // load the video side of the store.
            const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E}, pps[] = {0x68, 0xCE, 0x3C, 0x80};
            mov.setVideoExtraData(nullptr, sps, 4, pps, 4);
            const std::string path = TempPath("t" + std::to_string(thread) + "_" +
                                              std::to_string(f) + (f == 1 ? ".mp4" : ".mov"));
            paths[static_cast<size_t>(thread * kFilesPerThread + f)] = path;
            MediaInfoBytes info;
            info.SetFileFourcc(f == 1 ? Fourcc("CMP4") : Fourcc("AMOV"));
            info.SetNoAudio(0);
            info.SetAudioFourcc(Fourcc("AAC "));
            info.SetAudioSamplerate(48000);
            info.SetAudioChannels(2);
            info.SetAudioBitrate(128000);
            // A private copy for each file keeps two threads from handing the plug-in the same
            // payload buffer at once.
            std::vector<std::vector<uint8_t>> payloads(aac.packets);
            // Each thread's middle file goes through the multi-stream calls and the other two
            // through the single-stream row, so both interfaces run side by side.
            if (f == 1) {
                // The multi-stream callbacks, with their own handle registry.
                void* handle = multi.create();
                multi.addStreamInfo(handle, kStreamAudio, 0, 0, 1, info.data());
                multi.writeExtraData(handle, 1, AudioBlob(aac.extradata).data(),
                                     static_cast<int32_t>(aac.extradata.size() + 4));
                // A refused init is counted, but the writes and the close still follow, so one bad
                // file can add many failures.
                if (multi.init(handle, Fourcc("CMP4"), U16(path).c_str(), 0) != 1) ++failures;
                for (int n = 0; n < kSamplesPerFile; ++n) {
                    auto& p = payloads[static_cast<size_t>(n) % payloads.size()];
                    SampleBytes s;
                    s.SetAudioPayload(p.data(), static_cast<int32_t>(p.size()));
                    // Worked out from n each time, so rounding down does not add up: frame 1
                    // starts at 213333 ticks and frame 3 at exactly 640000.
                    const int64_t t = n * 1024 * kTicksPerSecond / 48000;
                    s.SetTimes(t, t, 1024 * kTicksPerSecond / 48000);
                    if (multi.write(handle, 1, s.data(), nullptr) != static_cast<int32_t>(p.size()))
                        ++failures;
                }
                multi.close(handle);
                continue;
            }
            void* file = mov.create(U16(path).c_str(), info.data(), 0);
            if (file == nullptr) {
                ++failures;
                continue;
            }
            for (int n = 0; n < kSamplesPerFile; ++n) {
                auto& p = payloads[static_cast<size_t>(n) % payloads.size()];
                SampleBytes s;
                s.SetAudioPayload(p.data(), static_cast<int32_t>(p.size()));
                const int64_t t = n * 1024 * kTicksPerSecond / 48000;
                s.SetTimes(t, t, 1024 * kTicksPerSecond / 48000);
                // A write that succeeds returns the payload's size in bytes; anything else counts
                // as a failure.
                if (mov.writeAudio(file, s.data(), nullptr, 0) != static_cast<int32_t>(p.size()))
                    ++failures;
            }
            mov.close(file, nullptr, nullptr);
            // A second close from another thread's point of view: refused, never a crash.
            mov.close(file, nullptr, nullptr);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const ProbedFile probed = ProbeFile(path, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.streams.size(), 1u);
        EXPECT_EQ(probed.streams[0].extradata, aac.extradata);
        EXPECT_EQ(probed.packets.size(), static_cast<size_t>(kSamplesPerFile));
    }
}

}  // namespace
