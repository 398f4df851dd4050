// What the written files say about their pictures: field order, pixel aspect and display size,
// colour, compressor name. Each case encodes a real source file with the ffmpeg CLI, hands its
// packets to the loaded plug-in as a host would, and compares the boxes of the result with the
// known values and with what `ffmpeg -c copy` writes for the same source.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t FourccOf(const char* text) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && text[i] != 0; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return v;
}

// The units of a sample whose units each follow a 4-byte big-endian size.
std::vector<Bytes> LengthPrefixedUnits(const Bytes& sample) {
    std::vector<Bytes> units;
    size_t at = 0;
    while (at + 4 <= sample.size()) {
        const size_t size = Be32(sample, at);
        if (size > sample.size() - at - 4) break;
        units.emplace_back(sample.begin() + static_cast<long>(at + 4),
                           sample.begin() + static_cast<long>(at + 4 + size));
        at += 4 + size;
    }
    return units;
}

// The first SPS and PPS of an avcC record.
bool AvccParameterSets(const Bytes& avcc, Bytes* sps, Bytes* pps) {
    if (avcc.size() < 8 || avcc[0] != 1 || (avcc[5] & 0x1F) == 0) return false;
    size_t at = 6;
    const size_t spsSize = Be16(avcc, at);
    if (avcc.size() < at + 2 + spsSize + 3) return false;
    sps->assign(avcc.begin() + static_cast<long>(at + 2),
                avcc.begin() + static_cast<long>(at + 2 + spsSize));
    at += 2 + spsSize;
    if (avcc[at] == 0) return false;
    const size_t ppsSize = Be16(avcc, at + 1);
    if (avcc.size() < at + 3 + ppsSize) return false;
    pps->assign(avcc.begin() + static_cast<long>(at + 3),
                avcc.begin() + static_cast<long>(at + 3 + ppsSize));
    return true;
}

// The boxes of a file's first video track that describe its pictures.
struct Boxes {
    int fiel = -1;          // the field box's two bytes, -1 without one
    AVRational pasp{0, 0};  // 0/0 without a box
    int taptWidth = 0;      // clean-aperture width of the MOV "tapt" box, 0 without one
    int taptHeight = 0;
    int tkhdWidth = 0, tkhdHeight = 0;
    std::vector<int> colr;   // primaries, transfer, matrix; empty without a box
    std::string compressor;  // the sample entry's compressor name

    // The pixel aspect a reader assumes: square without a box.
    AVRational ShownAspect() const { return pasp.den == 0 ? AVRational{1, 1} : pasp; }
};

Boxes ReadBoxes(const std::string& path, const char* sampleEntry) {
    Boxes d;
    const Bytes fiel = AtomBytes(path, "fiel");
    if (fiel.size() >= 10) d.fiel = Be16(fiel, 8);
    const Bytes pasp = AtomBytes(path, "pasp");
    if (pasp.size() >= 16)
        d.pasp = AVRational{static_cast<int>(Be32(pasp, 8)), static_cast<int>(Be32(pasp, 12))};
    const Bytes clef = AtomBytes(path, "clef");
    if (clef.size() >= 20) {
        d.taptWidth = static_cast<int>(Be32(clef, 12) >> 16);
        d.taptHeight = static_cast<int>(Be32(clef, 16) >> 16);
    }
    const Bytes tkhd = AtomBytes(path, "tkhd");
    if (tkhd.size() >= 92) {
        const size_t at = tkhd[8] == 1 ? 96 : 84;
        d.tkhdWidth = static_cast<int>(Be32(tkhd, at) >> 16);
        d.tkhdHeight = static_cast<int>(Be32(tkhd, at + 4) >> 16);
    }
    const Bytes colr = AtomBytes(path, "colr");
    if (colr.size() >= 18) d.colr = {Be16(colr, 12), Be16(colr, 14), Be16(colr, 16)};
    // Sample entry: 8-byte header, 6 reserved, data reference 2, then 16 bytes of version,
    // vendor and qualities, 4 of size, 8 of resolution, 4 data size, 2 frame count: the
    // compressor name's length byte is at 50.
    const Bytes entry = AtomBytes(path, sampleEntry);
    if (entry.size() >= 82 && entry[50] <= 31)
        d.compressor.assign(entry.begin() + 51, entry.begin() + 51 + entry[50]);
    return d;
}

