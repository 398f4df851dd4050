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

// ---- Inputs whose demuxer leaves times out ----

// The first field of each row, as numbers.
std::vector<double> FirstFields(const std::vector<std::string>& rows) {
    std::vector<double> values;
    for (const std::string& row : rows) values.push_back(std::stod(row.substr(0, row.find(','))));
    return values;
}

// "pts_time,data_hash" of every video packet.
std::vector<std::string> VideoPackets(const std::string& path) {
    return e2e::ProbeRows(path, "packet=pts_time,data_hash",
                          "-select_streams v -show_data_hash MD5");
}

struct TimesCase {
    const char* name;
    const char* extension;
    const char* encode;      // ffmpeg output options
    const char* hostExtras;  // extra remux options
    const char* note;        // what the host says it made up
    double frameStep;        // seconds between shown pictures; 0: as the input has them
    bool samePackets;        // payloads and presentation times as the input's
};

// Matroska gives the first pictures of a B-frame stream no decoding time; a raw Annex B
// stream carries no time at all. Short GOPs put several IDR pictures into the second.
const TimesCase kTimesCases[] = {
    {"mkv_h264_bframes_aac", ".mkv", "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac", "",
     "decoding times rebuilt from the presentation times", 0, true},
    {"raw_h264", ".h264", "-an -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -f h264", "",
     "times made from the frame rate, 25.000 fps, in the order of the pictures' H.264 order "
     "counts",
     0.04, false},
    {"raw_h264_rate50", ".h264", "-an -c:v libx264 -bf 3 -pix_fmt yuv420p -f h264",
     "--rate 50 --h264-fourcc VT64", "times made from the frame rate, 50.000 fps", 0.02, false},
};

void PrintTo(const TimesCase& c, std::ostream* os) {
    *os << c.name;
}

class RemuxTimes : public ::testing::TestWithParam<std::tuple<TimesCase, std::string>> {};

TEST_P(RemuxTimes, EveryPictureIsShownInOrderAndDecodes) {
    const TimesCase& c = std::get<0>(GetParam());
    const std::string mode = std::get<1>(GetParam());
    const std::string input = vtest::TempPath(std::string("in") + c.extension);
    const e2e::Run make = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 " +
        std::string(c.encode) + " " + vtest::ShellQuote(input));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    const std::string output = vtest::TempPath("out.mp4");

    const e2e::Run run =
        e2e::RunHost("remux " + vtest::ShellQuote(input) + " " + vtest::ShellQuote(output) +
                     " --no-progress --mode " + mode + " " + c.hostExtras);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(c.note), std::string::npos) << run.output;
    EXPECT_EQ(e2e::DecodeProblems(output), "");

    const char kFrames[] = "stream=nb_read_frames";
    const std::vector<std::string> frames =
        e2e::ProbeRows(output, kFrames, "-count_frames -select_streams v");
    EXPECT_EQ(frames, std::vector<std::string>{"25"});
    EXPECT_EQ(frames, e2e::ProbeRows(input, kFrames, "-count_frames -select_streams v"));

    // The pictures come out of the decoder in display order: their times must rise, evenly
    // when they were made from the frame rate.
    const std::vector<double> shown =
        FirstFields(e2e::ProbeRows(output, "frame=pts_time", "-select_streams v -show_frames"));
    ASSERT_EQ(shown.size(), 25u);
    for (size_t i = 1; i < shown.size(); ++i) {
        EXPECT_LT(shown[i - 1], shown[i]) << "picture " << i;
        if (c.frameStep > 0) {
            EXPECT_NEAR(shown[i] - shown[i - 1], c.frameStep, 1e-6) << "picture " << i;
        }
    }
    // Decoding times rise, and no picture is decoded after it is shown.
    // ffprobe writes "pts_time,dts_time" in that order.
    const std::vector<std::string> times =
        e2e::ProbeRows(output, "packet=pts_time,dts_time", "-select_streams v");
    ASSERT_EQ(times.size(), 25u);
    double previous = -1e9;
    for (const std::string& row : times) {
        const double pts = std::stod(row.substr(0, row.find(',')));
        const double dts = std::stod(row.substr(row.find(',') + 1));
        EXPECT_LT(previous, dts) << row;
        EXPECT_LE(dts, pts) << row;
        previous = dts;
    }
    if (c.frameStep > 0) {
        const std::string rate = c.frameStep == 0.02 ? "50/1" : "25/1";
        EXPECT_EQ(e2e::ProbeRows(output, "stream=r_frame_rate", "-select_streams v"),
                  std::vector<std::string>{rate});
    }
    if (c.samePackets) {
        EXPECT_EQ(VideoPackets(output), VideoPackets(input));
        const char kAudio[] = "packet=pts_time,data_hash";
        EXPECT_EQ(e2e::ProbeRows(output, kAudio, "-select_streams a -show_data_hash MD5"),
                  e2e::ProbeRows(input, kAudio, "-select_streams a -show_data_hash MD5"));
    }
}

std::string TimesName(const ::testing::TestParamInfo<RemuxTimes::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemuxTimes,
                         ::testing::Combine(::testing::ValuesIn(kTimesCases),
                                            ::testing::ValuesIn(kModes)),
                         TimesName);

// ---- PCM in the other byte order ----

struct SwapCase {
    const char* name;
    const char* extension;
    const char* encode;
    const char* from;     // input codec
    const char* to;       // what the plug-in writes
    const char* compare;  // decoded samples as this raw format
};

