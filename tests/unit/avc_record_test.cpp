// The muxer's own H.264 conversions, made ahead of it: checked against libavformat itself, which
// is handed the same start-code samples and stores what it makes of them, and on their edges.
// Each buffer lives in a block of exactly its size, so ASan catches a read past its end.
#include "muxer/avc_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Convert(const Bytes& in) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.empty() ? 1 : in.size()]);
    if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
    Bytes out = {0xEE};  // replaced, not appended to
    AnnexBToMuxerUnits(exact.get(), in.size(), &out);
    return out;
}

struct UnitsCase {
    const char* name;
    Bytes in, out;
};

TEST(AvcRecord, SamplesSplitAsTheMuxerSplitsThem) {
    const UnitsCase cases[] = {
        {"4-byte codes",
         {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x41, 0xBB},
         {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 2, 0x41, 0xBB}},
        {"3-byte codes",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41},
         {0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x41}},
        {"bytes before the first code are dropped",
         {0x12, 0x34, 0, 0, 1, 0x65, 0xAA},
         {0, 0, 0, 2, 0x65, 0xAA}},
        // One trailing zero, then a 4-byte code: the zero stays with the unit before.
        {"trailing zeros stay with the unit before",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41},
         {0, 0, 0, 3, 0x65, 0xAA, 0, 0, 0, 0, 1, 0x41}},
        {"a code in the last 3 bytes is no code",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 1},
         {0, 0, 0, 5, 0x65, 0xAA, 0, 0, 1}},
        {"no code at all", {0x65, 0xAA, 0xBB}, {}},
        {"a code and a zero after it", {0xAA, 0, 0, 1, 0}, {0, 0, 0, 1, 0}},
        {"empty", {}, {}},
        {"two codes in a row",
         {0, 0, 1, 0, 0, 1, 0x65, 0xAA},
         {0, 0, 0, 0, 0, 0, 0, 2, 0x65, 0xAA}},
    };
    for (const UnitsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Convert(c.in), c.out);
    }
}

// Random start-code samples, each written by libavformat with start-code extradata (so that it
// rewrites them) and read back: what it stored is what AnnexBToMuxerUnits makes, wherever that
// is not empty (the muxer then stores a sample of no bytes).
TEST(AvcRecord, SamplesMatchWhatLibavformatStores) {
    std::mt19937 random(7);
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 3, 0x41, 0x65, 0xFF};
    std::vector<Bytes> samples;
    while (samples.size() < 400) {
        Bytes s(1 + random() % 40);
        for (uint8_t& b : s) b = alphabet[random() % sizeof alphabet];
        if (random() % 2 == 0) s.insert(s.begin(), {0, 0, 0, 1, 0x41});
        if (!Convert(s).empty()) samples.push_back(s);
    }
    const std::string path = vtest::TempPath("units.mp4");
    AVFormatContext* out = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()), 0);
    AVStream* st = avformat_new_stream(out, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = 16;
    st->codecpar->height = 16;
    const uint8_t annexB[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xDA, 0, 0, 0, 1, 0x68, 0xCE};
    st->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(sizeof annexB + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(st->codecpar->extradata, annexB, sizeof annexB);
    st->codecpar->extradata_size = sizeof annexB;
    st->time_base = {1, 25};
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        AVPacket* packet = av_packet_alloc();
        ASSERT_GE(av_new_packet(packet, static_cast<int>(samples[i].size())), 0);
        std::memcpy(packet->data, samples[i].data(), samples[i].size());
        packet->pts = packet->dts = av_rescale_q(static_cast<int64_t>(i), {1, 25}, st->time_base);
        packet->duration = av_rescale_q(1, {1, 25}, st->time_base);
        EXPECT_GE(av_write_frame(out, packet), 0);
        av_packet_free(&packet);
    }
    EXPECT_GE(av_write_trailer(out), 0);
    avio_closep(&out->pb);
    avformat_free_context(out);

    const vtest::ProbedFile probed = vtest::ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    const auto packets = probed.PacketsOf(0);
    ASSERT_EQ(packets.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(packets[i]->data, Convert(samples[i])) << i;
}

Bytes Avcc(const Bytes& in, bool* made) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.empty() ? 1 : in.size()]);
    if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
    Bytes out;
    *made = AvccFromAnnexB(exact.get(), in.size(), &out);
    return out;
}

// Extradata the muxer makes no whole record of, or whose record would hang on an SPS that does
// not parse: no record, and the caller leaves the start-code extradata to the muxer.
TEST(AvcRecord, NoRecordWhereTheMuxerWouldMakeNone) {
    const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0xDA};
    const Bytes highSpsCut = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F};  // High, ends at the level
    const struct {
        const char* name;
        Bytes in;
    } cases[] = {
        {"empty", {}},
        {"6 bytes", {0, 0, 0, 1, 0x67, 0x42}},
        {"not start-code form", {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 0}},
        {"no PPS", sps},
        {"no SPS", pps},
        {"SPS of 2 bytes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}},
        {"junk", {0, 0, 0, 1, 0x11, 0x22, 0x33, 0, 0, 0, 1, 0x68, 0xCE}},
        {"High SPS cut short", {highSpsCut.begin(), highSpsCut.end()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool made = true;
        Bytes in = c.in;
        if (std::string(c.name) == "High SPS cut short")
            in.insert(in.end(), pps.begin(), pps.end());
        const Bytes out = Avcc(in, &made);
        EXPECT_FALSE(made);
        EXPECT_TRUE(out.empty());
    }
    bool made = false;
    const Bytes good = Avcc(
        [&] {
            Bytes in = sps;
            in.insert(in.end(), pps.begin(), pps.end());
            return in;
        }(),
        &made);
    EXPECT_TRUE(made);
    EXPECT_EQ(good, (Bytes{1,    0x42, 0xC0, 0x0A, 0xFF, 0xE1, 0,    5,    0x67, 0x42,
                           0xC0, 0x0A, 0xDA, 1,    0,    4,    0x68, 0xCE, 0x3C, 0x80}));
}

}  // namespace
