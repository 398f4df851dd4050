// A file past 4 GiB through the loaded plug-in: every sample must be found where the file says,
// the last ones beyond the 32-bit offsets. It takes gigabytes of disk and a few seconds, so it
// runs only when VANDRY_LARGE_FILE_GIB names the size (for example 5).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int32_t kSampleBytes = 4 << 20;

TEST(LargeFile, SamplesPastFourGibibytesAreFound) {
    const char* gib = std::getenv("VANDRY_LARGE_FILE_GIB");
    if (gib == nullptr || std::atoi(gib) <= 0) GTEST_SKIP() << "set VANDRY_LARGE_FILE_GIB to run";
    const int64_t target = static_cast<int64_t>(std::atoi(gib)) << 30;
    const std::string path = TempPath("large.mov");
    const auto space = std::filesystem::space(std::filesystem::path(path).parent_path());
    if (static_cast<int64_t>(space.available) < target + (1ll << 30))
        GTEST_SKIP() << "not enough free space for " << gib << " GiB";

    av_log_set_level(AV_LOG_QUIET);
    PluginLibrary plugin;
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    const SingleStreamRow row = plugin.SingleStream(Fourcc("AMOV"));
    MediaInfoBytes info;
    info.SetFileFourcc(Fourcc("AMOV"));
    info.SetNoVideo(0);
    info.SetVideoFourcc(Fourcc("apch"));
    info.SetVideoWidth(1920);
    info.SetVideoHeight(1080);
    info.SetVideoFramerate(25);
    void* file = row.create(U16(path).c_str(), info.data(), 0);
    ASSERT_NE(file, nullptr);

    // Each sample carries its number, so each can be told from the others when read back.
    std::vector<uint8_t> payload(kSampleBytes, 0x5A);
    std::vector<uint64_t> hashes;
    const int64_t count = target / kSampleBytes + 1;
    for (int64_t n = 0; n < count; ++n) {
        for (int b = 0; b < 8; ++b)
            payload[static_cast<size_t>(b)] = static_cast<uint8_t>(n >> (8 * b));
        SampleBytes s;
        s.SetVideoPayload(payload.data(), kSampleBytes);
        s.SetTimes(n * kTicksPerSecond / 25, n * kTicksPerSecond / 25, kTicksPerSecond / 25);
        s.SetKeyFrame(1);
        ASSERT_EQ(row.writeVideo(file, s.data(), 0), kSampleBytes) << "sample " << n;
        hashes.push_back(Fnv1a64(payload.data(), payload.size()));
    }
    row.close(file, nullptr, nullptr);

    const auto size = std::filesystem::file_size(path);
    std::cout << "wrote " << size << " bytes in " << count << " samples\n";
    EXPECT_GT(size, 4ull << 30);
    const ProbedFile probed = ProbeFile(path, true, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    std::vector<uint64_t> read;
    for (const ProbedPacket& p : probed.packets) read.push_back(p.hash);
    EXPECT_EQ(read, hashes);
    ASSERT_FALSE(probed.packets.empty());
    EXPECT_GT(probed.packets.back().pos, 4ll << 30);
    std::filesystem::remove(path);
}

}  // namespace
