// Throughput and heap use of the per-sample write paths, through the muxer as the callbacks
// drive it. Files go to /dev/shm when it exists, so the figures measure the plug-in and
// libavformat rather than the disk.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/media_info.h"
#include "interface/media_sample.h"
#include "muxer/ffmpeg_muxer.h"
#include "muxer/nal_units.h"

namespace {

std::string ScratchPath(const char* name) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/vandry-bench-" + std::to_string(getpid()) + "-" + name;
}

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A length-prefixed access unit of `units` NAL units filling `bytes`.
void FillLengthPrefixed(std::vector<uint8_t>& buffer, int units) {
    const size_t unit = buffer.size() / units;
    size_t at = 0;
    for (int i = 0; i < units; ++i) {
        const size_t size = (i == units - 1 ? buffer.size() - at : unit) - 4;
        buffer[at] = static_cast<uint8_t>(size >> 24);
        buffer[at + 1] = static_cast<uint8_t>(size >> 16);
        buffer[at + 2] = static_cast<uint8_t>(size >> 8);
        buffer[at + 3] = static_cast<uint8_t>(size);
        buffer[at + 4] = i == 0 ? 0x65 : 0x41;
        at += size + 4;
    }
}

size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// The in-place rewrite on its own: detection plus prefix replacement. Its cost follows the
// number of units, not the payload size, so it reports units per second.
void BM_LengthPrefixRewrite(benchmark::State& state) {
    constexpr int kUnits = 8;
    std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        FillLengthPrefixed(buffer, kUnits);  // a handful of stores: the prefixes only
        const bool chain = IsLengthPrefixChain(buffer.data(), static_cast<uint32_t>(buffer.size()));
        benchmark::DoNotOptimize(chain);
        LengthPrefixesToStartCodes(buffer.data(), static_cast<uint32_t>(buffer.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_LengthPrefixRewrite)->Arg(16 << 10)->Arg(256 << 10)->Arg(4 << 20);

std::unique_ptr<CFFMpegMuxer> OpenVideo(Fourcc container, Fourcc video, const std::string& path) {
    auto info = std::make_unique<MediaInfo>();
    info->fileFourcc = container;
    info->noVideo = 0;
    info->video.fourcc = video;
    info->video.width = 1920;
    info->video.height = 1080;
    info->video.framerate = 25.0;
    info->video.bitrate = 100000000;
    auto muxer = std::make_unique<CFFMpegMuxer>();
    if (!muxer->OpenFile(Wide(path).c_str(), info.get(), 1, 0)) return nullptr;
    return muxer;
}

// One video sample per iteration; the argument is the sample size. Reports MB/s and the heap
// growth per thousand samples (the index the muxer keeps is the only thing that should grow).
void WriteVideoSamples(benchmark::State& state, Fourcc container, Fourcc video, bool prefixed) {
    const std::string path = ScratchPath("video.mov");
    auto muxer = OpenVideo(container, video, path);
    if (!muxer) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    MediaSample sample{};
    int64_t frame = 0;
    const size_t heapBefore = HeapInUse();
    for (auto _ : state) {
        if (prefixed) FillLengthPrefixed(payload, 4);
        sample.video.data = payload.data();
        sample.video.length = static_cast<int32_t>(payload.size());
        sample.pts = sample.dts = frame * 400000;
        sample.duration = 400000;
        sample.keyFrame = 1;
        benchmark::DoNotOptimize(muxer->WriteVideo(&sample));
        ++frame;
    }
    const size_t heapAfter = HeapInUse();
    muxer->CloseFile();
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["heap_per_1k_samples"] = benchmark::Counter(
        frame > 0
            ? 1000.0 * (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / frame
            : 0.0);
}

void BM_WriteProresSample(benchmark::State& state) {
    WriteVideoSamples(state, MakeFourcc("AMOV"), MakeFourcc("apch"), false);
}
BENCHMARK(BM_WriteProresSample)->Arg(256 << 10)->Arg(1 << 20);

void BM_WriteH264LengthPrefixedSample(benchmark::State& state) {
    WriteVideoSamples(state, MakeFourcc("CMP4"), MakeFourcc("VT64"), true);
}
BENCHMARK(BM_WriteH264LengthPrefixedSample)->Arg(32 << 10)->Arg(256 << 10);

// Audio samples of ten frames each; with ProRes video they go through the batching queue.
void WriteAudioSamples(benchmark::State& state, Fourcc videoFourcc) {
    auto info = std::make_unique<MediaInfo>();
    info->fileFourcc = MakeFourcc("AMOV");
    info->noAudio = 0;
    info->audio.fourcc = MakeFourcc("PCMB");
    info->audio.samplerate = 48000;
    info->audio.channels = 2;
    info->audio.bitsPerSample = 16;
    info->video.fourcc = videoFourcc;  // selects the queue without a video stream
    const std::string path = ScratchPath("audio.mov");
    CFFMpegMuxer muxer;
    if (!muxer.OpenFile(Wide(path).c_str(), info.get(), 1, 0)) {
        state.SkipWithError("open failed");
        return;
    }
    constexpr int kFrames = 10;
    constexpr int kFrameBytes = 4 * 1024;
    std::vector<uint8_t> payload(kFrames * kFrameBytes, 0x11);
    int32_t frameSizes[kFrames + 1] = {kFrames};
    for (int i = 1; i <= kFrames; ++i) frameSizes[i] = kFrameBytes;
    MediaSample sample{};
    sample.audio.kind = 1;
    int64_t n = 0;
    for (auto _ : state) {
        sample.audio.data = payload.data();
        sample.audio.length = static_cast<int32_t>(payload.size());
        sample.pts = n * 213333;
        sample.duration = 213333;
        benchmark::DoNotOptimize(muxer.WriteAudio(&sample, frameSizes));
        ++n;
    }
    muxer.CloseFile();
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_WriteAudioDirect(benchmark::State& state) {
    WriteAudioSamples(state, MakeFourcc("VT64"));
}
BENCHMARK(BM_WriteAudioDirect);

void BM_WriteAudioProresQueue(benchmark::State& state) {
    WriteAudioSamples(state, MakeFourcc("apch"));
}
BENCHMARK(BM_WriteAudioProresQueue);

}  // namespace

BENCHMARK_MAIN();
