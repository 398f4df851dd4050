// Round trips through the plug-in: inputs made with the ffmpeg tool are remuxed by the host and
// must come out with the same tracks and, stream by stream, the same packets: payload hash and
// presentation and decoding time in seconds.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace {

struct RemuxCase {
    const char* name;
    const char* extension;
    const char* encode;      // ffmpeg output options
    const char* copyPass;    // options of a second, stream-copy pass, or empty
    const char* hostExtras;  // extra remux options
};

// One second of a moving test picture and a tone. The H.264 case runs at a quality that leaves
// many pictures between 256 and 511 bytes, whose 4-byte length prefix (00 00 01 xx) also reads
// as a start code.
const RemuxCase kCases[] = {
    {"prores_pcm16", ".mov", "-c:v prores_ks -c:a pcm_s16be", "", ""},
    {"prores_bt709", ".mov",
     "-c:v prores_ks -c:a pcm_s16be -movflags +write_colr "
     "-vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709",
     "", ""},
    {"prores4444_alpha_f32", ".mov",
     "-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -c:a pcm_f32be", "", ""},
    {"h264_aac_bframes", ".mp4", "-c:v libx264 -bf 2 -crf 30 -pix_fmt yuv420p -c:a aac", "", ""},
    // This ffmpeg sets a display matrix only when copying streams.
    {"h264_aac_rotated", ".mp4", "-c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac",
     "-metadata:s:v rotate=90", ""},
    {"h264_aac_grouped", ".mp4", "-c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac", "",
     "--audio-frames 4"},
    {"h264_aac_vt64", ".mp4", "-c:v libx264 -bf 2 -crf 30 -pix_fmt yuv420p -c:a aac", "",
     "--h264-fourcc VT64"},
    {"dnxhr_hq_pcm24", ".mov", "-c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p -c:a pcm_s24le", "",
     ""},
    // DNxHD proper opens only at its nominal rates; this file measures 37.7 Mb/s.
    {"dnxhd_36_pcm16", ".mov", "-s 1920x1080 -c:v dnxhd -b:v 36M -pix_fmt yuv422p -c:a pcm_s16be",
     "", ""},
};

const std::string kModes[] = {"single", "multi"};

// Readable parameter names in test output.
void PrintTo(const RemuxCase& c, std::ostream* os) {
    *os << c.name;
}

std::string MakeInput(const RemuxCase& c) {
    const std::string path = vtest::TempPath(std::string("in_") + c.name + c.extension);
    const std::string encoded =
        *c.copyPass ? vtest::TempPath(std::string("encoded_") + c.name + c.extension) : path;
    e2e::Run run = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 "
        "-t 1 " +
        std::string(c.encode) + " " + vtest::ShellQuote(encoded));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    if (*c.copyPass) {
        run = e2e::RunFfmpeg("-i " + vtest::ShellQuote(encoded) + " -map 0 -c copy " + c.copyPass +
                             " " + vtest::ShellQuote(path));
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
    return path;
}

// "pts_time,dts_time,data_hash" of every packet, per stream index, in file order. The flat
// writer keeps each field on a line of its own, so packet side data cannot split a row.
std::map<std::string, std::vector<std::string>> PacketsByStream(const std::string& path) {
    std::map<std::string, std::vector<std::string>> streams;
    std::map<std::string, std::map<std::string, std::string>> packets;  // number -> key -> value
    std::vector<std::string> order;
    for (const std::string& row :
         e2e::ProbeRows(path, "packet=stream_index,pts_time,dts_time,data_hash",
                        "-show_data_hash MD5 -of flat")) {
        // packets.packet.12.pts_time="0.480000"
        const size_t numberAt = row.find('.', row.find('.') + 1) + 1;
        const size_t keyAt = row.find('.', numberAt) + 1;
        const size_t equals = row.find('=', keyAt);
        if (numberAt == 0 || keyAt == 0 || equals == std::string::npos) continue;
        const std::string number = row.substr(numberAt, keyAt - 1 - numberAt);
        std::string value = row.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        if (packets.count(number) == 0) order.push_back(number);
        packets[number][row.substr(keyAt, equals - keyAt)] = value;
    }
    for (const std::string& number : order) {
        auto& p = packets[number];
        streams[p["stream_index"]].push_back(p["pts_time"] + "," + p["dts_time"] + "," +
                                             p["data_hash"]);
    }
    return streams;
}

