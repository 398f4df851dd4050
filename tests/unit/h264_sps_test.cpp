// The SPS parser and the parameter-set search: sequence parameter sets written bit by bit from
// the syntax, real ones from libx264 with the settings they must show, and every truncation.
// Each buffer lives in a block of exactly its size, so ASan catches a read past its end.
#include "muxer/h264_sps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "muxer/picture_description.h"
#include "support/video_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes bits MSB first; Finish adds the stop bit and the emulation-prevention bytes.
class BitWriter {
  public:
    // Keeps the low count bits of value. The 64-bit parameter is what lets Ue pass a code as large
    // as 2^32, which takes 33 bits. A count of 0 writes nothing, which Ue relies on for value 0.
    void Bits(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) Bit(static_cast<int>((value >> i) & 1));
    }
    // Bits gather in current_ and reach rbsp_ when a byte is full, so up to seven bits stay
    // pending until Finish pads them out.
    void Bit(int b) {
        current_ = static_cast<uint8_t>(current_ << 1 | (b & 1));
        if (++filled_ == 8) {
            rbsp_.push_back(current_);
            current_ = 0;
            filled_ = 0;
        }
    }
    // Exp-Golomb ue(v): value + 1 in binary, preceded by one zero fewer than it has digits. For 4
    // the code is 101, length ends at 2, and 00101 goes out; for 0 a single 1 bit goes out. The
    // addition is done in 64 bits so that 0xFFFFFFFF does not wrap to 0.
    void Ue(uint32_t value) {
        const uint64_t code = uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1) ++length;
        Bits(0, length);
        Bits(code, length + 1);
    }
    // Signed values map to ue(v) codes, positives to odd ones and the rest to even ones: 1 gives
    // 1, 8 gives 15, -3 gives 6, -8 gives 16. Doubling happens in int32_t, so values near the
    // type's limits would overflow; SpsFields::firstDeltaCode goes straight to Ue for those.
    void Se(int32_t value) {
        Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * value));
    }
    // The NAL unit: header byte, then the RBSP with 03 inserted after every 00 00 that precedes
    // a byte of 3 or less.
    Bytes Finish(uint8_t header) {
        // The stop bit must come before the padding: it guarantees a non-zero last byte, so the
        // unit never ends in zeros. Finish changes the writer's state, so it belongs at the end
        // and is called once per writer.
        Bit(1);
        while (filled_ != 0) Bit(0);
        Bytes unit{header};
        int zeros = 0;
        for (uint8_t b : rbsp_) {
            // The count restarts after an inserted 03, and the byte being written is then counted
            // itself: 00 00 00 00 becomes 00 00 03 00 00, and 00 00 01 becomes 00 00 03 01.
            if (zeros >= 2 && b <= 3) {
                unit.push_back(3);
                zeros = 0;
            }
            unit.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return unit;
    }

  private:
    Bytes rbsp_;
    uint8_t current_ = 0;
    int filled_ = 0;
};

// kParseCases fills this by position, so reordering the members silently changes the cases: {-1,
// 0, 0, 1, 9, 16, 9} is no aspect ratio, full range, then primaries, transfer and matrix. WriteSps
// looks at transfer and matrix only when primaries is set, and at the colour codes only when
// fullRange is.
struct VuiFields {
    int aspectIdc = -1;  // -1: no aspect_ratio_info
    uint16_t sarW = 0, sarH = 0;
    int fullRange = -1;                              // -1: no video_signal_type
    int primaries = -1, transfer = -1, matrix = -1;  // -1: no colour_description
    bool chromaLoc = false;
    bool timing = false;
    bool nalHrd = false;
    bool picStruct = false;
};