const SwapCase kSwapCases[] = {
    {"s16le_mov", ".mov", "-c:v prores_ks -c:a pcm_s16le", "pcm_s16le", "pcm_s16be", "s16le"},
    {"s24be_mov", ".mov", "-c:v prores_ks -c:a pcm_s24be", "pcm_s24be", "pcm_s24le", "s32le"},
    {"f32le_mov", ".mov", "-c:v prores_ks -c:a pcm_f32le", "pcm_f32le", "pcm_f32be", "f32le"},
    {"s16le_wav", ".wav", "-vn -c:a pcm_s16le", "pcm_s16le", "pcm_s16be", "s16le"},
};

// "MD5=..." of the decoded samples written out as raw `format`, whatever their byte order in
// the file.
std::string DecodedAudioHash(const std::string& path, const std::string& format) {
    const e2e::Run run = e2e::RunFfmpeg("-i " + vtest::ShellQuote(path) + " -map 0:a -c:a pcm_" +
                                        format + " -f md5 -");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
}

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class RemuxSwap : public ::testing::TestWithParam<std::tuple<SwapCase, std::string>> {};

TEST_P(RemuxSwap, SwapsTheBytesAndKeepsEverySample) {
    const SwapCase& c = std::get<0>(GetParam());
    const std::string mode = std::get<1>(GetParam());
    const std::string input = vtest::TempPath(std::string("in") + c.extension);
    // Samples whose every byte varies, so that a wrong order cannot go unnoticed.
    const e2e::Run make = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i "
        "sine=frequency=997:sample_rate=48000 -af volume=0.9 -t 0.4 " +
        std::string(c.encode) + " " + vtest::ShellQuote(input));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    ASSERT_EQ(e2e::ProbeRows(input, "stream=codec_name", "-select_streams a"),
              std::vector<std::string>{c.from});
    const std::string output = vtest::TempPath("out.mov");
    const e2e::Run run = e2e::RunHost("remux " + vtest::ShellQuote(input) + " " +
                                      vtest::ShellQuote(output) + " --no-progress --mode " + mode);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("note: the " + std::string(c.from) + " samples are handed over as " +
                              c.to + ": the bytes of every sample are swapped"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("skipped"), std::string::npos) << run.output;
    EXPECT_EQ(e2e::ProbeRows(output, "stream=codec_name", "-select_streams a"),
              std::vector<std::string>{c.to});
    EXPECT_EQ(e2e::DecodeProblems(output), "");
    const std::string hash = DecodedAudioHash(output, c.compare);
    EXPECT_EQ(hash.rfind("MD5=", 0), 0u) << hash;
    EXPECT_EQ(hash, DecodedAudioHash(input, c.compare));
    const char kSamples[] = "stream=duration_ts,sample_rate,channels";
    EXPECT_EQ(e2e::ProbeRows(output, kSamples, "-select_streams a"),
              e2e::ProbeRows(input, kSamples, "-select_streams a"));
}

std::string SwapName(const ::testing::TestParamInfo<RemuxSwap::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemuxSwap,
                         ::testing::Combine(::testing::ValuesIn(kSwapCases),
                                            ::testing::ValuesIn(kModes)),
                         SwapName);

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

// The H.264 fourcc the host picks: 'VT64' (a time base from the frame rate, one stts entry)
// when every picture lasts one frame, host-clock 'C264' (100-ns ticks) for times that are not
// whole frames, or when asked for.
struct FourccCase {
    const char* name;
    const char* encode;  // ffmpeg options for an H.264 .mp4
    const char* hostExtras;
    const char* fourcc;  // the plan line's choice
};

const FourccCase kFourccCases[] = {
    {"constant_rate", "-r 30000/1001 -c:v libx264 -bf 2", "", "VT64"},
    {"variable_rate",
     "-vf 'settb=1/1000,setpts=(N+0.5*gte(N\\,12))/25/TB' -fps_mode passthrough -c:v libx264 -bf 2",
     "", "C264"},
    {"asked_for_c264", "-c:v libx264 -bf 2", "--h264-fourcc C264", "C264"},
};

class RemuxFourcc : public ::testing::TestWithParam<FourccCase> {};

TEST_P(RemuxFourcc, ChoosesTheTimeBaseThatKeepsEveryTime) {
    const FourccCase& c = GetParam();
    const std::string input = vtest::TempPath(std::string("in_") + c.name + ".mp4");
    const e2e::Run make =
        e2e::RunFfmpeg("-f lavfi -i testsrc2=size=160x90:rate=25 -t 1 " + std::string(c.encode) +
                       " -pix_fmt yuv420p " + vtest::ShellQuote(input));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    const std::string output = vtest::TempPath(std::string("out_") + c.name + ".mp4");
    const e2e::Run run = e2e::RunHost("remux " + vtest::ShellQuote(input) + " " +
                                      vtest::ShellQuote(output) + " " + c.hostExtras);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const bool vt64 = std::string(c.fourcc) == "VT64";
    EXPECT_NE(run.output.find(std::string("-> '") + c.fourcc + "'"), std::string::npos)
        << run.output;
    const std::vector<uint32_t> timescales = vtest::MediaTimescales(output);
    ASSERT_EQ(timescales.size(), 1u);
    EXPECT_EQ(timescales[0] == 10000000u, !vt64) << timescales[0];
    if (vt64) {
        const std::vector<uint8_t> stts = vtest::AtomBytes(output, "stts");
        ASSERT_GE(stts.size(), 16u);
        EXPECT_EQ(vtest::Be32(stts, 12), 1u);
    }
    // The times survive either way.
    EXPECT_EQ(e2e::ProbeRows(output, "packet=pts_time,dts_time", "-select_streams v:0"),
              e2e::ProbeRows(input, "packet=pts_time,dts_time", "-select_streams v:0"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RemuxFourcc, ::testing::ValuesIn(kFourccCases),
                         [](const ::testing::TestParamInfo<FourccCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