// What ffprobe reads of the stream: field order, aspect ratios, colour, one "key=value" per
// line.
std::string ProbeDescription(const std::string& path) {
    return RunCommand(ShellQuote(VANDRY_FFPROBE) +
                      " -v error -select_streams v:0 -show_entries "
                      "stream=field_order,sample_aspect_ratio,display_aspect_ratio,"
                      "color_primaries,color_transfer,color_space -of default=nw=1 " +
                      ShellQuote(path));
}

std::ostream& operator<<(std::ostream& os, AVRational r) {
    return os << r.num << ":" << r.den;
}

std::ostream& operator<<(std::ostream& os, const Boxes& d) {
    os << "fiel " << d.fiel << ", pasp " << d.pasp << ", tapt " << d.taptWidth << "x"
       << d.taptHeight << ", tkhd " << d.tkhdWidth << "x" << d.tkhdHeight << ", colr";
    for (int v : d.colr) os << " " << v;
    return os << ", name \"" << d.compressor << "\"";
}

bool SameRatio(AVRational a, AVRational b) {
    return av_cmp_q(a, b) == 0 || (a.den == 0 && b.den == 0);
}

enum class ParameterSets { kSlots, kInBand };

// The test source, made with the ffmpeg CLI from three test pictures.
struct Source {
    const char* size;
    const char* filters;  // before the colour tags; "" for none
    const char* colour;   // setparams colour tags of the frames; "" for none
    const char* encoder;  // encoder and its options
    const char* container;
};

// What the host's record says, and the sample entry the file gets.
struct Record {
    const char* fourcc;
    int dnxProfile;
    const char* sampleEntry;
};

struct DescribeCase {
    const char* name;
    Source source;
    Record record;
    int proresAspectCode;  // put into every ProRes frame header; -1 leaves the encoder's 0
    ParameterSets parameterSets;
    bool shownLikeCopy;  // the copy shows the pictures at the same aspect
    Boxes expected;
};