// The defaults describe a Baseline stream without VUI. WriteSps leaves out chroma and the depths
// for such a profile, so their defaults (4:2:0, 8 bits) are also the values the parser has to
// infer.
struct SpsFields {
    uint8_t profile = 66, constraints = 0xC0, level = 30;
    uint32_t id = 0;
    uint32_t chroma = 1, depthLuma = 8, depthChroma = 8;
    bool scaling = false;
    uint32_t firstDeltaCode = 0;  // ue(v) code of the first delta_scale; 0: the usual 8
    uint32_t pocType = 0;
    // Counted in macroblocks of 16 pixels: 120 * 16 = 1920 and 68 * 16 = 1088. WriteSps subtracts
    // 1 from both, so neither may be 0.
    uint32_t widthMbs = 120, heightMapUnits = 68;
    bool frameMbsOnly = true;
    uint32_t cropBottom = 0;
    bool vui = false;
    VuiFields v;
};

// These profiles carry the chroma format, bit depth and scaling fields right after the SPS id. A
// profile missing here would shift the bits that follow against what the parser reads.
bool IsHigh(uint8_t profile) {
    for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        if (p == profile) return true;
    }
    return false;
}

// Fields must be written in syntax order, and each conditional one under the same condition the
// parser tests, because nothing in the stream marks where a field starts. Out-of-range values are
// written as given, which RefusesWhatIsNoSps needs. The depths must be at least 8, or the unsigned
// subtraction wraps.
Bytes WriteSps(const SpsFields& s) {
    BitWriter w;
    w.Bits(s.profile, 8);
    w.Bits(s.constraints, 8);
    w.Bits(s.level, 8);
    w.Ue(s.id);
    if (IsHigh(s.profile)) {
        w.Ue(s.chroma);
        if (s.chroma == 3) w.Bit(0);
        w.Ue(s.depthLuma - 8);
        w.Ue(s.depthChroma - 8);
        w.Bit(0);
        w.Bit(s.scaling ? 1 : 0);
        if (s.scaling) {
            // Eight lists are right for chroma formats 0 to 2; format 3 has twelve, so scaling
            // must not be combined with it here. List 0 is a 4x4 list of 16 deltas and list 6 an
            // 8x8 one; the other six are flagged absent.
            for (int i = 0; i < 8; ++i) {
                w.Bit(i == 0 || i == 6 ? 1 : 0);
                if (i == 0) {
                    for (int j = 0; j < 16; ++j) {
                        // From the starting scale of 8, a first delta of 8 gives 16 and the
                        // fifteen deltas of 1 run up to 31. The next scale never reaches 0, so the
                        // parser has to read all 16.
                        if (j == 0 && s.firstDeltaCode != 0)
                            w.Ue(s.firstDeltaCode);
                        else
                            w.Se(j == 0 ? 8 : 1);
                    }
                }
                if (i == 6) w.Se(-8);  // next scale 0: the list is the default one
            }
        }
    }
    w.Ue(0);  // log2_max_frame_num_minus4
    w.Ue(s.pocType);
    if (s.pocType == 0) w.Ue(2);
    // Type 1 is the one with signed offsets and a counted loop, here -1, 0 and 1. Type 2 has no
    // fields of its own, and the invalid type 3 is written the same way.
    if (s.pocType == 1) {
        w.Bit(0);
        w.Se(-3);
        w.Se(5);
        w.Ue(3);
        for (int i = 0; i < 3; ++i) w.Se(i - 1);
    }
    w.Ue(4);  // max_num_ref_frames
    w.Bit(0);
    w.Ue(s.widthMbs - 1);
    w.Ue(s.heightMapUnits - 1);
    w.Bit(s.frameMbsOnly ? 1 : 0);
    // The macroblock-adaptive flag exists only when field coding is allowed. It is written as 1,
    // which is why GivesEveryField expects it to be the opposite of frameMbsOnly.
    if (!s.frameMbsOnly) w.Bit(1);
    w.Bit(1);
    w.Bit(s.cropBottom != 0 ? 1 : 0);
    // Offsets go left, right, top, bottom, in crop units rather than pixels. Just the bottom one
    // is used, to cut 1088 lines to 1080.
    if (s.cropBottom != 0) {
        w.Ue(0);
        w.Ue(0);
        w.Ue(0);
        w.Ue(s.cropBottom);
    }
    w.Bit(s.vui ? 1 : 0);
    if (s.vui) {
        const VuiFields& v = s.v;
        w.Bit(v.aspectIdc >= 0 ? 1 : 0);
        if (v.aspectIdc >= 0) {
            w.Bits(static_cast<uint32_t>(v.aspectIdc), 8);
            if (v.aspectIdc == 255) {
                w.Bits(v.sarW, 16);
                w.Bits(v.sarH, 16);
            }
        }
        w.Bit(0);  // overscan
        w.Bit(v.fullRange >= 0 ? 1 : 0);
        if (v.fullRange >= 0) {
            // Three bits of video format, 5 meaning unspecified; the full-range flag follows
            // directly.
            w.Bits(5, 3);
            w.Bit(v.fullRange);
            w.Bit(v.primaries >= 0 ? 1 : 0);
            if (v.primaries >= 0) {
                w.Bits(static_cast<uint32_t>(v.primaries), 8);
                w.Bits(static_cast<uint32_t>(v.transfer), 8);
                w.Bits(static_cast<uint32_t>(v.matrix), 8);
            }
        }
        w.Bit(v.chromaLoc ? 1 : 0);
        if (v.chromaLoc) {
            w.Ue(2);
            w.Ue(2);
        }
        w.Bit(v.timing ? 1 : 0);
        if (v.timing) {
            w.Bits(1001, 32);
            w.Bits(60000, 32);
            w.Bit(1);
        }
        w.Bit(v.nalHrd ? 1 : 0);
        if (v.nalHrd) {
            w.Ue(1);  // two CPBs
            w.Bits(0x45, 8);
            for (int i = 0; i < 2; ++i) {
                w.Ue(1000);
                w.Ue(2000);
                w.Bit(0);
            }
            // Four 5-bit length fields, all at their maximum. They close the HRD block, so a
            // parser that skips a wrong number of bits goes astray in the flags after it.
            w.Bits(0xFFFFF, 20);
        }
        w.Bit(0);  // vcl_hrd
        // The low-delay flag is present if either HRD is. The VCL one is always absent here, so
        // nalHrd alone decides.
        if (v.nalHrd) w.Bit(0);
        w.Bit(v.picStruct ? 1 : 0);
        w.Bit(1);  // bitstream_restriction
        w.Bit(1);
        // Four limits, then the reorder depth (2) and the frame buffer size (4) that
        // GivesEveryField looks for. Those two end the VUI, so reading them correctly shows that
        // everything before was consumed bit for bit.
        for (uint32_t limit : {2u, 1u, 16u, 16u}) w.Ue(limit);
        w.Ue(2);
        w.Ue(4);
    }
    return w.Finish(0x67);
}

