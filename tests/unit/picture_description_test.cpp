// The readers of ProRes and DNxHD/DNxHR frame headers and what the muxer makes of them: field
// order, pixel aspect and compressor name, on headers built byte by byte, on truncated and
// foreign bytes, and on frames from FFmpeg's own encoders.
#include "muxer/picture_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "muxer/picture_headers.h"
#include "support/video_encode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A ProRes frame atom and a 148-byte frame header, as the encoders write them, with the
// interlace mode and aspect ratio code asked for.
Bytes ProresFrame(uint16_t width, uint16_t height, int interlaceMode, int aspectCode) {
    // The buffer is 172 bytes: an 8-byte atom header, the 148-byte frame header and 16 zero bytes
    // where picture data would follow. The atom size goes in big-endian, so the first four bytes
    // are 00 00 00 AC.
    Bytes frame(8 + 148 + 16, 0);
    const uint32_t size = static_cast<uint32_t>(frame.size());
    frame[0] = static_cast<uint8_t>(size >> 24);
    frame[1] = static_cast<uint8_t>(size >> 16);
    frame[2] = static_cast<uint8_t>(size >> 8);
    frame[3] = static_cast<uint8_t>(size);
    std::memcpy(&frame[4], "icpf", 4);
    // From here offsets count from the frame header, which starts after the atom's size and tag.
    // Its first two bytes hold its own length in big-endian; h[0] is left zero, so writing h[1]
    // gives 148.
    uint8_t* h = &frame[8];
    h[1] = 148;
    std::memcpy(h + 4, "fmpg", 4);
    h[8] = static_cast<uint8_t>(width >> 8);
    h[9] = static_cast<uint8_t>(width);
    h[10] = static_cast<uint8_t>(height >> 8);
    h[11] = static_cast<uint8_t>(height);
    // Shifts bind tighter than |, so mode 1 gives 0x84 and the reserved mode 3 gives 0x8C. The
    // mode has two bits; a value above 3 would spill into the neighbouring bits.
    h[12] = static_cast<uint8_t>(0x80 | interlaceMode << 2);  // 4:2:2
    h[13] = static_cast<uint8_t>(aspectCode << 4 | 3);        // frame rate code 3: 25
    // These are the colour primaries, transfer and matrix codes, 1 being BT.709 in each. With them
    // filled in, the hasColour check in the DescribeProresFrame test shows the codes being
    // ignored, not missing.
    h[14] = h[15] = h[16] = 1;
    return frame;
}

// The first bytes of a DNxHD/DNxHR picture header.
Bytes DnxHeader(uint8_t prefixLast, uint16_t dataOffset, uint8_t fields, uint32_t cid) {
    // The buffer has the same 640 bytes whatever dataOffset says, so a header naming offset 0x2170
    // points past its end. The reader is expected to accept it all the same, from the header
    // fields alone. Bytes 0 and 1 stay zero, as the prefix needs.
    Bytes header(0x280, 0);
    header[2] = static_cast<uint8_t>(dataOffset >> 8);
    header[3] = static_cast<uint8_t>(dataOffset);
    header[4] = prefixLast;
    header[5] = fields;
    // The compression ID is big-endian: 1272 is 0x04F8 and gives 00 00 04 F8. Its last byte is at
    // 0x2B, which makes 0x2C bytes the shortest header that can be read.
    header[0x28] = static_cast<uint8_t>(cid >> 24);
    header[0x29] = static_cast<uint8_t>(cid >> 16);
    header[0x2A] = static_cast<uint8_t>(cid >> 8);
    header[0x2B] = static_cast<uint8_t>(cid);
    return header;
}

