// libFuzzer target for audio writing on a real open file: arbitrary frameSizes, declared lengths,
// kinds and times through WriteAudioSample (direct for files without ProRes, queued for ProRes),
// through the muxer's QueueAudio and WriteAudioFrames themselves, and CopyMediaSample into a
// reused copy. The host's payload block holds exactly the bytes its frames cover, so a read past
// them is an ASan report.
//
// Input: a configuration byte, then calls until the input ends. Each call: an operation byte,
// frameSizes (unless the operation has none), the declared length, times, payload bytes.
// Focus: muxer/audio_write.cpp interface/media_sample.cpp
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_host.h"
#include "interface/single_stream.h"
#include "muxer/ffmpeg_muxer.h"

namespace {

using fuzz::FrameSizeList;
using fuzz::Reader;

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Config {
    const char* container;
    const char* video;  // null: no video
    const char* audio;
    int32_t sampleRate;
    int32_t channels;
    int32_t bits;
    bool queued;
    bool pcm;
};

// clang-format off
constexpr Config kConfigs[] = {
    {"AMOV", nullptr, "PCMB", 48000, 2, 16, false, true},
    {"AMOV", "apch",  "PCMB", 48000, 2, 24, true,  true},
    {"CMP4", nullptr, "AAC ", 48000, 2, 16, false, false},
    {"AMOV", "ap4h",  "PCMB", 44100, 1, 32, true,  true},
    {"AMOV", nullptr, "AAC ", 44100, 6, 16, false, false},
    {"AMOV", "apco",  "AAC ", 48000, 2, 16, true,  false},
};
// clang-format on

constexpr int32_t kMaxFrames = 200;
constexpr int32_t kMaxPayload = 1 << 16;
constexpr int64_t kMaxCovered = 1 << 20;
constexpr int kMaxCalls = 64;

Fourcc FourccOf(const char* text) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// The first bytes come from the input (ADTS headers and the like matter to the muxer), the rest
// repeat a fill byte.
std::vector<uint8_t> Payload(Reader& in, size_t size) {
    const size_t head = in.U8() % 17;
    std::vector<uint8_t> bytes = in.Bytes(head < size ? head : size);
    bytes.resize(size, in.U8());
    return bytes;
}

enum Operation : uint8_t {
    kHostWrite = 0,    // WriteAudioSample, as the host calls it
    kQueue = 1,        // the muxer's QueueAudio
    kWriteFrames = 2,  // the muxer's WriteAudioFrames
    kCopy = 3,         // CopyMediaSample into the reused copy
};

struct Clock {
    int64_t pts = 0;
    int64_t Next(int64_t duration) {
        const int64_t at = pts;
        pts += duration;
        return at;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchFile output("audio", "mov");
    Reader in(data, size);
    const Config& config = kConfigs[in.U8() % std::size(kConfigs)];

    fuzz::MediaImage image;
    image.SetContainer(FourccOf(config.container));
    if (config.video != nullptr)
        image.DescribeVideo(FourccOf(config.video), 64, 64, 25.0);
    else
        image.NoVideo();
    image.DescribeAudio(FourccOf(config.audio), config.sampleRate, config.channels, config.bits);

    void* file = CreateMediaFile(output.wide(), image.info(), 0);
    Require(file != nullptr);
    auto* muxer = static_cast<CFFMpegMuxer*>(static_cast<FFBaseMuxer*>(file));

    MediaSample* copy = NewSampleCopy();
    Require(copy != nullptr);
    Clock clock;
    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
        const uint8_t op = in.U8();
        const auto operation = static_cast<Operation>(op & 3);
        const bool withArray = (op & 4) == 0 && operation != kCopy;
        const int32_t kind = (op & 8) == 0 ? 1 : static_cast<int32_t>(in.U8());
        const bool hostTimes = (op & 16) != 0;

        FrameSizeList frames;
        if (withArray) frames = fuzz::ReadFrameSizes(in, kMaxFrames);
        int32_t length = fuzz::ReadCount(in);
        // Without an array the one frame is the whole declared payload, so the host holds it all.
        if (!withArray && length > kMaxPayload) length = kMaxPayload;
        const int64_t covered = withArray ? fuzz::CoveredBytes(frames.count, frames.sizes, length)
                                          : (length > 0 ? length : 0);
        if (covered > kMaxCovered) continue;

        fuzz::HostSample sample;
        sample.SetAudio(kind, Payload(in, static_cast<size_t>(covered)), length);
        if (hostTimes && !config.pcm) {
            sample.SetTimes(in.I64(), in.I64(), in.I64());
        } else if (hostTimes) {
            // PCM fills a gap in the host's times with silence, up to what a track can count:
            // times off the clock, but within seconds of it, or each run would write gigabytes.
            const int64_t pts = clock.pts + static_cast<int16_t>(in.U16()) * int64_t{1000};
            const int64_t dts = in.I64();
            sample.SetTimes(pts, dts, static_cast<int16_t>(in.U16()) * int64_t{64});
        } else {
            const int64_t duration = 1 + in.U16() * 64;
            const int64_t pts = clock.Next(duration);
            sample.SetTimes(pts, pts, duration);
        }

        int32_t* sizes = nullptr;
        std::unique_ptr<fuzz::FrameSizes> array;
        if (withArray) {
            array = std::make_unique<fuzz::FrameSizes>(frames.count, frames.sizes);
            sizes = array->get();
        }

        switch (operation) {
            case kHostWrite: {
                const int32_t written = WriteAudioSample(file, sample.get(), sizes, 0);
                Require(written >= 0);
                if (!config.queued) Require(written <= covered);
                break;
            }
            case kQueue:
                Require(muxer->QueueAudio(sample.get(), sizes) >= 0);
                break;
            case kWriteFrames: {
                const int32_t written = muxer->WriteAudioFrames(sample.get(), sizes);
                Require(written >= 0 && written <= covered);
                break;
            }
            case kCopy: {
                copy->audio.kind = (op & 32) != 0 ? 1 : kind;
                CopyMediaSample(copy, sample.get(), (op & 64) != 0);
                if (copy->audio.kind == 1 && kind == 1 && length > 0) {
                    Require(copy->audio.length == length && copy->audio.capacity >= length);
                    Require(std::memcmp(copy->audio.data, sample.payload(),
                                        static_cast<size_t>(length)) == 0);
                }
                Require(copy->audio.length >= 0);
                break;
            }
        }
    }
    FreeSampleCopy(copy);
    CloseMediaFile(file, nullptr, nullptr);
    // The output alone was left: no reserve outlives its file.
    Require(output.Exists() && fuzz::FolderEntries(fuzz::ScratchFolder()).size() == 1);
    output.Remove();
    return 0;
}
