// H.264 with the host's parameter sets, written through the loaded plug-in, against what
// libavformat itself stores when it is handed start-code extradata and start-code samples
// (the muxer then builds the avcC record and rewrites every sample). The plug-in hands the
// muxer a ready record and length-prefixed samples instead; the file must not tell: the avcC
// record and every stored sample are the same bytes, for plain, odd and broken parameter sets,
// in both sample forms, and the host's buffer ends in start-code form as before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

using namespace vtest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr AVRational kHostTimeBase{1, 10000000};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kStartCode = {0, 0, 0, 1};

// The extradata the plug-in has always built from the two blobs: first, then second, each
// after a 4-byte start code.
Bytes AnnexB(const Bytes& first, const Bytes& second) {
    return Cat({kStartCode, first, kStartCode, second});
}

struct Picture {
    Bytes startCodes;            // the sample in start-code form, as the muxer got it before
    int64_t pts, dts, duration;  // host ticks
    bool key;
};

// What libavformat stores for start-code samples and start-code extradata, written with it
// directly: the file the plug-in wrote before it handed over ready-made records.
bool WriteDirect(const std::string& path, const EncodedVideo& video, const Bytes& extradata,
                 const std::vector<Picture>& pictures) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(out, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = video.width;
    st->codecpar->height = video.height;
    st->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
    st->codecpar->extradata_size = static_cast<int>(extradata.size());
    st->time_base = kHostTimeBase;
    bool ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
              avformat_write_header(out, nullptr) >= 0;
    for (size_t i = 0; ok && i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, static_cast<int>(p.startCodes.size()));
        std::memcpy(packet->data, p.startCodes.data(), p.startCodes.size());
        packet->pts = av_rescale_q(p.pts, kHostTimeBase, st->time_base);
        packet->dts = av_rescale_q(p.dts, kHostTimeBase, st->time_base);
        packet->duration = av_rescale_q(p.duration, kHostTimeBase, st->time_base);
        packet->flags = p.key ? AV_PKT_FLAG_KEY : 0;
        packet->stream_index = 0;
        ok = av_write_frame(out, packet) >= 0;
        av_packet_free(&packet);
    }
    // The plug-in has never looked at the trailer's result; a record the muxer cannot build
    // makes it fail after the file is complete.
    if (ok) av_write_trailer(out);
    avio_closep(&out->pb);
    avformat_free_context(out);
    return ok;
}

enum class Form { kStartCodes, kLengthPrefixed };

struct SlotCase {
    const char* name;
    int pictures;  // which encoded pictures: 0 Baseline, 1 High, 2 High 4:2:2 10-bit
    Bytes (*first)(const EncodedVideo&);
    Bytes (*second)(const EncodedVideo&);
};

Bytes Sps(const EncodedVideo& v) {
    return v.sps;
}
Bytes Pps(const EncodedVideo& v) {
    return v.pps;
}

const SlotCase kSlotCases[] = {
    {"Baseline", 0, Sps, Pps},
    {"High", 1, Sps, Pps},
    {"High422Ten", 2, Sps, Pps},
    // Blobs with start codes or trailing zeros of their own: the muxer's split decides.
    {"SpsWithItsOwnStartCode", 1,
     [](const EncodedVideo& v) {
         return Cat({kStartCode, v.sps});
     },
     Pps},
    {"PpsWithTrailingZeros", 0, Sps,
     [](const EncodedVideo& v) {
         return Cat({v.pps, {0, 0}});
     }},
    {"TwoSpsInTheFirstBlob", 1,
     [](const EncodedVideo& v) {
         return Cat({v.sps, kStartCode, v.sps});
     },
     Pps},
    {"SpsAndPpsInOneBlob", 1,
     [](const EncodedVideo& v) {
         return Cat({v.sps, kStartCode, v.pps});
     },
     Pps},
    // The muxer sorts the units by type, whatever blob they come in.
    {"Swapped", 0, Pps, Sps},
};

void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << c.name;
}

const EncodedVideo& Pictures(int which) {
    static const EncodedVideo baseline = EncodeH264(64, 48, 10, 0);
    static const EncodedVideo high = [] {
        VideoEncodeSettings s;
        s.width = 80;
        s.height = 48;
        s.frames = 10;
        s.maxBFrames = 2;
        s.profile = FF_PROFILE_H264_HIGH;
        return EncodeTestPictures(s);
    }();
    static const EncodedVideo high422 = [] {
        VideoEncodeSettings s;
        s.width = 64;
        s.height = 64;
        s.frames = 6;
        s.pixFmt = AV_PIX_FMT_YUV422P10LE;
        return EncodeTestPictures(s);
    }();
    return which == 0 ? baseline : which == 1 ? high : high422;
}