bool Parse(const Bytes& unit, H264Sps* out) {
    // An empty unit still gets a one-byte block but is passed with size 0, so the parser has to
    // refuse it by its size and not by a null pointer. The memcpy is skipped then, as an empty
    // vector's data() may be null.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[unit.empty() ? 1 : unit.size()]);
    if (!unit.empty()) std::memcpy(exact.get(), unit.data(), unit.size());
    return ParseH264Sps(exact.get(), unit.size(), out);
}

// Size and sample aspect ratio are stated by hand, so the test does not repeat the parser's
// arithmetic. The remaining expectations come from fields.
struct ParseCase {
    const char* name;
    SpsFields fields;
    // What the parser must give.
    uint32_t width, height;
    uint16_t sarW, sarH;
};

SpsFields High(uint32_t chroma, uint32_t depth, uint8_t profile = 100) {
    SpsFields s;
    s.profile = profile;
    s.constraints = 0;
    s.level = 41;
    s.chroma = chroma;
    s.depthLuma = depth;
    s.depthChroma = depth;
    return s;
}

SpsFields WithVui(SpsFields s, VuiFields v) {
    s.vui = true;
    s.v = v;
    return s;
}

SpsFields Cropped(SpsFields s, uint32_t bottom) {
    s.cropBottom = bottom;
    return s;
}

