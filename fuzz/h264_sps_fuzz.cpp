// libFuzzer target for the SPS parser, the parameter-set search, the form decision and the
// muxer's conversions. The
// input is copied into a block of exactly its size, so ASan flags any read past it.
// Focus: muxer/h264_sps.cpp muxer/avc_record.cpp muxer/nal_units.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "muxer/avc_record.h"
#include "muxer/h264_sps.h"
#include "muxer/nal_units.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckViews(const std::vector<NalUnitView>& views, const uint8_t* begin, size_t size,
                int type) {
    for (const NalUnitView& v : views) {
        Require(v.size > 0 && v.data >= begin && v.data + v.size <= begin + size);
        Require((v.data[0] & 0x1F) == type);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(buffer.get(), data, size);
    const uint8_t* begin = buffer.get();
    const auto length = static_cast<uint32_t>(size);

    H264Sps sps;
    if (ParseH264Sps(begin, size, &sps)) {
        Require(sps.chromaFormatIdc <= 3 && sps.spsId <= 31);
        Require(sps.bitDepthLuma >= 8 && sps.bitDepthLuma <= 14);
        Require(sps.bitDepthChroma >= 8 && sps.bitDepthChroma <= 14);
        Require(sps.picWidthInMbs > 0 && sps.picHeightInMapUnits > 0);
    }

    for (H264Form form : {H264Form::kStartCodes, H264Form::kLengthPrefixed}) {
        const H264ParameterSets sets = FindH264ParameterSets(begin, length, form);
        CheckViews(sets.sps, begin, size, kNalSps);
        CheckViews(sets.pps, begin, size, kNalPps);
        CheckViews(sets.spsExtensions, begin, size, kNalSpsExtension);
        for (const NalUnitView& v : sets.sps) ParseH264Sps(v.data, v.size, &sps);
    }

    // The muxer's conversions: never more than a prefix per unit found, and a record only
    // when it holds an SPS and a PPS.
    std::vector<uint8_t> units, avcc;
    AnnexBToMuxerUnits(begin, size, &units);
    Require(units.size() <= size + size / 3 + 4);
    if (AvccFromAnnexB(begin, size, &avcc)) Require(avcc.size() >= 7 && avcc[0] == 1);

    // Only an ambiguous sample may follow the history, and it never settles anything.
    const H264FormDecision alone = DecideH264Form(begin, length, H264Form::kUnknown);
    Require(alone.form != H264Form::kUnknown);
    for (H264Form established : {H264Form::kStartCodes, H264Form::kLengthPrefixed}) {
        const H264FormDecision d = DecideH264Form(begin, length, established);
        if (d.settled || alone.settled) Require(d.form == alone.form && d.settled == alone.settled);
        if (d.form != alone.form) Require(d.form == established && !d.settled);
    }
    return 0;
}
