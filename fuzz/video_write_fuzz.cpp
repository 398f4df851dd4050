// libFuzzer target for WriteVideoSample on an open H.264 stream, and for the NAL-unit splitter
// on the same muxer. Samples are raw bytes or access units built from NAL units in start-code or
// length-prefixed form (with honest or wrong prefixes); each sits in a block of exactly its
// length. The host's SPS/PPS may go to the extradata slots first.
//
// Input: a configuration byte, a flags byte (bit 0: parameter sets follow), then samples until
// the input ends.
// Focus: muxer/video_write.cpp muxer/nal_units.cpp
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_host.h"
#include "interface/single_stream.h"
#include "muxer/ffmpeg_muxer.h"

namespace {

using fuzz::Reader;

void Require(bool condition) {
    if (!condition) std::abort();
}

struct Config {
    Fourcc container;
    Fourcc video;
};

// The clock families: frame-counted, host-clock (C264, VTHW at 300 fps) and NAL-split fourccs.
constexpr Config kConfigs[] = {
    {MakeFourcc("CMP4"), MakeFourcc("VT64")}, {MakeFourcc("CMP4"), MakeFourcc("C264")},
    {MakeFourcc("CMP4"), MakeFourcc("VTHW")}, {MakeFourcc("AMOV"), MakeFourcc("E264")},
    {MakeFourcc("AMOV"), MakeFourcc("H264")}, {MakeFourcc("CMP4"), MakeFourcc("AAVC")},
};

constexpr int kMaxSamples = 32;
constexpr size_t kMaxUnitBody = 700;  // reaches the 256-511 byte units whose prefix is 00 00 01

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// A NAL unit: its header byte, then a body whose first bytes come from the input and whose rest
// repeats a fill byte (zero fill would only make start codes by accident).
std::vector<uint8_t> NalUnit(Reader& in) {
    std::vector<uint8_t> unit{in.U8()};
    const size_t body = in.U16() % kMaxUnitBody;
    const size_t head = in.U8() % 24;
    std::vector<uint8_t> bytes = in.Bytes(head < body ? head : body);
    bytes.resize(body, in.U8());
    unit.insert(unit.end(), bytes.begin(), bytes.end());
    return unit;
}

enum Form : uint8_t { kStartCode4, kStartCode3, kLengthPrefix, kWrongPrefix, kRaw };

std::vector<uint8_t> AccessUnit(Reader& in, Form form) {
    if (form == kRaw) return in.Bytes(in.U16() % 4096);
    std::vector<uint8_t> out;
    const int units = 1 + in.U8() % 4;
    for (int i = 0; i < units; ++i) {
        const std::vector<uint8_t> unit = NalUnit(in);
        switch (form) {
            case kStartCode4:
                out.insert(out.end(), {0, 0, 0, 1});
                break;
            case kStartCode3:
                out.insert(out.end(), {0, 0, 1});
                break;
            case kLengthPrefix:
                PutBigEndian32(out, static_cast<uint32_t>(unit.size()));
                break;
            default:
                PutBigEndian32(out, static_cast<uint32_t>(unit.size()) + in.U32() % 9 - 4);
                break;
        }
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

std::vector<uint8_t> ParameterSet(Reader& in) {
    return in.Bytes(in.U8() % 64);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchFile output("video", "mp4");
    Reader in(data, size);
    const Config& config = kConfigs[in.U8() % std::size(kConfigs)];
    const uint8_t flags = in.U8();

    // The slots are process-wide: every run sets them or empties them.
    const std::vector<uint8_t> sps = (flags & 1) != 0 ? ParameterSet(in) : std::vector<uint8_t>();
    const std::vector<uint8_t> pps = (flags & 1) != 0 ? ParameterSet(in) : std::vector<uint8_t>();
    const fuzz::Block spsBlock(sps.data(), sps.size());
    const fuzz::Block ppsBlock(pps.data(), pps.size());
    SetVideoExtraData(nullptr, spsBlock.data(), static_cast<int32_t>(sps.size()), ppsBlock.data(),
                      static_cast<int32_t>(pps.size()));

    fuzz::MediaImage image;
    image.SetContainer(config.container);
    image.DescribeVideo(config.video, 64, 48, (flags & 2) != 0 ? 29.97002997 : 25.0);
    image.NoAudio();
    void* file = CreateMediaFile(output.wide(), image.info(), 0);
    Require(file != nullptr);
    auto* muxer = static_cast<CFFMpegMuxer*>(static_cast<FFBaseMuxer*>(file));
    const bool nalSplit = config.video == MakeFourcc("E264") || config.video == MakeFourcc("AAVC");
    Require(muxer->IsNalSplitFourcc() == (nalSplit ? 1 : 0));

    int64_t clock = 0;
    for (int n = 0; n < kMaxSamples && !in.empty(); ++n) {
        const uint8_t op = in.U8();
        const auto form = static_cast<Form>((op & 7) % 5);
        const std::vector<uint8_t> payload = AccessUnit(in, form);
        fuzz::HostSample sample;
        sample.SetVideo(payload, static_cast<int32_t>(payload.size()));
        sample.SetKeyFrame((op & 8) != 0 ? 1 : 0);
        if ((op & 16) != 0) {
            sample.SetTimes(in.I64(), in.I64(), in.I64());
        } else {
            // In order, or with the picture shown a few frames after it is decoded (B-frames).
            const int64_t step = 400000;
            const int64_t reorder = static_cast<int64_t>(in.U8() % 3) * step;
            sample.SetTimes(clock + reorder, clock, step);
            clock += step;
        }
        const auto length = static_cast<int32_t>(payload.size());
        if ((op & 32) != 0) {
            const int32_t total = muxer->WriteVideoNalUnits(sample.get());
            Require(total >= 0 && total <= length);
        } else {
            const int32_t written = WriteVideoSample(file, sample.get(), 0);
            Require(written == 0 || written == length);
        }
    }
    CloseMediaFile(file, nullptr, nullptr);
    // The output alone was left: no reserve outlives its file.
    Require(output.Exists() && fuzz::FolderEntries(fuzz::ScratchFolder()).size() == 1);
    output.Remove();
    return 0;
}
