/*
 * Turns H.264 sample bytes into parameter-set data in two separate ways. ParseH264Sps decodes one
 * SPS by pulling fields in bitstream order from an RbspReader, which holds the position and a
 * failure state that its helpers share. Fields nobody keeps must still be read, since a single
 * missed bit shifts all that follow. FindH264ParameterSets walks a sample and gathers views into
 * the caller's buffer; AnnexBParameterSets later copies those bytes out, so the buffer must still
 * be alive and unchanged at that point.
 */
#include "muxer/h264_sps.h"

#include <iterator>

#include "muxer/byte_order.h"

namespace {

// Reads bits MSB first from the RBSP (emulation-prevention bytes taken out as it goes). Every
// read past the end sets failed() and yields 0.
class RbspReader {
  public:
    RbspReader(const uint8_t* data, size_t length) : data_(data), end_(data + length) {}

    // Once set, this stays set, so a caller may read a run of fields and test once at the end.
    // Until then a 0 may be a real value or a failed read.
    bool failed() const { return failed_; }

    uint32_t Bit() {
        if (bitsLeft_ == 0 && !LoadByte()) {
            failed_ = true;
            return 0;
        }
        --bitsLeft_;
        return (current_ >> bitsLeft_) & 1u;
    }

    // Takes at most 32 bits; a larger count would push the first bits out of value. A count of 0
    // reads nothing and gives 0, which Ue relies on for its shortest code.
    uint32_t Bits(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 1 | Bit();
        return value;
    }

    bool Flag() { return Bit() != 0; }