// With field coding a map unit covers two macroblock rows, so 34 * 2 * 16 gives the same 1088
// lines as the default 68.
SpsFields Interlaced(SpsFields s) {
    s.frameMbsOnly = false;
    s.heightMapUnits = 34;
    return s;
}

SpsFields PocType(SpsFields s, uint32_t type) {
    s.pocType = type;
    return s;
}

SpsFields Scaling(SpsFields s) {
    s.scaling = true;
    return s;
}

// The height of a crop unit varies: 2 lines for 4:2:0 frames (4 * 2 = 8), 2 for interlaced 4:2:2
// (4 * 2 = 8) and 1 for monochrome frames (8 * 1 = 8), so all three cropped cases land on 1080.
// Ratio code 14 stands for 4:3 in the standard's table, while 17 lies past its end and must give
// 0:0.
const ParseCase kParseCases[] = {
    {"BaselineNoVui", SpsFields{}, 1920, 1088, 0, 0},
    {"BaselineCropTo1080", Cropped(SpsFields{}, 4), 1920, 1080, 0, 0},
    {"HighSquarePixels", WithVui(High(1, 8), {1}), 1920, 1088, 1, 1},
    {"HighTableRatio4to3", WithVui(High(1, 8), {14}), 1920, 1088, 4, 3},
    {"HighRatioBeyondTable", WithVui(High(1, 8), {17}), 1920, 1088, 0, 0},
    {"ExtendedSar", WithVui(High(1, 8), {255, 40, 33}), 1920, 1088, 40, 33},
    // 00 00 01 in the RBSP: the writer inserts an emulation-prevention byte.
    {"ExtendedSarThroughPreventionByte", WithVui(High(1, 8), {255, 0, 1}), 1920, 1088, 0, 1},
    {"FullRangeBt2020Pq", WithVui(High(1, 10, 110), {-1, 0, 0, 1, 9, 16, 9}), 1920, 1088, 0, 0},
    {"LimitedRangeNoColour", WithVui(High(1, 8), {-1, 0, 0, 0}), 1920, 1088, 0, 0},
    {"TimingHrdPicStruct", WithVui(High(1, 8), {1, 0, 0, 0, 1, 1, 1, true, true, true, true}), 1920,
     1088, 1, 1},
    {"Interlaced422Ten", Cropped(Interlaced(High(2, 10, 122)), 4), 1920, 1080, 0, 0},
    {"Chroma444", High(3, 8, 244), 1920, 1088, 0, 0},
    {"Monochrome", Cropped(High(0, 8), 8), 1920, 1080, 0, 0},
    {"PicOrderCountType1", PocType(SpsFields{}, 1), 1920, 1088, 0, 0},
    {"PicOrderCountType2", PocType(SpsFields{}, 2), 1920, 1088, 0, 0},
    {"ScalingMatrix", Scaling(High(1, 8)), 1920, 1088, 0, 0},
};

class SpsParseTest : public testing::TestWithParam<ParseCase> {};

// A delta_scale far outside -128..127 breaks the rules but not the parser: no overflow (the
// sanitizer build stops on one), and the fields after the list still come out.
TEST(SpsParse, DeltaScaleOutsideItsRange) {
    // These decode to 2147483647, -2147483647 and 1073741825. Added to 8 and taken modulo 256 they
    // give 7, 9 and 9; none is 0, so the other 15 deltas of the list are still read and the fields
    // behind it stay aligned.
    for (const uint32_t code : {0xFFFFFFFDu, 0xFFFFFFFEu, 0x80000001u}) {
        SCOPED_TRACE(code);
        SpsFields s = Scaling(High(1, 8));
        s.firstDeltaCode = code;
        H264Sps sps;
        ASSERT_TRUE(Parse(WriteSps(s), &sps));
        EXPECT_EQ(sps.width, 1920u);
        EXPECT_EQ(sps.height, 1088u);
    }
}

