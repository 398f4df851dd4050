#include "muxer/avc_record.h"

#include <cstring>

#include "muxer/byte_order.h"
#include "muxer/h264_sps.h"

namespace {

void AppendBe32(std::vector<uint8_t>* out, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    out->insert(out->end(), bytes, bytes + 4);
}

void AppendBe16(std::vector<uint8_t>* out, uint32_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

// ff_avc_find_startcode: the first 00 00 01 that has at least one byte after it, moved back
// over one zero before it; end when there is none. memchr finds the 01 candidates.
const uint8_t* FindStartCodeAsMuxer(const uint8_t* p, const uint8_t* end) {
    const uint8_t* found = end;
    for (const uint8_t* one = p + 2; end - one >= 2; ++one) {
        one = static_cast<const uint8_t*>(std::memchr(one, 1, static_cast<size_t>(end - 1 - one)));
        if (one == nullptr) break;
        if (one[-1] == 0 && one[-2] == 0) {
            found = one - 2;
            break;
        }
    }
    if (p < found && found < end && found[-1] == 0) --found;
    return found;
}

// Profiles whose SPS ff_avc_decode_sps reads chroma_format_idc and the bit depths from; any
// other gets 4:2:0 and 8 bits there.
constexpr uint8_t kMuxerHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134};

bool IsMuxerHighProfile(uint8_t profile) {
    for (uint8_t p : kMuxerHighProfiles) {
        if (p == profile) return true;
    }
    return false;
}

// One list of parameter sets as the record holds them: each unit after its 16-bit size.
struct UnitList {
    std::vector<uint8_t> bytes;
    size_t count = 0;
    const uint8_t* first = nullptr;  // the first unit, in the source
    uint32_t firstSize = 0;
};

// H264_MAX_SPS_COUNT and H264_MAX_PPS_COUNT, and the SPS-extension limit of avc.c.
constexpr size_t kSpsLimit = 32, kPpsLimit = 256, kExtensionLimit = 256;

bool Add(UnitList& list, const uint8_t* unit, uint32_t size, size_t limit) {
    if (size > 0xFFFF || ++list.count >= limit) return false;
    if (list.count == 1) {
        list.first = unit;
        list.firstSize = size;
    }
    AppendBe16(&list.bytes, size);
    list.bytes.insert(list.bytes.end(), unit, unit + size);
    return true;
}

}  // namespace

void AnnexBToMuxerUnits(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    if (data == nullptr || size == 0) return;
    const uint8_t* const end = data + size;
    const uint8_t* start = FindStartCodeAsMuxer(data, end);
    for (;;) {
        // Over the zeros and the 01 of the start code.
        while (start < end) {
            if (*start++ != 0) break;
        }
        if (start == end) break;
        const uint8_t* next = FindStartCodeAsMuxer(start, end);
        AppendBe32(out, static_cast<uint32_t>(next - start));
        out->insert(out->end(), start, next);
        start = next;
    }
}

bool AvccFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    if (data == nullptr || size <= 6) return false;
    // Extradata not in start-code form is written as it stands; there is nothing to build.
    if (ReadBe32(data) != 1 && !(data[0] == 0 && data[1] == 0 && data[2] == 1)) return false;
    std::vector<uint8_t> units;
    AnnexBToMuxerUnits(data, size, &units);
    UnitList sps, pps, extensions;
    const uint8_t* at = units.data();
    const uint8_t* const end = at + units.size();
    while (end - at > 4) {
        const uint32_t size32 = ReadBe32(at);
        const uint32_t left = static_cast<uint32_t>(end - at - 4);
        const uint32_t unitSize = size32 < left ? size32 : left;
        at += 4;
        const int type = at[0] & 0x1F;
        bool ok = true;
        if (type == kNalSps) ok = Add(sps, at, unitSize, kSpsLimit);
        if (type == kNalPps) ok = Add(pps, at, unitSize, kPpsLimit);
        if (type == kNalSpsExtension) ok = Add(extensions, at, unitSize, kExtensionLimit);
        if (!ok) return false;
        at += unitSize;
    }
    if (sps.bytes.size() < 6 || pps.bytes.empty()) return false;
    // The record's profile, compatibility and level bytes are the 4th to 6th of the SPS list;
    // they are the first SPS's own only when it has them.
    if (sps.firstSize < 4) return false;

    out->push_back(1);
    out->insert(out->end(), sps.bytes.begin() + 3, sps.bytes.begin() + 6);
    out->push_back(0xFF);  // 4-byte lengths
    out->push_back(static_cast<uint8_t>(0xE0 | sps.count));
    out->insert(out->end(), sps.bytes.begin(), sps.bytes.end());
    out->push_back(static_cast<uint8_t>(pps.count));
    out->insert(out->end(), pps.bytes.begin(), pps.bytes.end());

    const uint8_t profile = sps.first[1];
    if (profile != 66 && profile != 77 && profile != 88) {
        uint32_t chroma = 1, depthLuma = 8, depthChroma = 8;
        if (IsMuxerHighProfile(profile)) {
            H264Sps parsed;
            if (!ParseH264Sps(sps.first, sps.firstSize, &parsed)) {
                out->clear();
                return false;
            }
            chroma = parsed.chromaFormatIdc;
            depthLuma = parsed.bitDepthLuma;
            depthChroma = parsed.bitDepthChroma;
        }
        out->push_back(static_cast<uint8_t>(0xFC | chroma));
        out->push_back(static_cast<uint8_t>(0xF8 | (depthLuma - 8)));
        out->push_back(static_cast<uint8_t>(0xF8 | (depthChroma - 8)));
        out->push_back(static_cast<uint8_t>(extensions.count));
        out->insert(out->end(), extensions.bytes.begin(), extensions.bytes.end());
    }
    return true;
}