    // ue(v); a code longer than 32 bits does not fit and fails the read.
    uint32_t Ue() {
        // Counts the zeros before the first 1, then reads that many more bits. For 00101, zeros is
        // 2 and the last two bits give 1, so the value is 3 + 1 = 4. With the limit of 31 zeros
        // the largest result is 0xFFFFFFFE, so a caller may add 1 without wrapping to 0.
        int zeros = 0;
        while (Bit() == 0) {
            if (failed_ || ++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        const uint64_t value = (uint64_t{1} << zeros) - 1 + Bits(zeros);
        return static_cast<uint32_t>(value);
    }

    // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2. The largest
    // code from Ue gives a magnitude of 0x7FFFFFFF, so neither the cast nor the negation
    // overflows.
    int32_t Se() {
        const uint32_t code = Ue();
        const auto magnitude = static_cast<int32_t>((code >> 1) + (code & 1));
        return (code & 1) != 0 ? magnitude : -magnitude;
    }

  private:
    bool LoadByte() {
        if (p_ >= end_) return false;
        // 00 00 03: the 03 is an emulation-prevention byte, not data.
        if (*p_ == 3 && zeros_ >= 2) {
            // The zero count starts afresh after a removed byte. In 00 00 03 00 03 the last 03
            // follows only one zero since then and is data; without the reset it would be dropped
            // too.
            zeros_ = 0;
            if (++p_ >= end_) return false;
        }
        current_ = *p_++;
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        bitsLeft_ = 8;
        return true;
    }

    // Must stay declared before p_, whose initialiser reads it: members are initialised in
    // declaration order.
    const uint8_t* data_;
    const uint8_t* end_;
    const uint8_t* p_ = data_;
    int zeros_ = 0;
    uint32_t current_ = 0;
    int bitsLeft_ = 0;
    bool failed_ = false;
};

struct SarRow {
    uint16_t width, height;
};

// aspect_ratio_idc 0 to 16 (Table E-1).
constexpr SarRow kSarTable[] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// Profiles whose SPS carries chroma_format_idc, the bit depths and the scaling matrices.
constexpr uint8_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

bool IsHighProfile(uint8_t profile) {
    for (uint8_t p : kHighProfiles) {
        if (p == profile) return true;
    }
    return false;
}

// Reads a list only to move past it. Each delta is added to the last value modulo 256, so 8 with a
// delta of -10 becomes 254. Once next reaches 0 the stream holds no more deltas for this list, and
// the remaining turns must read nothing.
void SkipScalingList(RbspReader& r, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        // delta_scale is -128 to 127 in a valid stream; any other value must not overflow.
        if (next != 0) next = static_cast<int32_t>(((last + int64_t{r.Se()}) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

// The values are thrown away, but cpbCount decides how many bits to pass over, so a count above 32
// ends the parse.
bool SkipHrd(RbspReader& r) {
    const uint32_t cpbCount = r.Ue() + 1;
    if (cpbCount > 32) return false;
    r.Bits(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < cpbCount && !r.failed(); ++i) {
        r.Ue();   // bit_rate_value_minus1
        r.Ue();   // cpb_size_value_minus1
        r.Bit();  // cbr_flag
    }
    r.Bits(20);  // four delay and length fields of 5 bits each
    return !r.failed();
}

bool ParseVui(RbspReader& r, H264Sps& s) {
    s.aspectRatioInfoPresent = r.Flag();
    if (s.aspectRatioInfoPresent) {
        s.aspectRatioIdc = static_cast<uint8_t>(r.Bits(8));
        // An aspectRatioIdc from 17 to 254 matches neither branch and leaves the ratio at 0:0.
        if (s.aspectRatioIdc == kExtendedSar) {
            s.sarWidth = static_cast<uint16_t>(r.Bits(16));
            s.sarHeight = static_cast<uint16_t>(r.Bits(16));
        } else if (s.aspectRatioIdc < std::size(kSarTable)) {
            s.sarWidth = kSarTable[s.aspectRatioIdc].width;
            s.sarHeight = kSarTable[s.aspectRatioIdc].height;
        }
    }
    if (r.Flag()) r.Bit();  // overscan_info_present_flag, overscan_appropriate_flag
    s.videoSignalTypePresent = r.Flag();
    if (s.videoSignalTypePresent) {
        s.videoFormat = static_cast<uint8_t>(r.Bits(3));
        s.videoFullRange = r.Flag();
        s.colourDescriptionPresent = r.Flag();
        if (s.colourDescriptionPresent) {
            s.colourPrimaries = static_cast<uint8_t>(r.Bits(8));
            s.transferCharacteristics = static_cast<uint8_t>(r.Bits(8));
            s.matrixCoefficients = static_cast<uint8_t>(r.Bits(8));
        }
    }
    s.chromaLocInfoPresent = r.Flag();
    if (s.chromaLocInfoPresent) {
        s.chromaSampleLocTop = r.Ue();
        s.chromaSampleLocBottom = r.Ue();
        if (s.chromaSampleLocTop > 5 || s.chromaSampleLocBottom > 5) return false;
    }
    s.timingInfoPresent = r.Flag();
    if (s.timingInfoPresent) {
        s.numUnitsInTick = r.Bits(32);
        s.timeScale = r.Bits(32);
        s.fixedFrameRate = r.Flag();
    }
    s.nalHrdPresent = r.Flag();
    if (s.nalHrdPresent && !SkipHrd(r)) return false;
    s.vclHrdPresent = r.Flag();
    if (s.vclHrdPresent && !SkipHrd(r)) return false;
    // This flag appears once, after both HRD blocks, even when both are present.
    if (s.nalHrdPresent || s.vclHrdPresent) r.Bit();  // low_delay_hrd_flag
    s.picStructPresent = r.Flag();
    s.bitstreamRestriction = r.Flag();
    if (s.bitstreamRestriction) {
        r.Bit();                             // motion_vectors_over_pic_boundaries_flag
        for (int i = 0; i < 4; ++i) r.Ue();  // the byte, bit and motion-vector limits
        s.maxNumReorderFrames = r.Ue();
        s.maxDecFrameBuffering = r.Ue();
    }
    return !r.failed();
}

// Width and height after cropping (7.4.2.1.1), 0 when the crop takes the whole picture.
void SetCroppedSize(H264Sps& s) {
    // Crop offsets count chroma-sized steps, doubled vertically when frameMbsOnly is false. For
    // 4:2:0 frames with 68 map units, the coded height is 1088; cropBottom 4 times cropY 2 cuts 8
    // and leaves 1080. The sums are 64-bit because two 32-bit offsets can exceed 32 bits.
    const bool chromaPlanes = s.chromaFormatIdc != 0 && !s.separateColourPlane;
    const uint64_t subWidth = chromaPlanes && s.chromaFormatIdc != 3 ? 2 : 1;
    const uint64_t subHeight = chromaPlanes && s.chromaFormatIdc == 1 ? 2 : 1;
    const uint64_t frameFactor = s.frameMbsOnly ? 1 : 2;
    const uint64_t cropX = chromaPlanes ? subWidth : 1;
    const uint64_t cropY = (chromaPlanes ? subHeight : 1) * frameFactor;
    const uint64_t codedWidth = uint64_t{s.picWidthInMbs} * 16;
    const uint64_t codedHeight = uint64_t{s.picHeightInMapUnits} * 16 * frameFactor;
    const uint64_t cutX = cropX * (uint64_t{s.cropLeft} + s.cropRight);
    const uint64_t cutY = cropY * (uint64_t{s.cropTop} + s.cropBottom);
    // A size of 0 does not make ParseH264Sps fail, so its callers must test width and height
    // themselves.
    s.width = cutX < codedWidth && codedWidth <= UINT32_MAX
                  ? static_cast<uint32_t>(codedWidth - cutX)
                  : 0;
    s.height = cutY < codedHeight && codedHeight <= UINT32_MAX
                   ? static_cast<uint32_t>(codedHeight - cutY)
                   : 0;
}

bool IsStartCode3(const uint8_t* at) {
    return at[0] == 0 && at[1] == 0 && at[2] == 1;
}

// Start of the next 00 00 01 at or after from, or end.
const uint8_t* NextStartCode3(const uint8_t* from, const uint8_t* end) {
    // Comparing the distance left keeps the three-byte test inside the buffer, also when fewer
    // than three bytes remain.
    for (const uint8_t* p = from; end - p >= 3; ++p) {
        if (IsStartCode3(p)) return p;
    }
    return end;
}

// Stores a view, not a copy. The low five bits of the header choose the list, so 0x67 is type 7,
// an SPS; units of other types and empty ones are dropped.
void Collect(H264ParameterSets& sets, const uint8_t* unit, uint32_t size) {
    if (size == 0) return;
    const int type = unit[0] & 0x1F;
    const NalUnitView view{unit, size};
    if (type == kNalSps) sets.sps.push_back(view);
    if (type == kNalPps) sets.pps.push_back(view);
    if (type == kNalSpsExtension) sets.spsExtensions.push_back(view);
}

}  // namespace

bool ParseH264Sps(const uint8_t* unit, size_t length, H264Sps* out) {
    if (unit == nullptr || out == nullptr || length < 2) return false;
    if ((unit[0] & 0x80) != 0 || (unit[0] & 0x1F) != kNalSps) return false;
    // Fields gather in a local, and *out is assigned only after the last check, so a failed parse
    // writes nothing to it.
    H264Sps s;
    RbspReader r(unit + 1, length - 1);
    s.profileIdc = static_cast<uint8_t>(r.Bits(8));
    s.constraintFlags = static_cast<uint8_t>(r.Bits(8));
    s.levelIdc = static_cast<uint8_t>(r.Bits(8));
    s.spsId = r.Ue();
    if (s.spsId > 31) return false;
    if (IsHighProfile(s.profileIdc)) {
        s.chromaFormatIdc = r.Ue();
        if (s.chromaFormatIdc > 3) return false;
        if (s.chromaFormatIdc == 3) s.separateColourPlane = r.Flag();
        s.bitDepthLuma = r.Ue() + 8;
        s.bitDepthChroma = r.Ue() + 8;
        if (s.bitDepthLuma > 14 || s.bitDepthChroma > 14) return false;
        r.Bit();  // qpprime_y_zero_transform_bypass_flag
        if (r.Flag()) {
            // The first six lists have 16 entries and the rest 64. Only 4:4:4 carries all 12.
            const int lists = s.chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed(); ++i) {
                if (r.Flag()) SkipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    if (r.Ue() > 12) return false;  // log2_max_frame_num_minus4
    s.picOrderCntType = r.Ue();
    if (s.picOrderCntType == 0) {
        if (r.Ue() > 12) return false;  // log2_max_pic_order_cnt_lsb_minus4
    } else if (s.picOrderCntType == 1) {
        r.Bit();  // delta_pic_order_always_zero_flag
        r.Se();   // offset_for_non_ref_pic
        r.Se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = r.Ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.Se();
    } else if (s.picOrderCntType != 2) {
        return false;
    }
    s.maxNumRefFrames = r.Ue();
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    s.picWidthInMbs = r.Ue() + 1;
    s.picHeightInMapUnits = r.Ue() + 1;
    s.frameMbsOnly = r.Flag();
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = r.Flag();
    r.Bit();  // direct_8x8_inference_flag
    s.frameCropping = r.Flag();
    if (s.frameCropping) {
        s.cropLeft = r.Ue();
        s.cropRight = r.Ue();
        s.cropTop = r.Ue();
        s.cropBottom = r.Ue();
    }
    // Failed reads give 0, which passes the range checks above, so the failure must be caught here
    // before a size is worked out.
    if (r.failed() || s.picWidthInMbs == 0 || s.picHeightInMapUnits == 0) return false;
    SetCroppedSize(s);
    s.vuiPresent = r.Flag();
    if (s.vuiPresent && !ParseVui(r, s)) return false;
    if (r.failed()) return false;
    *out = s;
    return true;
}

H264ParameterSets FindH264ParameterSets(const uint8_t* data, uint32_t length, H264Form form) {
    H264ParameterSets sets;
    if (data == nullptr || length == 0) return sets;
    const uint8_t* const end = data + length;
    if (form == H264Form::kLengthPrefixed) {
        // The size check keeps offset at or below length, so the unsigned subtraction cannot wrap.
        // With length 10 and a first size of 6, offset becomes 10 and the walk ends. A bad prefix
        // stops it but keeps the units already found.
        for (uint64_t offset = 0; length - offset >= 4;) {
            const uint8_t* at = data + offset;
            const uint32_t size = ReadBe32(at);
            if (size == 0 || size > length - offset - 4) break;
            Collect(sets, at + 4, size);
            offset += 4 + uint64_t{size};
        }
        return sets;
    }
    // Any form other than kLengthPrefixed is searched for start codes, kUnknown included.
    const uint8_t* code = NextStartCode3(data, end);
    while (code < end) {
        const uint8_t* unit = code + 3;
        // The search resumes right after the current code, so two adjacent codes give an empty
        // unit, which Collect ignores. When no further code exists, the last unit runs to end.
        code = NextStartCode3(unit, end);
        // Zeros before the next start code are the 4-byte code's first byte or trailing zeros.
        const uint8_t* unitEnd = code;
        while (unitEnd > unit && unitEnd[-1] == 0) --unitEnd;
        Collect(sets, unit, static_cast<uint32_t>(unitEnd - unit));
    }
    return sets;
}

std::vector<uint8_t> AnnexBParameterSets(const H264ParameterSets& sets) {
    // The limits of the avcC record: 16-bit unit sizes, 5-bit SPS and 8-bit PPS counts.
    constexpr size_t kMaxUnit = 0xFFFF, kMaxSps = 31, kMaxPps = 255, kMaxExtensions = 255;
    std::vector<uint8_t> out;
    // Four bytes cover the header, profile, constraint and level bytes, which an avcC record
    // repeats from the first SPS.
    if (sets.sps.empty() || sets.pps.empty() || sets.sps[0].size < 4) return out;
    if (sets.sps.size() > kMaxSps || sets.pps.size() > kMaxPps ||
        sets.spsExtensions.size() > kMaxExtensions)
        return out;
    for (const auto* list : {&sets.sps, &sets.pps, &sets.spsExtensions}) {
        for (const NalUnitView& unit : *list) {
            // One oversized unit discards everything gathered so far, so a caller gets the
            // complete set or nothing.
            if (unit.size > kMaxUnit) return {};
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.data, unit.data + unit.size);
        }
    }
    return out;
}