TEST(ProresFrameHeader, InterlaceModesAndAspectCodes) {
    const struct {
        int mode, aspect;
        FieldCoding fields;
        ProresAspect read;
    } cases[] = {
        {0, 0, FieldCoding::kProgressive, ProresAspect::kUnknown},
        {1, 1, FieldCoding::kTopFieldFirst, ProresAspect::kSquarePixels},
        {2, 2, FieldCoding::kBottomFieldFirst, ProresAspect::kDisplay4x3},
        {3, 3, FieldCoding::kUnknown, ProresAspect::kDisplay16x9},  // mode 3 is reserved
        {0, 4, FieldCoding::kProgressive, ProresAspect::kUnknown},  // reserved codes
        {0, 15, FieldCoding::kProgressive, ProresAspect::kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", aspect " << c.aspect);
        const Bytes frame = ProresFrame(1440, 1080, c.mode, c.aspect);
        ProresFrameInfo info;
        ASSERT_TRUE(ReadProresFrameHeader(frame.data(), frame.size(), &info));
        EXPECT_EQ(info.width, 1440);
        EXPECT_EQ(info.height, 1080);
        EXPECT_EQ(info.fields, c.fields);
        EXPECT_EQ(info.aspect, c.read);
    }
}

TEST(ProresFrameHeader, RefusesWhatIsNoFrameHeader) {
    const Bytes good = ProresFrame(64, 48, 1, 3);
    // Every truncation short of the aspect byte, and short of the declared header size.
    for (size_t size = 0; size < 8 + 148; ++size) {
        // The cut is a copy of exactly size bytes rather than a shorter length on the full frame,
        // so a read past the end leaves the allocation, where a memory checker can see it. At size
        // 0 data() may be null.
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(size));
        ProresFrameInfo info;
        info.width = 7;
        EXPECT_FALSE(ReadProresFrameHeader(cut.data(), cut.size(), &info)) << size;
        EXPECT_EQ(info.width, 7) << "left as it was";
    }
    Bytes wrongTag = good;
    wrongTag[4] = 'x';
    Bytes tinyHeader = good;
    // Bytes 8 and 9 are the declared header length. Thirteen bytes are h[0] to h[12], while the
    // aspect code sits in h[13]. The buffer itself stays full length, so the declared length alone
    // has to cause the refusal.
    tinyHeader[8] = 0;
    tinyHeader[9] = 13;  // ends before the aspect byte
    for (const Bytes* bad : {&wrongTag, &tinyHeader}) {
        ProresFrameInfo info;
        EXPECT_FALSE(ReadProresFrameHeader(bad->data(), bad->size(), &info));
    }
    ProresFrameInfo info;
    EXPECT_FALSE(ReadProresFrameHeader(nullptr, 100, &info));
}

// The last prefix byte chooses the rule for the data offset. With 0x01 the table accepts 0x0280
// and refuses 0x0284; with 0x03 it accepts 0x0280, 0x0444 and 0x2170, refuses 4 less than the
// first and 4 more than the last, and refuses 0x0282. A field byte of 0 counts as progressive,
// like 1.
TEST(DnxFrameHeader, PrefixesFieldsAndCid) {
    const struct {
        uint8_t prefixLast;
        uint16_t offset;
        uint8_t fields;
        bool known;
        FieldCoding coding;
    } cases[] = {
        {0x01, 0x0280, 0x01, true, FieldCoding::kProgressive},
        {0x02, 0x0280, 0x02, true, FieldCoding::kTopFieldFirst},
        {0x01, 0x0280, 0x03, true, FieldCoding::kBottomFieldFirst},
        {0x03, 0x0280, 0x01, true, FieldCoding::kProgressive},
        {0x03, 0x2170, 0x01, true, FieldCoding::kProgressive},
        {0x03, 0x0444, 0x00, true, FieldCoding::kProgressive},
        {0x01, 0x0284, 0x01, false, FieldCoding::kUnknown},  // DNxHD's offset is fixed
        {0x03, 0x027C, 0x01, false, FieldCoding::kUnknown},
        {0x03, 0x2174, 0x01, false, FieldCoding::kUnknown},
        {0x03, 0x0282, 0x01, false, FieldCoding::kUnknown},  // not a multiple of 4
        {0x04, 0x0280, 0x01, false, FieldCoding::kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.prefixLast) << " " << c.offset << " " << int(c.fields));
        const Bytes header = DnxHeader(c.prefixLast, c.offset, c.fields, 1272);
        DnxFrameInfo info;
        ASSERT_EQ(ReadDnxFrameHeader(header.data(), header.size(), &info), c.known);
        EXPECT_EQ(info.fields, c.coding);
        EXPECT_EQ(info.cid, c.known ? 1272u : 0u);
    }
    Bytes notZero = DnxHeader(0x01, 0x0280, 0x01, 1235);
    notZero[1] = 1;
    DnxFrameInfo info;
    EXPECT_FALSE(ReadDnxFrameHeader(notZero.data(), notZero.size(), &info));
    const Bytes good = DnxHeader(0x01, 0x0280, 0x01, 1235);
    for (size_t size = 0; size < 0x2C; ++size) {
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(size));
        EXPECT_FALSE(ReadDnxFrameHeader(cut.data(), cut.size(), &info)) << size;
    }
    EXPECT_TRUE(ReadDnxFrameHeader(good.data(), 0x2C, &info));
    EXPECT_FALSE(ReadDnxFrameHeader(nullptr, 0x280, &info));
}