// Length-prefixed samples that carry a unit of 256 to 511 bytes first (their prefix reads
// 00 00 01 xx), a zero at the end of a unit, and a 3-byte start code in start-code form.
std::vector<Bytes> Units(const EncodedVideo& video, size_t i) {
    std::vector<Bytes> units = SplitStartCodeUnits(video.packets[i].data);
    if (i % 3 == 1) {
        Bytes filler(300, 0xFF);
        filler.front() = 0x0C;
        filler.back() = 0x80;
        units.insert(units.begin(), filler);
    }
    if (i % 3 == 2) units.back().push_back(0);
    return units;
}

class PassThroughTest : public testing::TestWithParam<SlotCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        row_ = plugin_.SingleStream(Fourcc("CMP4"));
        ASSERT_NE(row_.row, nullptr);
        av_log_set_level(AV_LOG_ERROR);
    }
    void TearDown() override { row_.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0); }

    PluginLibrary plugin_;
    SingleStreamRow row_;
};

TEST_P(PassThroughTest, FileHoldsWhatTheMuxerWouldHaveMade) {
    const SlotCase& c = GetParam();
    const EncodedVideo& video = Pictures(c.pictures);
    ASSERT_TRUE(video.ok) << video.error;
    ASSERT_FALSE(video.sps.empty());
    const Bytes first = c.first(video), second = c.second(video);

    std::vector<Picture> pictures;
    for (size_t i = 0; i < video.packets.size(); ++i) {
        const EncodedVideoPacket& p = video.packets[i];
        Bytes startCodes = ToStartCodes(Units(video, i));
        if (i % 3 == 2) startCodes.erase(startCodes.begin());  // opens with 00 00 01
        pictures.push_back({startCodes, ToHostTicks(p.pts, video.timeBase),
                            ToHostTicks(p.dts, video.timeBase),
                            ToHostTicks(p.duration, video.timeBase), p.key});
    }
    const std::string direct = TempPath("direct.mp4");
    ASSERT_TRUE(WriteDirect(direct, video, AnnexB(first, second), pictures));
    const ProbedFile expected = ProbeFile(direct, true);
    ASSERT_TRUE(expected.ok) << expected.error;

    for (const Form form : {Form::kStartCodes, Form::kLengthPrefixed}) {
        SCOPED_TRACE(form == Form::kStartCodes ? "start codes" : "length prefixes");
        row_.setVideoExtraData(nullptr, first.data(), static_cast<int32_t>(first.size()),
                               second.data(), static_cast<int32_t>(second.size()));
        MediaInfoBytes info;
        info.SetFileFourcc(Fourcc("CMP4"));
        info.SetNoVideo(0);
        info.SetVideoFourcc(Fourcc("C264"));  // the host's clock, as the direct writer uses
        info.SetVideoWidth(video.width);
        info.SetVideoHeight(video.height);
        info.SetVideoFramerate(25.0);
        const std::string path = TempPath("plugin.mp4");
        const std::u16string path16 = U16(path);
        void* file = row_.create(path16.c_str(), info.data(), 0);
        ASSERT_NE(file, nullptr);
        for (size_t i = 0; i < pictures.size(); ++i) {
            Bytes payload = form == Form::kStartCodes ? pictures[i].startCodes
                                                      : ToLengthPrefixed(Units(video, i));
            SampleBytes sample;
            sample.SetVideoPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(pictures[i].pts, pictures[i].dts, pictures[i].duration);
            sample.SetKeyFrame(pictures[i].key ? 1 : 0);
            EXPECT_EQ(row_.writeVideo(file, sample.data(), 0),
                      static_cast<int32_t>(payload.size()));
            // The host's buffer ends in start-code form (4-byte codes) either way.
            const Bytes after =
                form == Form::kStartCodes ? pictures[i].startCodes : ToStartCodes(Units(video, i));
            EXPECT_EQ(payload, after) << i;
        }
        row_.close(file, nullptr, nullptr);

        EXPECT_EQ(AtomBytes(path, "avcC"), AtomBytes(direct, "avcC"));
        const ProbedFile probed = ProbeFile(path, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        const auto got = probed.PacketsOf(0);
        const auto want = expected.PacketsOf(0);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->data, want[i]->data) << i;
            EXPECT_EQ(got[i]->dts, want[i]->dts) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, PassThroughTest, testing::ValuesIn(kSlotCases),
                         [](const testing::TestParamInfo<SlotCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