void PrintTo(const DescribeCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr const char* kBt709 = "color_primaries=bt709:color_trc=bt709:colorspace=bt709";
constexpr const char* kProresHq = "-c:v prores_ks -profile:v 3";
constexpr const char* kDnxhrHq = "-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p";
constexpr const char* kBt2020Pq = "color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc";
constexpr const char* kX264 = "-c:v libx264 -preset ultrafast";
constexpr int kKeep = -1;

// Progressive square-pixel files keep exactly the boxes they always had: ProRes its fiel 1/0
// and pasp 1:1, H.264 and DNxHR neither pasp nor (untagged H.264) colr. Only the compressor
// name is new.
const DescribeCase kCases[] = {
    {"ProresProgressive",
     {"720x576", "", kBt709, kProresHq, "mov"},
     {"apch", 0, "apch"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {0x0100, {1, 1}, 0, 0, 720, 576, {1, 1, 1}, "Apple ProRes 422 HQ"}},
    {"ProresTopFieldFirst",
     {"720x576", "setfield=tff", kBt709, "-flags +ildct -c:v prores_ks -profile:v 3", "mov"},
     {"apch", 0, "apch"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {0x0209, {1, 1}, 0, 0, 720, 576, {1, 1, 1}, "Apple ProRes 422 HQ"}},
    {"ProresBottomFieldFirst",
     {"720x576", "setfield=bff", kBt709, "-flags +ildct -c:v prores_ks -profile:v 2", "mov"},
     {"apcn", 0, "apcn"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {0x020E, {1, 1}, 0, 0, 720, 576, {1, 1, 1}, "Apple ProRes 422"}},
    // Code 3: the frame is shown at 16:9.
    {"Prores1440x1080Anamorphic",
     {"1440x1080", "setsar=4/3", kBt709, kProresHq, "mov"},
     {"apch", 0, "apch"},
     3,
     ParameterSets::kSlots,
     true,
     {0x0100, {4, 3}, 1920, 1080, 1440, 1080, {1, 1, 1}, "Apple ProRes 422 HQ"}},
    // Code 2: the frame is shown at 4:3.
    {"ProresPal4x3",
     {"720x576", "setsar=16/15", kBt709, "-c:v prores_ks -profile:v 0", "mov"},
     {"apco", 0, "apco"},
     2,
     ParameterSets::kSlots,
     true,
     {0x0100, {16, 15}, 768, 576, 720, 576, {1, 1, 1}, "Apple ProRes 422 Proxy"}},
    {"ProresSquarePixelCode",
     {"1920x1080", "", kBt709, "-c:v prores_ks -profile:v 4 -pix_fmt yuv444p10le", "mov"},
     {"ap4h", 0, "ap4h"},
     1,
     ParameterSets::kSlots,
     true,
     {0x0100, {1, 1}, 0, 0, 1920, 1080, {1, 1, 1}, "Apple ProRes 4444"}},
    // The copy keeps its source's pasp 1:1; square either way.
    {"DnxhrProgressive",
     {"1440x1080", "", kBt709, kDnxhrHq, "mov"},
     {"AVHD", 3, "AVdh"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {0, 0}, 0, 0, 1440, 1080, {1, 1, 1}, "DNxHR HQ"}},
    // DNxHR headers carry no aspect ratio and the host's record none either: the pictures stay
    // square where the copy keeps its source's 4:3.
    {"Dnxhr1440x1080Anamorphic",
     {"1440x1080", "setsar=4/3", kBt709, "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p", "mov"},
     {"AVHD", 1, "AVdh"},
     kKeep,
     ParameterSets::kSlots,
     false,
     {-1, {0, 0}, 0, 0, 1440, 1080, {1, 1, 1}, "DNxHR LB"}},
    // An SPS without aspect or colour: no pasp, no colr, as ever (the copy keeps its source's
    // pasp 1:1).
    {"H264Progressive",
     {"640x360", "", "", kX264, "mp4"},
     {"VT64", 0, "avc1"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {0, 0}, 0, 0, 640, 360, {}, "H.264"}},
    // The MP4 track header carries the display width.
    {"H2641440x1080AnamorphicMp4",
     {"1440x1080", "setsar=4/3", "", kX264, "mp4"},
     {"VT64", 0, "avc1"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {4, 3}, 0, 0, 1920, 1080, {}, "H.264"}},
    {"H2641440x1080AnamorphicMov",
     {"1440x1080", "setsar=4/3", "", kX264, "mov"},
     {"H264", 0, "avc1"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {4, 3}, 1920, 1080, 1440, 1080, {}, "H.264"}},
    {"H264Bt709",
     {"640x360", "", kBt709, kX264, "mp4"},
     {"VT64", 0, "avc1"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {0, 0}, 0, 0, 640, 360, {1, 1, 1}, "H.264"}},
    {"H264Bt2020Pq",
     {"640x360", "", kBt2020Pq, kX264, "mp4"},
     {"VT64", 0, "avc1"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {0, 0}, 0, 0, 640, 360, {9, 16, 9}, "H.264"}},
    // Field-coded H.264: MOV has no field box for it, and readers take the order from the
    // stream, in either file.
    {"H264InterlacedTopFieldFirst",
     {"720x576", "setfield=tff", "", "-flags +ildct+ilme -c:v libx264 -preset ultrafast", "mov"},
     {"H264", 0, "avc1"},
     kKeep,
     ParameterSets::kSlots,
     true,
     {-1, {0, 0}, 0, 0, 720, 576, {}, "H.264"}},
    // No parameter sets from the host: the first sample's own SPS says it all.
    {"H264InBandAnamorphicBt709Mov",
     {"1440x1080", "setsar=4/3", kBt709, kX264, "mov"},
     {"H264", 0, "avc1"},
     kKeep,
     ParameterSets::kInBand,
     true,
     {-1, {4, 3}, 1920, 1080, 1440, 1080, {1, 1, 1}, "H.264"}},
};

// The ffprobe lines without the aspect ratios.
std::string WithoutAspect(const std::string& probed) {
    std::string out;
    size_t at = 0;
    while (at < probed.size()) {
        size_t end = probed.find('\n', at);
        if (end == std::string::npos) end = probed.size();
        const std::string line = probed.substr(at, end - at);
        if (line.find("aspect_ratio") == std::string::npos) out += line + "\n";
        at = end + 1;
    }
    return out;
}

class PictureDescriptionTest : public testing::TestWithParam<DescribeCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        av_log_set_level(AV_LOG_ERROR);
    }

    // The source's packets written through the plug-in's single-stream row.
    bool WriteThroughPlugin(const DescribeCase& c, const ProbedFile& source,
                            const std::string& path) {
        const uint32_t container =
            std::strcmp(c.source.container, "mp4") == 0 ? Fourcc("CMP4") : Fourcc("AMOV");
        const SingleStreamRow row = plugin_.SingleStream(container);
        if (row.row == nullptr) return false;
        const ProbedStream& video = source.streams.at(0);
        MediaInfoBytes info;
        info.SetFileFourcc(container);
        info.SetNoVideo(0);
        info.SetVideoFourcc(FourccOf(c.record.fourcc));
        info.SetVideoWidth(video.width);
        info.SetVideoHeight(video.height);
        info.SetVideoFramerate(av_q2d(video.avgFrameRate));
        info.SetVideoBitrate(static_cast<int32_t>(video.declaredBitRate));
        info.SetDnxProfile(c.record.dnxProfile);

        std::vector<Bytes> payloads;
        for (const ProbedPacket* p : source.PacketsOf(0)) {
            Bytes payload = p->data;
            // A ProRes encoder that knows the display aspect writes it into the frame header
            // (high nibble of its 14th byte); FFmpeg's leave it at 0, unknown.
            if (c.proresAspectCode >= 0 && payload.size() > 8 + 13)
                payload[8 + 13] =
                    static_cast<uint8_t>(c.proresAspectCode << 4 | (payload[8 + 13] & 0x0F));
            payloads.push_back(std::move(payload));
        }
        if (video.codecId == AV_CODEC_ID_H264) {
            Bytes sps, pps;
            if (!AvccParameterSets(video.extradata, &sps, &pps)) return false;
            if (c.parameterSets == ParameterSets::kSlots) {
                row.setVideoExtraData(nullptr, sps.data(), static_cast<int32_t>(sps.size()),
                                      pps.data(), static_cast<int32_t>(pps.size()));
            }
            // In start-code form, as some hosts hand it over; in band, the parameter sets lead
            // the first sample.
            for (size_t i = 0; i < payloads.size(); ++i) {
                std::vector<Bytes> units = LengthPrefixedUnits(payloads[i]);
                if (i == 0 && c.parameterSets == ParameterSets::kInBand)
                    units.insert(units.begin(), {sps, pps});
                payloads[i] = ToStartCodes(units);
            }
        }
        const std::u16string path16 = U16(path);
        void* file = row.create(path16.c_str(), info.data(), 0);
        row.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
        if (file == nullptr) return false;
        const auto packets = source.PacketsOf(0);
        for (size_t i = 0; i < packets.size(); ++i) {
            SampleBytes sample;
            sample.SetVideoPayload(payloads[i].data(), static_cast<int32_t>(payloads[i].size()));
            sample.SetTimes(ToHostTicks(packets[i]->pts, video.timeBase),
                            ToHostTicks(packets[i]->dts, video.timeBase),
                            ToHostTicks(packets[i]->duration, video.timeBase));
            sample.SetKeyFrame((packets[i]->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0);
            row.writeVideo(file, sample.data(), 0);
        }
        row.close(file, nullptr, nullptr);
        return true;
    }

    PluginLibrary plugin_;
};

TEST_P(PictureDescriptionTest, BoxesDescribeThePictures) {
    const DescribeCase& c = GetParam();
    const std::string ext = std::string(".") + c.source.container;
    const std::string source = TempPath(std::string("source") + ext);
    const std::string copy = TempPath(std::string("copy") + ext);
    const std::string written = TempPath(std::string("written") + ext);
    int exitCode = -1;
    std::string filters = c.source.filters;
    if (*c.source.colour != 0)
        filters += std::string(filters.empty() ? "" : ",") + "setparams=" + c.source.colour;
    if (!filters.empty()) filters = " -vf " + filters;
    const std::string made =
        RunCommand(ShellQuote(VANDRY_FFMPEG) + " -v error -nostdin -f lavfi -i testsrc2=size=" +
                       c.source.size + ":rate=25 -frames:v 3" + filters + " " + c.source.encoder +
                       " -y " + ShellQuote(source) + " 2>&1",
                   &exitCode);
    ASSERT_EQ(exitCode, 0) << made;
    const std::string copied =
        RunCommand(ShellQuote(VANDRY_FFMPEG) + " -v error -nostdin -i " + ShellQuote(source) +
                       " -map 0 -c copy -y " + ShellQuote(copy) + " 2>&1",
                   &exitCode);
    ASSERT_EQ(exitCode, 0) << copied;

    const ProbedFile probed = ProbeFile(source, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    ASSERT_TRUE(WriteThroughPlugin(c, probed, written));

    const Boxes ours = ReadBoxes(written, c.record.sampleEntry);
    const Boxes theirs = ReadBoxes(copy, c.record.sampleEntry);
    const std::string oursProbed = ProbeDescription(written);
    const std::string theirsProbed = ProbeDescription(copy);
    SCOPED_TRACE(testing::Message() << "written: " << ours << "\n"
                                    << oursProbed << "copy: " << theirs << "\n"
                                    << theirsProbed);
    EXPECT_EQ(ours.fiel, c.expected.fiel);
    EXPECT_TRUE(SameRatio(ours.pasp, c.expected.pasp));
    EXPECT_EQ(ours.taptWidth, c.expected.taptWidth);
    EXPECT_EQ(ours.taptHeight, c.expected.taptHeight);
    EXPECT_EQ(ours.tkhdWidth, c.expected.tkhdWidth);
    EXPECT_EQ(ours.tkhdHeight, c.expected.tkhdHeight);
    EXPECT_EQ(ours.colr, c.expected.colr);
    EXPECT_EQ(ours.compressor, c.expected.compressor);

    // Readers see what the copy tells them about the same pictures.
    EXPECT_EQ(ours.fiel, theirs.fiel);
    EXPECT_EQ(AtomBytes(written, "colr"), AtomBytes(copy, "colr"));
    EXPECT_EQ(WithoutAspect(oursProbed), WithoutAspect(theirsProbed));
    if (c.shownLikeCopy) {
        EXPECT_EQ(av_cmp_q(ours.ShownAspect(), theirs.ShownAspect()), 0);
        EXPECT_EQ(ours.taptWidth, theirs.taptWidth);
        EXPECT_EQ(ours.taptHeight, theirs.taptHeight);
        EXPECT_EQ(ours.tkhdWidth, theirs.tkhdWidth);
        EXPECT_EQ(ours.tkhdHeight, theirs.tkhdHeight);
        // Without a pasp box ffprobe names no aspect at all.
        if (ours.pasp.den != 0 && theirs.pasp.den != 0) {
            EXPECT_EQ(oursProbed, theirsProbed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureDescriptionTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DescribeCase>& info) {
                             return std::string(info.param.name);
                         });

// The first sample describes the stream; what later ones say changes nothing.
TEST(PictureDescriptionFirstSample, LaterSamplesChangeNothing) {
    PluginLibrary plugin;
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    av_log_set_level(AV_LOG_ERROR);
    VideoEncodeSettings settings;
    settings.encoder = "prores_ks";
    settings.width = 96;
    settings.height = 64;
    settings.pixFmt = AV_PIX_FMT_YUV422P10LE;
    settings.frames = 3;
    settings.globalHeader = false;
    const EncodedVideo video = EncodeTestPictures(settings);
    ASSERT_TRUE(video.ok) << video.error;
    std::vector<Bytes> payloads = video.Payloads();
    // Square pixels first, then frames that claim a 16:9 display and top field first.
    for (size_t i = 1; i < payloads.size(); ++i) {
        payloads[i][8 + 12] = static_cast<uint8_t>((payloads[i][8 + 12] & ~0x0C) | 0x04);
        payloads[i][8 + 13] = static_cast<uint8_t>(0x30 | (payloads[i][8 + 13] & 0x0F));
    }
    const SingleStreamRow row = plugin.SingleStream(Fourcc("AMOV"));
    ASSERT_NE(row.row, nullptr);
    MediaInfoBytes info;
    info.SetFileFourcc(Fourcc("AMOV"));
    info.SetNoVideo(0);
    info.SetVideoFourcc(FourccOf("apch"));
    info.SetVideoWidth(96);
    info.SetVideoHeight(64);
    info.SetVideoFramerate(25.0);
    const std::string path = TempPath("first.mov");
    const std::u16string path16 = U16(path);
    void* file = row.create(path16.c_str(), info.data(), 0);
    ASSERT_NE(file, nullptr);
    for (size_t i = 0; i < payloads.size(); ++i) {
        SampleBytes sample;
        sample.SetVideoPayload(payloads[i].data(), static_cast<int32_t>(payloads[i].size()));
        sample.SetTimes(static_cast<int64_t>(i) * 400000, static_cast<int64_t>(i) * 400000, 400000);
        sample.SetKeyFrame(1);
        EXPECT_GT(row.writeVideo(file, sample.data(), 0), 0);
    }
    row.close(file, nullptr, nullptr);
    const Boxes boxes = ReadBoxes(path, "apch");
    EXPECT_EQ(boxes.fiel, 0x0100);
    EXPECT_EQ(av_cmp_q(boxes.pasp, AVRational{1, 1}), 0);
    EXPECT_EQ(boxes.taptWidth, 0);
}

}  // namespace