// The pixel aspect that shows the whole frame at the display aspect the header names; square
// pixels and frames without a size keep the set-up's value.
TEST(DescribeProresFrame, PixelAspectFromTheDisplayAspect) {
    // The pixel aspect is the display aspect times height over width, reduced. For 1440x1080 at
    // 16:9 that is 16*1080 / (9*1440) = 17280/12960 = 4/3; for 720x576 at 4:3 it is 2304/2160 =
    // 16/15. The last row reaches 1048560/9 = 349520/3, so neither the products nor the result may
    // be held in 16 bits.
    const struct {
        uint16_t width, height;
        int code;
        AVRational sar;  // 0/0: unchanged
    } cases[] = {
        {1440, 1080, 3, {4, 3}}, {1920, 1080, 3, {0, 0}},    {720, 576, 2, {16, 15}},
        {720, 480, 3, {32, 27}}, {960, 720, 3, {4, 3}},      {1440, 1080, 2, {1, 1}},
        {1440, 1080, 1, {0, 0}}, {1440, 1080, 0, {0, 0}},    {0, 1080, 3, {0, 0}},
        {1440, 0, 3, {0, 0}},    {65535, 65535, 3, {16, 9}}, {1, 65535, 3, {349520, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " code " << c.code);
        const Bytes frame = ProresFrame(c.width, c.height, 0, c.code);
        const PictureDescription d =
            DescribeProresFrame(frame.data(), frame.size(), MakeFourcc("apch"));
        // A 4:3 picture in 1440x1080 is square: no change either.
        const AVRational expected = c.sar.num == c.sar.den ? AVRational{0, 0} : c.sar;
        // The {1, 1} row and the {0, 0} rows both end up here as 0/0, the value that means no
        // aspect was named. A description with 1/1 would therefore fail this check.
        EXPECT_EQ(d.sampleAspect.num, expected.num);
        EXPECT_EQ(d.sampleAspect.den, expected.den);
        EXPECT_EQ(d.fieldOrder, AV_FIELD_PROGRESSIVE);
        EXPECT_FALSE(d.hasColour) << "the host's colour codes keep precedence";
    }
}

// The name follows from the fourcc and the field order from the frame, independently of each
// other. So the H264 row has a readable frame and a field order but no name, and mode 3 leaves the
// order unknown while the name stays.
TEST(DescribeProresFrame, FieldOrderAndNameByFourcc) {
    const struct {
        Fourcc fourcc;
        int mode;
        AVFieldOrder order;
        const char* name;
    } cases[] = {
        {MakeFourcc("apco"), 0, AV_FIELD_PROGRESSIVE, "Apple ProRes 422 Proxy"},
        {MakeFourcc("apcs"), 1, AV_FIELD_TB, "Apple ProRes 422 LT"},
        {MakeFourcc("apcn"), 2, AV_FIELD_BT, "Apple ProRes 422"},
        {MakeFourcc("apch"), 3, AV_FIELD_UNKNOWN, "Apple ProRes 422 HQ"},
        {MakeFourcc("ap4h"), 1, AV_FIELD_TB, "Apple ProRes 4444"},
        {MakeFourcc("ap4x"), 2, AV_FIELD_BT, "Apple ProRes 4444 XQ"},
        {MakeFourcc("H264"), 0, AV_FIELD_PROGRESSIVE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourcc);
        const Bytes frame = ProresFrame(720, 486, c.mode, 0);
        const PictureDescription d = DescribeProresFrame(frame.data(), frame.size(), c.fourcc);
        EXPECT_EQ(d.fieldOrder, c.order);
        if (c.name == nullptr) {
            EXPECT_EQ(d.compressorName, nullptr);
        } else {
            EXPECT_STREQ(d.compressorName, c.name);
        }
    }
    // An unreadable frame still has its profile's name, and nothing else.
    const uint8_t junk[4] = {1, 2, 3, 4};
    // Four bytes do not even hold the atom's size and tag, so the header read fails and what needs
    // the frame keeps its unset value: unknown order and an aspect with denominator 0.
    const PictureDescription d = DescribeProresFrame(junk, sizeof junk, MakeFourcc("apcn"));
    EXPECT_EQ(d.fieldOrder, AV_FIELD_UNKNOWN);
    EXPECT_EQ(d.sampleAspect.den, 0);
    EXPECT_STREQ(d.compressorName, "Apple ProRes 422");
}

TEST(DescribeDnxFrame, FieldOrderAndNameByCid) {
    const struct {
        uint32_t cid;
        uint8_t fields;
        AVFieldOrder order;
        const char* name;
    } cases[] = {
        {1235, 0x01, AV_FIELD_PROGRESSIVE, "DNxHD"},
        {1242, 0x02, AV_FIELD_TB, "DNxHD"},
        {1243, 0x03, AV_FIELD_BT, "DNxHD"},
        {1270, 0x01, AV_FIELD_PROGRESSIVE, "DNxHR 444"},
        {1271, 0x01, AV_FIELD_PROGRESSIVE, "DNxHR HQX"},
        {1272, 0x01, AV_FIELD_PROGRESSIVE, "DNxHR HQ"},
        {1273, 0x01, AV_FIELD_PROGRESSIVE, "DNxHR SQ"},
        {1274, 0x01, AV_FIELD_PROGRESSIVE, "DNxHR LB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cid);
        const Bytes header = DnxHeader(c.cid >= 1270 ? 0x03 : 0x01, 0x0280, c.fields, c.cid);
        const PictureDescription d = DescribeDnxFrame(header.data(), header.size());
        EXPECT_EQ(d.fieldOrder, c.order);
        EXPECT_STREQ(d.compressorName, c.name);
        EXPECT_EQ(d.sampleAspect.den, 0) << "a DNx header names no aspect";
    }
    // At 64 bytes the buffer is longer than the 0x2C the reader needs, so it is the zero prefix
    // and offset that are refused, not the length. The name is missing as well, since here it
    // comes from the cid inside the header and not from a fourcc, as it does for ProRes.
    const uint8_t junk[64] = {};
    const PictureDescription d = DescribeDnxFrame(junk, sizeof junk);
    EXPECT_EQ(d.fieldOrder, AV_FIELD_UNKNOWN);
    EXPECT_EQ(d.compressorName, nullptr);
}

// Frames from FFmpeg's own encoders read as what they are.
TEST(PictureHeaders, EncodedFramesReadBack) {
    vtest::VideoEncodeSettings prores;
    prores.encoder = "prores_ks";
    prores.width = 96;
    prores.height = 64;
    prores.pixFmt = AV_PIX_FMT_YUV422P10LE;
    prores.frames = 1;
    prores.globalHeader = false;
    const vtest::EncodedVideo proresFrames = vtest::EncodeTestPictures(prores);
    ASSERT_TRUE(proresFrames.ok) << proresFrames.error;
    ProresFrameInfo proresInfo;
    const Bytes& p = proresFrames.packets.at(0).data;
    ASSERT_TRUE(ReadProresFrameHeader(p.data(), p.size(), &proresInfo));
    EXPECT_EQ(proresInfo.width, 96);
    EXPECT_EQ(proresInfo.height, 64);
    EXPECT_EQ(proresInfo.fields, FieldCoding::kProgressive);
    EXPECT_EQ(proresInfo.aspect, ProresAspect::kUnknown);  // FFmpeg's encoders leave it out

    // The size is 256x128 because FFmpeg's dnxhd encoder refuses pictures smaller than 256x120;
    // the 96x64 used for ProRes would not open.
    vtest::VideoEncodeSettings dnx;
    dnx.encoder = "dnxhd";
    dnx.width = 256;
    dnx.height = 128;
    dnx.pixFmt = AV_PIX_FMT_YUV422P;
    dnx.frames = 1;
    dnx.globalHeader = false;
    dnx.options = {{"profile", "dnxhr_sq"}};
    const vtest::EncodedVideo dnxFrames = vtest::EncodeTestPictures(dnx);
    ASSERT_TRUE(dnxFrames.ok) << dnxFrames.error;
    DnxFrameInfo dnxInfo;
    const Bytes& d = dnxFrames.packets.at(0).data;
    ASSERT_TRUE(ReadDnxFrameHeader(d.data(), d.size(), &dnxInfo));
    EXPECT_EQ(dnxInfo.cid, 1273u);
    EXPECT_EQ(dnxInfo.fields, FieldCoding::kProgressive);
}

using Options = std::vector<std::pair<std::string, std::string>>;

// An SPS from libx264 opened with the given codec options.
Bytes X264Sps(const Options& options) {
    vtest::VideoEncodeSettings settings;
    settings.width = 64;
    settings.height = 64;
    settings.frames = 1;
    settings.options = options;
    const vtest::EncodedVideo video = vtest::EncodeTestPictures(settings);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed encode is
    // reported here and the SPS is returned as it is. Callers that go on must cope with an empty
    // one.
    EXPECT_TRUE(video.ok) << video.error;
    return video.sps;
}

Bytes WithStartCode(const Bytes& unit) {
    Bytes out(4 + unit.size(), 0);
    out[3] = 1;
    std::copy(unit.begin(), unit.end(), out.begin() + 4);
    return out;
}

// Colour and range are separate answers. The full-range row names a range with no colour codes,
// and the BT.709 row gets AVCOL_RANGE_MPEG without asking, because an SPS that carries colour
// codes also carries the range flag. An interlaced SPS leaves the order unknown, as it allows
// field coding without saying which field is first. Square pixels read as 0/0, the same as no
// aspect.
TEST(DescribeH264Pictures, WhatTheSpsSays) {
    const struct {
        const char* name;
        Options options;
        AVFieldOrder order;
        AVRational sar;
        std::vector<int> colour;  // primaries, transfer, matrix; empty: none
        AVColorRange range;
    } cases[] = {
        {"plain", {}, AV_FIELD_PROGRESSIVE, {0, 0}, {}, AVCOL_RANGE_UNSPECIFIED},
        {"4:3 pixels",
         {{"aspect", "4/3"}},
         AV_FIELD_PROGRESSIVE,
         {4, 3},
         {},
         AVCOL_RANGE_UNSPECIFIED},
        {"square pixels",
         {{"aspect", "1/1"}},
         AV_FIELD_PROGRESSIVE,
         {0, 0},
         {},
         AVCOL_RANGE_UNSPECIFIED},
        {"NTSC 16:9 pixels",
         {{"aspect", "32/27"}},
         AV_FIELD_PROGRESSIVE,
         {32, 27},
         {},
         AVCOL_RANGE_UNSPECIFIED},
        {"BT.709",
         {{"color_primaries", "bt709"}, {"color_trc", "bt709"}, {"colorspace", "bt709"}},
         AV_FIELD_PROGRESSIVE,
         {0, 0},
         {1, 1, 1},
         AVCOL_RANGE_MPEG},
        {"BT.2020 PQ",
         {{"color_primaries", "bt2020"}, {"color_trc", "smpte2084"}, {"colorspace", "bt2020nc"}},
         AV_FIELD_PROGRESSIVE,
         {0, 0},
         {9, 16, 9},
         AVCOL_RANGE_MPEG},
        {"full range", {{"color_range", "pc"}}, AV_FIELD_PROGRESSIVE, {0, 0}, {}, AVCOL_RANGE_JPEG},
        {"interlaced",
         {{"flags", "+ildct"}},
         AV_FIELD_UNKNOWN,
         {0, 0},
         {},
         AVCOL_RANGE_UNSPECIFIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sps = X264Sps(c.options);
        ASSERT_FALSE(sps.empty());
        const Bytes inBand = WithStartCode(sps);
        // The low five bits of 0x65 are 5, an IDR slice, so this sample holds no SPS and the
        // answer has to come from the parameter sets.
        const Bytes slice = WithStartCode({0x65, 0x88, 0x84, 0x00});
        // The same from the sample itself and from the host's parameter sets.
        for (const bool fromSample : {true, false}) {
            SCOPED_TRACE(fromSample ? "in band" : "from the parameter sets");
            const Bytes& sample = fromSample ? inBand : slice;
            const PictureDescription d =
                DescribeH264Pictures(sample.data(), sample.size(), inBand.data(), inBand.size());
            EXPECT_EQ(d.fieldOrder, c.order);
            EXPECT_EQ(d.sampleAspect.num, c.sar.num);
            EXPECT_EQ(d.sampleAspect.den, c.sar.den);
            EXPECT_EQ(d.hasColour, !c.colour.empty());
            if (!c.colour.empty()) {
                EXPECT_EQ((std::vector<int>{d.primaries, d.transfer, d.matrix}), c.colour);
            }
            EXPECT_EQ(d.range, c.range);
            EXPECT_STREQ(d.compressorName, "H.264");
        }
    }
}

// The sample's own SPS is the one in effect for its pictures; one that does not parse, or none
// at all, leaves the rest to the parameter sets, and without any the name alone.
TEST(DescribeH264Pictures, WhichSpsCounts) {
    const Bytes square = WithStartCode(X264Sps({}));
    const Bytes wide = WithStartCode(X264Sps({{"aspect", "4/3"}}));
    // Eight bytes are the start code, the unit's type byte and the profile, constraint and level
    // bytes. The unit still looks like an SPS, but it ends before its first variable-length field
    // and cannot be parsed.
    const Bytes broken(wide.begin(), wide.begin() + 8);
    const Bytes slice = WithStartCode({0x41, 0x9A, 0x00, 0x10});
    // A pixel aspect numerator of 4 shows that the wide SPS was used, and 0 that the square one or
    // none was. The field order tells these last two apart, being progressive only when an SPS was
    // parsed.
    const struct {
        const char* name;
        const Bytes* sample;
        const Bytes* sets;
        int sarNum;
        AVFieldOrder order;
    } cases[] = {
        {"sample before parameter sets", &square, &wide, 0, AV_FIELD_PROGRESSIVE},
        {"sample alone", &wide, nullptr, 4, AV_FIELD_PROGRESSIVE},
        {"broken in band", &broken, &wide, 4, AV_FIELD_PROGRESSIVE},
        {"nothing anywhere", &slice, nullptr, 0, AV_FIELD_UNKNOWN},
        {"broken alone", &broken, &broken, 0, AV_FIELD_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureDescription d = DescribeH264Pictures(
            c.sample->data(), c.sample->size(), c.sets != nullptr ? c.sets->data() : nullptr,
            c.sets != nullptr ? c.sets->size() : 0);
        EXPECT_EQ(d.sampleAspect.num, c.sarNum);
        EXPECT_EQ(d.fieldOrder, c.order);
        EXPECT_STREQ(d.compressorName, "H.264");
    }
    const PictureDescription none = DescribeH264Pictures(nullptr, 0, nullptr, 0);
    EXPECT_FALSE(none.hasColour);
}

// Only what the description names changes; the rest stays as the set-up left it.
TEST(ApplyPictureDescription, ChangesOnlyWhatItNames) {
    AVFormatContext* context = avformat_alloc_context();
    ASSERT_NE(context, nullptr);
    AVStream* stream = avformat_new_stream(context, nullptr);
    ASSERT_NE(stream, nullptr);
    AVCodecParameters* par = stream->codecpar;
    par->field_order = AV_FIELD_PROGRESSIVE;
    par->sample_aspect_ratio = AVRational{1, 1};
    par->color_primaries = AVCOL_PRI_BT709;
    par->color_trc = AVCOL_TRC_BT709;
    par->color_space = AVCOL_SPC_BT709;

    // An empty description must not write its unset values over the set-up's: the unknown field
    // order leaves progressive in place, and the 0/0 aspect leaves 1/1 in codecpar. The stream's
    // own aspect stays 0 as well, so the value in codecpar is not copied across either.
    ApplyPictureDescription(PictureDescription{}, stream);
    EXPECT_EQ(par->field_order, AV_FIELD_PROGRESSIVE);
    EXPECT_EQ(par->sample_aspect_ratio.num, 1);
    EXPECT_EQ(stream->sample_aspect_ratio.num, 0);
    EXPECT_EQ(par->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(par->color_range, AVCOL_RANGE_UNSPECIFIED);
    EXPECT_EQ(av_dict_get(stream->metadata, "encoder", nullptr, 0), nullptr);

    PictureDescription d;
    d.fieldOrder = AV_FIELD_TB;
    d.sampleAspect = AVRational{4, 3};
    d.hasColour = true;
    d.primaries = AVCOL_PRI_BT2020;
    d.transfer = AVCOL_TRC_SMPTE2084;
    d.matrix = AVCOL_SPC_BT2020_NCL;
    d.range = AVCOL_RANGE_JPEG;
    d.compressorName = "H.264";
    ApplyPictureDescription(d, stream);
    EXPECT_EQ(par->field_order, AV_FIELD_TB);
    EXPECT_EQ(av_cmp_q(par->sample_aspect_ratio, AVRational{4, 3}), 0);
    // The aspect is kept in two places, and libavformat's header write refuses a stream where both
    // are set and clearly differ, so the two have to change together.
    EXPECT_EQ(av_cmp_q(stream->sample_aspect_ratio, AVRational{4, 3}), 0);
    EXPECT_EQ(par->color_primaries, AVCOL_PRI_BT2020);
    EXPECT_EQ(par->color_trc, AVCOL_TRC_SMPTE2084);
    EXPECT_EQ(par->color_space, AVCOL_SPC_BT2020_NCL);
    EXPECT_EQ(par->color_range, AVCOL_RANGE_JPEG);
    const AVDictionaryEntry* name = av_dict_get(stream->metadata, "encoder", nullptr, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->value, "H.264");
    ApplyPictureDescription(d, nullptr);  // no stream: nothing to do
    avformat_free_context(context);
}

}  // namespace