// Colour codes FFmpeg has no name for, those past its enumerations included, describe the
// stream as unspecified.
TEST(SpsParse, ColourCodesWithoutANameAreUnspecified) {
    const Bytes unit = WriteSps(WithVui(High(1, 8), {-1, 0, 0, 1, 38, 200, 255}));
    Bytes sample = {0, 0, 0, 1};
    sample.insert(sample.end(), unit.begin(), unit.end());
    const PictureDescription d = DescribeH264Pictures(sample.data(), sample.size(), nullptr, 0);
    // The description is present in the stream even though its codes have no name, so hasColour
    // must stay true.
    ASSERT_TRUE(d.hasColour);
    EXPECT_EQ(d.primaries, AVCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(d.transfer, AVCOL_TRC_UNSPECIFIED);
    EXPECT_EQ(d.matrix, AVCOL_SPC_UNSPECIFIED);
}

TEST_P(SpsParseTest, GivesEveryField) {
    const ParseCase& c = GetParam();
    const SpsFields& s = c.fields;
    const Bytes unit = WriteSps(s);
    H264Sps sps;
    ASSERT_TRUE(Parse(unit, &sps));
    EXPECT_EQ(sps.profileIdc, s.profile);
    EXPECT_EQ(sps.constraintFlags, s.constraints);
    EXPECT_EQ(sps.levelIdc, s.level);
    EXPECT_EQ(sps.chromaFormatIdc, IsHigh(s.profile) ? s.chroma : 1u);
    EXPECT_EQ(sps.bitDepthLuma, s.depthLuma);
    EXPECT_EQ(sps.bitDepthChroma, s.depthChroma);
    EXPECT_EQ(sps.picOrderCntType, s.pocType);
    EXPECT_EQ(sps.picWidthInMbs, s.widthMbs);
    EXPECT_EQ(sps.picHeightInMapUnits, s.heightMapUnits);
    EXPECT_EQ(sps.frameMbsOnly, s.frameMbsOnly);
    EXPECT_EQ(sps.mbAdaptiveFrameField, !s.frameMbsOnly);
    EXPECT_EQ(sps.width, c.width);
    EXPECT_EQ(sps.height, c.height);
    EXPECT_EQ(sps.vuiPresent, s.vui);
    EXPECT_EQ(sps.aspectRatioInfoPresent, s.vui && s.v.aspectIdc >= 0);
    EXPECT_EQ(sps.sarWidth, c.sarW);
    EXPECT_EQ(sps.sarHeight, c.sarH);
    // Presence is nested: colour needs the signal type, which needs the VUI. Where the description
    // is absent the parser must report 2, the standard's code for unspecified, and not 0.
    const bool signal = s.vui && s.v.fullRange >= 0;
    EXPECT_EQ(sps.videoSignalTypePresent, signal);
    EXPECT_EQ(sps.videoFullRange, signal && s.v.fullRange == 1);
    const bool colour = signal && s.v.primaries >= 0;
    EXPECT_EQ(sps.colourDescriptionPresent, colour);
    EXPECT_EQ(sps.colourPrimaries, colour ? s.v.primaries : 2);
    EXPECT_EQ(sps.transferCharacteristics, colour ? s.v.transfer : 2);
    EXPECT_EQ(sps.matrixCoefficients, colour ? s.v.matrix : 2);
    EXPECT_EQ(sps.timingInfoPresent, s.vui && s.v.timing);
    if (s.vui && s.v.timing) {
        EXPECT_EQ(sps.numUnitsInTick, 1001u);
        EXPECT_EQ(sps.timeScale, 60000u);
    }
    EXPECT_EQ(sps.nalHrdPresent, s.vui && s.v.nalHrd);
    EXPECT_EQ(sps.picStructPresent, s.vui && s.v.picStruct);
    EXPECT_EQ(sps.bitstreamRestriction, s.vui);
    EXPECT_EQ(sps.maxNumReorderFrames, s.vui ? 2u : 0u);
    EXPECT_EQ(sps.maxDecFrameBuffering, s.vui ? 4u : 0u);
}

// Cut short anywhere, an SPS whose VUI runs to its last field never parses: the parser notices
// the missing bits instead of reading past the end. Only the stop bit may go alone.
TEST_P(SpsParseTest, EveryTruncationFails) {
    const ParseCase& c = GetParam();
    SpsFields s = c.fields;
    if (!s.vui) return;
    const Bytes unit = WriteSps(s);
    // A last byte of 0x80 holds nothing but the stop bit and padding, so losing it costs no field
    // and that cut is not required to fail. Otherwise the last byte still carries field bits, and
    // every shorter prefix must be refused.
    const size_t needed = unit.back() == 0x80 ? unit.size() - 1 : unit.size();
    for (size_t n = 0; n < needed; ++n) {
        H264Sps sps;
        EXPECT_FALSE(Parse(Bytes(unit.begin(), unit.begin() + static_cast<ptrdiff_t>(n)), &sps))
            << n << " of " << unit.size();
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Syntax, SpsParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             return std::string(info.param.name);
                         });

// Each broken unit has one thing wrong: no bytes, a header alone, NAL type 8, the forbidden top
// bit set (0x67 to 0xE7), or a value just past its limit: chroma format 4, depth 15, id 32, order
// count type 3.
TEST(SpsParse, RefusesWhatIsNoSps) {
    const Bytes good = WriteSps(WithVui(High(1, 8), {1}));
    Bytes pps = good;
    pps[0] = 0x68;
    Bytes forbidden = good;
    forbidden[0] = 0xE7;
    SpsFields chroma = High(1, 8);
    chroma.chroma = 4;
    SpsFields depth = High(1, 8);
    depth.depthLuma = 15;
    SpsFields id = SpsFields{};
    id.id = 32;
    const Bytes cases[] = {{},
                           {0x67},
                           pps,
                           forbidden,
                           WriteSps(chroma),
                           WriteSps(depth),
                           WriteSps(id),
                           WriteSps(PocType(SpsFields{}, 3))};
    for (const Bytes& unit : cases) {
        H264Sps sps;
        EXPECT_FALSE(Parse(unit, &sps)) << unit.size();
    }
    H264Sps sps;
    // Called directly because Parse always hands over a non-null pointer.
    EXPECT_FALSE(ParseH264Sps(nullptr, 10, &sps));
    EXPECT_FALSE(ParseH264Sps(good.data(), good.size(), nullptr));
}

// libx264's own SPS, written with the settings a describing reader must find again.
TEST(SpsParse, ReadsWhatLibx264Wrote) {
    vtest::VideoEncodeSettings settings;
    settings.width = 80;
    settings.height = 48;
    settings.frames = 1;
    settings.pixFmt = AV_PIX_FMT_YUVJ420P;  // how libavcodec asks libx264 for full range
    // x264-params separates its entries with colons, so the one inside 7:3 has to be escaped. The
    // ratio is not in the standard's table, which forces the extended form with explicit width and
    // height.
    settings.options = {
        {"x264-params", "sar=7\\:3:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"}};
    const vtest::EncodedVideo video = vtest::EncodeTestPictures(settings);
    ASSERT_TRUE(video.ok) << video.error;
    ASSERT_FALSE(video.sps.empty());
    H264Sps sps;
    ASSERT_TRUE(Parse(video.sps, &sps));
    // These three bytes sit at fixed places after the NAL header, so they can be compared raw,
    // without relying on the parser.
    EXPECT_EQ(sps.profileIdc, video.sps[1]);
    EXPECT_EQ(sps.constraintFlags, video.sps[2]);
    EXPECT_EQ(sps.levelIdc, video.sps[3]);
    EXPECT_EQ(sps.width, 80u);
    EXPECT_EQ(sps.height, 48u);
    EXPECT_TRUE(sps.frameMbsOnly);
    EXPECT_EQ(sps.aspectRatioIdc, kExtendedSar);
    EXPECT_EQ(sps.sarWidth, 7);
    EXPECT_EQ(sps.sarHeight, 3);
    EXPECT_TRUE(sps.videoFullRange);
    EXPECT_TRUE(sps.colourDescriptionPresent);
    EXPECT_EQ(sps.colourPrimaries, 9);
    EXPECT_EQ(sps.transferCharacteristics, 16);
    EXPECT_EQ(sps.matrixCoefficients, 9);
}

Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The expected units are listed in the order they occur in the sample, without start codes or
// length prefixes.
struct FindCase {
    const char* name;
    Bytes sample;
    H264Form form;
    std::vector<Bytes> sps, pps, ext;
};

// The low five bits of the first byte give the NAL type: 7 for the two SPS, 8 for the PPS, 13 for
// the extension, 5 for the IDR slice. The search test compares these units as bytes and never
// parses them.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const Bytes kSps2 = {0x67, 0x64, 0x00, 0x28, 0xAC, 0x00};  // ends in a zero of its own
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kExt = {0x6D, 0x10};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSc4 = {0, 0, 0, 1};
const Bytes kSc3 = {0, 0, 1};

// Zeros before a start code or at the sample's end belong to no unit, and a repeated SPS is
// reported twice. In the length-prefixed form a bad size ends the search but keeps earlier finds:
// a prefix of 9 with 4 bytes left loses the PPS, not the SPS before it, and a size of 0 hides the
// PPS behind it.
std::vector<FindCase> FindCases() {
    return {
        {"StartCodes",
         Join({kSc4, kSps, kSc4, kPps, kSc3, kIdr}),
         H264Form::kStartCodes,
         {kSps},
         {kPps},
         {}},
        {"StartCodesTrailingZeros",
         Join({kSc3, kSps, {0, 0}, kSc4, kPps, {0}}),
         H264Form::kStartCodes,
         {kSps},
         {kPps},
         {}},
        {"StartCodesNone", Join({kSc4, kIdr}), H264Form::kStartCodes, {}, {}, {}},
        {"StartCodesTwoSpsAndExtension",
         Join({kSc4, kSps, kSc4, kExt, kSc4, kSps, kSc4, kPps}),
         H264Form::kStartCodes,
         {kSps, kSps},
         {kPps},
         {kExt}},
        {"LengthPrefixed",
         Join({Be32(5), kSps, Be32(4), kPps, Be32(5), kIdr}),
         H264Form::kLengthPrefixed,
         {kSps},
         {kPps},
         {}},
        // A zero at the end of a length-prefixed unit is the unit's.
        {"LengthPrefixedKeepsItsZero",
         Join({Be32(6), kSps2, Be32(4), kPps}),
         H264Form::kLengthPrefixed,
         {kSps2},
         {kPps},
         {}},
        {"LengthPrefixedRunsPastTheEnd",
         Join({Be32(5), kSps, Be32(9), kPps}),
         H264Form::kLengthPrefixed,
         {kSps},
         {},
         {}},
        {"LengthPrefixedZeroSizeStops",
         Join({Be32(0), Be32(4), kPps}),
         H264Form::kLengthPrefixed,
         {},
         {},
         {}},
        {"Empty", {}, H264Form::kStartCodes, {}, {}, {}},
    };
}

// Copying makes EXPECT_EQ compare contents instead of pointers. It reads through the views, so the
// sample must still be alive; BothForms holds its block until the end of the iteration.
std::vector<Bytes> Copies(const std::vector<NalUnitView>& views) {
    std::vector<Bytes> out;
    for (const NalUnitView& v : views) out.emplace_back(v.data, v.data + v.size);
    return out;
}

TEST(FindParameterSets, BothForms) {
    for (const FindCase& c : FindCases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.sample.empty() ? 1 : c.sample.size()]);
        if (!c.sample.empty()) std::memcpy(exact.get(), c.sample.data(), c.sample.size());
        const H264ParameterSets sets =
            FindH264ParameterSets(exact.get(), static_cast<uint32_t>(c.sample.size()), c.form);
        EXPECT_EQ(Copies(sets.sps), c.sps);
        EXPECT_EQ(Copies(sets.pps), c.pps);
        EXPECT_EQ(Copies(sets.spsExtensions), c.ext);
    }
}

}  // namespace