// Track parameters, with the configuration bytes (avcC, AudioSpecificConfig) by hash.
const char kStreamEntries[] =
    "stream=index,codec_type,codec_name,profile,width,height,pix_fmt,sample_rate,channels,"
    "sample_fmt,bits_per_raw_sample,color_primaries,color_transfer,color_space,extradata_size,"
    "extradata_hash";
const char kWithHashes[] = "-show_data_hash MD5";

class RemuxRoundTrip : public ::testing::TestWithParam<std::tuple<RemuxCase, std::string>> {};

TEST_P(RemuxRoundTrip, KeepsTracksPayloadsAndTimes) {
    const RemuxCase& c = std::get<0>(GetParam());
    const std::string mode = std::get<1>(GetParam());
    const std::string input = MakeInput(c);
    const std::string output = vtest::TempPath(std::string("out_") + c.name + c.extension);

    const e2e::Run run =
        e2e::RunHost("remux " + vtest::ShellQuote(input) + " " + vtest::ShellQuote(output) +
                     " --mode " + mode + " " + c.hostExtras);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("wrote " + output), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("skipped"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("qv_Vandry.dll"), std::string::npos) << run.output;

    EXPECT_EQ(e2e::ProbeRows(output, kStreamEntries, kWithHashes),
              e2e::ProbeRows(input, kStreamEntries, kWithHashes));
    const std::vector<std::string> rotation =
        e2e::ProbeRows(input, "stream_side_data=rotation", "-select_streams v");
    if (*c.copyPass) {
        EXPECT_EQ(rotation, std::vector<std::string>{"90"});
    }
    EXPECT_EQ(e2e::ProbeRows(output, "stream_side_data=rotation", "-select_streams v"), rotation);
    const auto in = PacketsByStream(input);
    const auto out = PacketsByStream(output);
    ASSERT_EQ(in.size(), 2u);
    ASSERT_EQ(out.size(), in.size());
    for (const auto& [stream, packets] : in) {
        SCOPED_TRACE("stream " + stream);
        ASSERT_EQ(out.count(stream), 1u);
        const std::vector<std::string>& got = out.at(stream);
        ASSERT_EQ(got.size(), packets.size());
        for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(got[i], packets[i]) << "packet " << i;
    }
    EXPECT_EQ(e2e::DecodeProblems(output), "");
    // Every picture is shown, the last one included.
    const char kFrames[] = "stream=nb_read_frames";
    EXPECT_EQ(e2e::ProbeRows(output, kFrames, "-count_frames -select_streams v"),
              e2e::ProbeRows(input, kFrames, "-count_frames -select_streams v"));
}

std::string CaseName(const ::testing::TestParamInfo<RemuxRoundTrip::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemuxRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kModes)),
                         CaseName);

TEST(Remux, ListsTheStreamsItSkips) {
    // A subtitle track and a second audio track besides what the plug-in takes.
    const std::string input = vtest::TempPath("in_extra.mov");
    const e2e::Run make = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 "
        "-f lavfi -i sine=frequency=880:sample_rate=48000 -map 0 -map 1 -map 2 -t 1 "
        "-c:v prores_ks -c:a:0 pcm_s16be -c:a:1 pcm_s16le " +
        vtest::ShellQuote(input));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    const std::string output = vtest::TempPath("out_extra.mov");
    const e2e::Run run =
        e2e::RunHost("remux " + vtest::ShellQuote(input) + " " + vtest::ShellQuote(output));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("skipped stream #2 audio pcm_s16le"), std::string::npos)
        << run.output;
    EXPECT_EQ(e2e::ProbeRows(output, "stream=codec_name"),
              (std::vector<std::string>{"prores", "pcm_s16be"}));
}

TEST(Remux, ReplacesAnExistingOutputOnlyWhenItSucceeds) {
    const std::string input = MakeInput(kCases[0]);
    const std::string output = vtest::TempPath("existing.mp4");
    ASSERT_EQ(vtest::RunCommand("echo keep > " + vtest::ShellQuote(output)), "");
    // ProRes with PCM cannot go into the MP4 container, so the plug-in fails to create it.
    const e2e::Run run =
        e2e::RunHost("remux " + vtest::ShellQuote(input) + " " + vtest::ShellQuote(output));
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_EQ(vtest::RunCommand("cat " + vtest::ShellQuote(output)), "keep\n");
}

}  // namespace
