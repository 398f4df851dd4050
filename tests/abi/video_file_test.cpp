// Video files written through the loaded plug-in as a host writes them, with real encoded
// pictures, and read back: codec tags, profiles, pixel formats, colour atoms, track timescales,
// rates, rotation, timestamps, and frames that decode to exactly what the encoder's own output
// decodes to. Records are built byte by byte at the documented offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

using namespace vtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Host times count 100-ns ticks, so one second is 10000000 and one picture at 25 frames a second
// lasts 400000.
constexpr AVRational kHostTimeBase{1, 10000000};
// Cases must use these constants rather than a typed 29.97 or 59.94, because RateOf recognises the
// two NTSC rates by exact comparison.
constexpr double kNtsc = 30000.0 / 1001.0;
constexpr double kNtsc60 = 60000.0 / 1001.0;

// Packs the first character into the lowest byte, so "avc1" becomes 0x31637661. Text shorter than
// four characters leaves the upper bytes zero, and characters after the fourth are ignored. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over its neighbours.
uint32_t FourccOf(const std::string& text) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    return v;
}

// Gives the fraction a reader should report. The NTSC rates are named outright so that the result
// is exactly 30000/1001 or 60000/1001; other rates go through av_d2q with terms up to 100000,
// which turns 25.0 into 25/1.
AVRational RateOf(double rate) {
    if (rate == kNtsc) return {30000, 1001};
    if (rate == kNtsc60) return {60000, 1001};
    return av_d2q(rate, 100000);
}

// One sample as the host hands it over; the payload is the host's and may be rewritten.
struct HostSample {
    Bytes payload;
    int64_t pts = 0, dts = 0, duration = 0;
    int32_t keyFrame = 0;
};

// How the units of a sample are delimited: by start codes, as the encoder emits them, or by a
// 4-byte big-endian length in front of each unit.
enum class Form { kAsEncoded, kLengthPrefixed };

// The encoder's packets as host samples, times in 100-ns ticks; H.264 in the form asked for,
// with `extraUnit` (if any) appended to every access unit.
std::vector<HostSample> HostSamples(const EncodedVideo& video, Form form,
                                    const Bytes& extraUnit = {}) {
    std::vector<HostSample> out;
    for (const EncodedVideoPacket& p : video.packets) {
        HostSample s;
        s.payload = p.data;
        // Packets asked for as encoded with nothing to append pass through byte for byte. The
        // others are split into units and joined again, so their delimiters come from the helper
        // and not from the encoder.
        if (form == Form::kLengthPrefixed || !extraUnit.empty()) {
            std::vector<Bytes> units = SplitStartCodeUnits(p.data);
            if (!extraUnit.empty()) units.push_back(extraUnit);
            s.payload =
                form == Form::kLengthPrefixed ? ToLengthPrefixed(units) : ToStartCodes(units);
        }
        // The three times are rescaled from the encoder's time base separately, so pts and dts
        // keep their difference where B-frames reorder the pictures.
        s.pts = ToHostTicks(p.pts, video.timeBase);
        s.dts = ToHostTicks(p.dts, video.timeBase);
        s.duration = ToHostTicks(p.duration, video.timeBase);
        s.keyFrame = p.key ? 1 : 0;
        out.push_back(std::move(s));
    }
    return out;
}

// Reads two bytes, high byte first: 01 2C gives 300. There is no bounds check, so callers make
// sure that b holds at least at + 2 bytes.
uint16_t Be16At(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// What a colr atom says. The codes stay -1 when no usable atom was found, a value that matches
// none of the expected codes in the tests.
struct Colr {
    bool present = false;
    std::string kind;
    int primaries = -1, transfer = -1, matrix = -1;
};

Colr ReadColr(const std::string& path) {
    Colr c;
    const Bytes atom = AtomBytes(path, "colr");
    // Eighteen bytes are the 8-byte atom header, the 4-character kind and three 16-bit codes. A
    // shorter or absent atom returns with present still false, so the reads below stay inside the
    // buffer.
    if (atom.size() < 18) return c;
    c.present = true;
    c.kind.assign(atom.begin() + 8, atom.begin() + 12);
    c.primaries = Be16At(atom, 12);
    c.transfer = Be16At(atom, 14);
    c.matrix = Be16At(atom, 16);
    return c;
}

// a, b, c, d of the track header's matrix, in 16.16 fixed point, first video track.
std::vector<int32_t> TrackMatrix(const std::string& path) {
    const Bytes tkhd = AtomBytes(path, "tkhd");
    // A version 0 header keeps its nine 32-bit matrix values in bytes 48 to 83. Version 1 has
    // 64-bit times and duration, which moves the matrix 12 bytes on to 60; the last value read
    // there ends at byte 80, so the same size check covers both versions.
    if (tkhd.size() < 84) return {};
    const size_t matrix = tkhd[8] == 1 ? 60 : 48;
    auto at = [&](size_t i) { return static_cast<int32_t>(Be32(tkhd, matrix + 4 * i)); };
    // The matrix is stored row by row as a, b, u, c, d, v and so on, which is why index 2 is
    // skipped.
    return {at(0), at(1), at(3), at(4)};
}

// Fixture shared by the video tests. SetUp loads the plug-in and empties what may linger from an
// earlier test, Describe builds the host's record, Write takes a file from create to close, and
// ExpectSameFrames decodes the result. A test normally encodes pictures, turns them into samples
// with HostSamples, passes them to Write and then probes the closed file.
class VideoFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on a
        // loaded plug-in and a valid row.
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        row_ = plugin_.SingleStream(Fourcc("AMOV"));
        ASSERT_NE(row_.row, nullptr);
        ClearSlots();
        // The recording is global and the tests read it from event 0, so events of an earlier test
        // must be gone before this one starts.
        KTRec_Reset();
        av_log_set_level(AV_LOG_ERROR);  // the encoders and the dump of each file are chatty
    }
    void TearDown() override {
        ClearSlots();
        KTRec_Reset();
    }

    // Parameter sets are handed over before a file exists and are not tied to a handle, so sets
    // left behind could reach the next file. Null pointers with zero sizes empty both slots.
    void ClearSlots() { row_.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0); }

    // Fills in the fields that the video tests share; callers add alpha, profile, colour or
    // rotation afterwards. The rate is a separate argument and not taken from the pictures, which
    // lets a test declare a rate that no encoder would accept.
    static MediaInfoBytes Describe(const std::string& fourcc, const EncodedVideo& video,
                                   double rate, uint32_t container) {
        MediaInfoBytes info;
        info.SetFileFourcc(container);
        // The field is a negative one: zero says that the file does have video.
        info.SetNoVideo(0);
        info.SetVideoFourcc(FourccOf(fourcc));
        info.SetVideoWidth(video.width);
        info.SetVideoHeight(video.height);
        info.SetVideoFramerate(rate);
        info.SetVideoBitrate(static_cast<int32_t>(video.bitRate));
        return info;
    }

    // Creates the file, hands over the parameter sets (H.264) and the samples, closes it.
    // Returns false when the plug-in refused the file; `results` gets each write's result.
    bool Write(const std::string& path, const MediaInfoBytes& info, const EncodedVideo& video,
               std::vector<HostSample>& samples, std::vector<int32_t>* results = nullptr) {
        // With an empty SPS no call is made at all, so the slots stay as ClearSlots left them. The
        // tests of in-band and absent parameter sets depend on this.
        if (!video.sps.empty()) {
            row_.setVideoExtraData(nullptr, video.sps.data(),
                                   static_cast<int32_t>(video.sps.size()), video.pps.data(),
                                   static_cast<int32_t>(video.pps.size()));
        }
        const std::u16string path16 = U16(path);
        void* file = row_.create(path16.c_str(), info.data(), 0);
        // Cleared straight after create, and before the null check, so that a refused file leaves
        // nothing behind either. Since the sets are gone before the first write, a file whose avcC
        // matches them must have taken them during create.
        ClearSlots();
        if (file == nullptr) return false;
        // Taken by non-const reference because the plug-in gets a pointer into each payload and
        // may rewrite it in place. Callers compare the payloads afterwards, so the samples must
        // not be copied here.
        for (HostSample& s : samples) {
            SampleBytes sample;
            sample.SetVideoPayload(s.payload.data(), static_cast<int32_t>(s.payload.size()));
            sample.SetTimes(s.pts, s.dts, s.duration);
            sample.SetKeyFrame(s.keyFrame);
            const int32_t result = row_.writeVideo(file, sample.data(), 0);
            // One result is stored per sample, refused writes included, so results[i] belongs to
            // samples[i].
            if (results != nullptr) results->push_back(result);
        }
        // The tests probe the file by its path once Write has returned, so it has to be complete
        // by then.
        row_.close(file, nullptr, nullptr);
        return true;
    }

    // The file decodes, frame for frame, to what the encoder's own packets decode to.
    static void ExpectSameFrames(const std::string& path, const EncodedVideo& video) {
        const DecodedStream decoded = DecodeAllFrames(path, 0);
        // A fatal assertion in a helper returns from the helper alone: the test is marked as
        // failed, but its caller carries on with the next statement.
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.decodeErrors, 0);
        EXPECT_EQ(decoded.corruptFrames, 0);
        // Comparing the whole lists also catches a frame that is lost, repeated or out of order,
        // not just one with wrong pixels.
        EXPECT_EQ(decoded.frameHashes, video.frameHashes);
    }

    PluginLibrary plugin_;
    SingleStreamRow row_;
};

// libx264, 64x64, 8 frames with two B-frames between references: pts and dts differ.
const EncodedVideo& H264Pictures() {
    // Encoded on first use and kept for the rest of the run, so the many cases share one encode.
    // It is handed out as const; a test that needs to change it takes a copy.
    static const EncodedVideo video = EncodeH264(64, 64, 8, 2);
    return video;
}

// One H.264 fourcc with its container and declared rate, and the time base the finished track
// should have.
struct H264Case {
    const char* fourcc;
    const char* group;
    uint32_t container;
    double rate;
    // For files timed by the rate this follows FFmpeg's MOV muxer, which doubles a timescale until
    // it reaches at least 10000: 25 * 512 = 12800. The host-clock files keep 1/10000000.
    AVRational streamTimeBase;
};

// GoogleTest finds this overload by the argument's type and prints the fourcc in failure messages;
// without it the struct would appear as raw bytes.
void PrintTo(const H264Case& c, std::ostream* os) {
    *os << c.fourcc;
}

// Joins the fixture with a parameter, so that each table row runs as a test of its own with a
// freshly built fixture.
class H264FourccTest : public VideoFileTest, public testing::WithParamInterface<H264Case> {};

// Every H.264 fourcc writes a playable track; the group decides the track's clock.
TEST_P(H264FourccTest, WritesADecodableTrack) {
    const H264Case& c = GetParam();
    const EncodedVideo& video = H264Pictures();
    ASSERT_TRUE(video.ok) << video.error;
    // The checks below read sps[1] and compare whole parameter sets, so empty ones must stop the
    // test here.
    ASSERT_FALSE(video.sps.empty());
    ASSERT_FALSE(video.pps.empty());
    std::vector<HostSample> samples = HostSamples(video, Form::kAsEncoded);
    // Cases run under different fourccs but share these names; each file is written and checked
    // within its own test.
    const std::string path = TempPath(c.container == Fourcc("CMP4") ? "h264.mp4" : "h264.mov");
    std::vector<int32_t> results;
    ASSERT_TRUE(
        Write(path, Describe(c.fourcc, video, c.rate, c.container), video, samples, &results));
    // These samples go in exactly as encoded, so each result has to be the size of the encoder's
    // own packet.
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], static_cast<int32_t>(video.packets[i].data.size())) << i;

    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    const ProbedStream& s = probed.streams[0];
    EXPECT_EQ(s.codecId, AV_CODEC_ID_H264);
    // Whatever fourcc the host used, be it N264 or VTHW, the track is tagged avc1 so that ordinary
    // readers recognise it.
    EXPECT_EQ(s.codecTag, Fourcc("avc1"));
    EXPECT_EQ(s.width, 64);
    EXPECT_EQ(s.height, 64);
    EXPECT_EQ(s.pixFmt, AV_PIX_FMT_YUV420P);
    // The SPS starts with its one-byte unit header, so the profile is the second byte and not the
    // first.
    EXPECT_EQ(s.profile, video.sps[1]);  // profile_idc
    EXPECT_EQ(s.timeBase.num, c.streamTimeBase.num);
    EXPECT_EQ(s.timeBase.den, c.streamTimeBase.den);
    // Comparing with a vector of one element also proves that the file has no second track.
    EXPECT_EQ(MediaTimescales(path),
              std::vector<uint32_t>{static_cast<uint32_t>(c.streamTimeBase.den)});
    // av_cmp_q compares values and not terms, so 50/2 would count as equal to 25/1.
    EXPECT_EQ(av_cmp_q(s.avgFrameRate, RateOf(c.rate)), 0)
        << s.avgFrameRate.num << "/" << s.avgFrameRate.den;
    // H.264 carries no colour here, and write_colr is not asked for.
    EXPECT_FALSE(FindAtom(path, "colr"));

    // The parameter sets from the host make up the avcC record.
    ASSERT_GE(s.extradata.size(), 8u);
    // An avcC record opens with version 1, three profile and level bytes, the length size and the
    // SPS count. The first SPS follows as a 16-bit length at byte 6 and its data from byte 8.
    EXPECT_EQ(s.extradata[0], 1);
    const size_t spsLength = Be16At(s.extradata, 6);
    ASSERT_EQ(spsLength, video.sps.size());
    EXPECT_EQ(Bytes(s.extradata.begin() + 8, s.extradata.begin() + 8 + spsLength), video.sps);

    // Every sample in decoding order, at its own time in the track's clock.
    const auto packets = probed.PacketsOf(0);
    ASSERT_EQ(packets.size(), video.packets.size());
    // Converts host ticks to the track's clock. A time of 400000 ticks becomes 512 at 1/12800,
    // while in a host-clock track it stays 400000.
    auto inTrack = [&](int64_t ticks) { return av_rescale_q(ticks, kHostTimeBase, s.timeBase); };
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i]->dts, inTrack(samples[i].dts));
        EXPECT_EQ(packets[i]->pts, inTrack(samples[i].pts));
        EXPECT_EQ((packets[i]->flags & AV_PKT_FLAG_KEY) != 0, video.packets[i].key);
    }
    // Every picture is shown, the last one included: host-clock samples carry their duration.
    EXPECT_EQ(s.nbFrames, static_cast<int64_t>(video.packets.size()));
    ExpectSameFrames(path, video);
}

// The rows are told apart by fourcc, which also names the test, so a fourcc may appear once in
// this table and must consist of characters that GoogleTest allows in names.
INSTANTIATE_TEST_SUITE_P(
    Groups, H264FourccTest,
    testing::Values(H264Case{"H264", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"N264", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"W264", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"E264", "normal", Fourcc("AMOV"), 25.0, {1, 12800}},
                    H264Case{"A264", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"AAVC", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"I264", "normal", Fourcc("AMOV"), 25.0, {1, 12800}},
                    H264Case{"VT64", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"VS64", "normal", Fourcc("CMP4"), 25.0, {1, 12800}},
                    H264Case{"C264", "host clock", Fourcc("CMP4"), 25.0, {1, 10000000}},
                    H264Case{"VTHW", "host clock, 300", Fourcc("CMP4"), 25.0, {1, 10000000}},
                    H264Case{"VTYV", "host clock, 300", Fourcc("AMOV"), 25.0, {1, 10000000}}),
    [](const testing::TestParamInfo<H264Case>& info) { return std::string(info.param.fourcc); });

// A filler unit of `size` bytes (type 12): decoders skip it, and at 256 to 511 bytes its length
// prefix reads 00 00 01 xx.
Bytes FillerUnit(size_t size) {
    // The first byte is the unit header and the last holds the stop bit, so a unit needs two bytes
    // or more. The 0xFF between them cannot form a start code. A size of 300 is 0x12C, which gives
    // the prefix 00 00 01 2C.
    Bytes unit(size, 0xFF);
    unit.front() = 0x0C;
    unit.back() = 0x80;
    return unit;
}

// One way for the host to deliver the same pictures: the delimiter form, the container and an
// optional filler unit that is added to each sample.
struct FormCase {
    const char* name;
    const char* fourcc;
    uint32_t container;
    Form form;
    size_t fillerSize;  // 0: none
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class H264FormTest : public VideoFileTest, public testing::WithParamInterface<FormCase> {};

// Samples with B-frames in either form decode to the encoder's own frames; length-prefixed ones
// are left in start-code form in the host's buffer. Units of 256 to 511 bytes (whose prefix looks
// like a 3-byte start code) are converted like any other.
TEST_P(H264FormTest, DecodesToTheEncodersFrames) {
    const FormCase& c = GetParam();
    const EncodedVideo& video = H264Pictures();
    ASSERT_TRUE(video.ok) << video.error;
    // Guards the test itself: without reordered pictures pts would equal dts throughout, and
    // mixing the two up would go unnoticed.
    bool reordered = false;
    for (const EncodedVideoPacket& p : video.packets) reordered |= p.pts != p.dts;
    ASSERT_TRUE(reordered) << "the pictures have no B-frames";
    const Bytes filler = c.fillerSize > 0 ? FillerUnit(c.fillerSize) : Bytes{};
    std::vector<HostSample> samples = HostSamples(video, c.form, filler);
    // The expected host buffers are built from the encoder's packets and not from the samples, so
    // a conversion that damages a payload cannot damage the expectation as well.
    std::vector<Bytes> startCodeForm;
    for (const EncodedVideoPacket& p : video.packets) {
        std::vector<Bytes> units = SplitStartCodeUnits(p.data);
        if (!filler.empty()) units.push_back(filler);
        startCodeForm.push_back(ToStartCodes(units));
    }
    const std::string path = TempPath(c.container == Fourcc("CMP4") ? "form.mp4" : "form.mov");
    std::vector<int32_t> results;
    ASSERT_TRUE(
        Write(path, Describe(c.fourcc, video, 25.0, c.container), video, samples, &results));
    // The payload vector cannot change size while the plug-in works through a pointer, so
    // conversion has to happen in place: a 4-byte prefix gives way to a 4-byte start code, and the
    // result is the same size in both forms.
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], static_cast<int32_t>(samples[i].payload.size()));
        if (c.form == Form::kLengthPrefixed) {
            EXPECT_EQ(samples[i].payload, startCodeForm[i]);
        }
    }
    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    const auto packets = probed.PacketsOf(0);
    ASSERT_EQ(packets.size(), video.packets.size());
    // In the file every unit has its 4-byte length, the filler included.
    for (size_t i = 0; i < packets.size(); ++i) {
        // The expected packet is the same whichever form the host used, because samples in an MP4
        // or MOV file are length-prefixed.
        std::vector<Bytes> units = SplitStartCodeUnits(video.packets[i].data);
        if (!filler.empty()) units.push_back(filler);
        EXPECT_EQ(packets[i]->data, ToLengthPrefixed(units)) << i;
    }
    ExpectSameFrames(path, video);
}

// The sizes surround the doubtful range. Lengths 256, 300 and 511 give the prefixes 00 00 01 00,
// 00 00 01 2C and 00 00 01 FF, which all look like a start code, while 512 gives 00 00 02 00, the
// first that does not.
INSTANTIATE_TEST_SUITE_P(
    Forms, H264FormTest,
    testing::Values(FormCase{"StartCodesMp4", "VT64", Fourcc("CMP4"), Form::kAsEncoded, 0},
                    FormCase{"LengthPrefixedMp4", "VT64", Fourcc("CMP4"), Form::kLengthPrefixed, 0},
                    FormCase{"LengthPrefixedMov", "H264", Fourcc("AMOV"), Form::kLengthPrefixed, 0},
                    FormCase{"LengthPrefixedWith300ByteUnit", "VT64", Fourcc("CMP4"),
                             Form::kLengthPrefixed, 300},
                    FormCase{"LengthPrefixedWith256ByteUnit", "N264", Fourcc("CMP4"),
                             Form::kLengthPrefixed, 256},
                    FormCase{"LengthPrefixedWith511ByteUnit", "VS64", Fourcc("CMP4"),
                             Form::kLengthPrefixed, 511},
                    FormCase{"LengthPrefixedWith512ByteUnit", "VS64", Fourcc("CMP4"),
                             Form::kLengthPrefixed, 512},
                    FormCase{"StartCodesWith300ByteUnit", "VT64", Fourcc("CMP4"), Form::kAsEncoded,
                             300}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Joins the parts into a new buffer. The list holds copies, so callers may write out = Cat({out,
// more}) without the source changing while it is read.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Both lengths are valid start codes. The samples below open with the short one and use the long
// one between units, because 00 00 01 plus a header byte is what reads as a length.
const Bytes kStartCode4 = {0, 0, 0, 1};
const Bytes kStartCode3 = {0, 0, 1};

// A user-data SEI unit of `size` bytes in all (at least 21): decoders read it and show nothing.
Bytes UserDataSei(size_t size) {
    // Four bytes are not payload: the unit header, the payload type, the size byte and the closing
    // 0x80. The size goes into one byte and 0xFF would mean that more size bytes follow, so
    // payload must stay at 254 or less.
    const size_t payload = size - 4;
    Bytes unit = {0x06, 0x05, static_cast<uint8_t>(payload)};
    // The filling runs from 0x51 to 0x90 and holds no zero, so it can neither imitate a start code
    // nor need emulation prevention bytes.
    for (size_t i = 0; i < payload; ++i) unit.push_back(static_cast<uint8_t>(0x51 + i % 0x40));
    unit.push_back(0x80);
    return unit;
}

// Start-code samples that also read as one 4-byte length prefix: 00 00 01 H opens the sample
// and the whole sample is 4 + 0x100 + H bytes. Where the prefix's unit would begin lies the
// slice header (first byte 0x80 or more: forbidden) or, after a leading SEI, the SEI's payload
// type 05 (a valid header: both readings hold). Empty when the access unit does not fit.
Bytes SliceAfter3ByteCode(const std::vector<Bytes>& units) {
    // The sample's first four bytes are 00 00 01 H, where H is the slice's header byte. Read as a
    // length they announce 0x100 + H bytes, so the sample must have four more than that. For H =
    // 0x41 the total is 4 + 256 + 65 = 325.
    const size_t total = 4 + 0x100 + units[0][0];
    Bytes out = Cat({kStartCode3, units[0]});
    for (size_t i = 1; i < units.size(); ++i) out = Cat({out, kStartCode4, units[i]});
    // Room is needed for one more start code and a filler unit of at least six bytes; otherwise
    // the exact total cannot be reached and the caller gets an empty buffer.
    if (out.size() + 4 + 6 > total) return {};
    // The filler makes up the difference. If out holds 100 bytes of a total of 325, the filler
    // gets 221, and 100 + 4 + 221 is 325.
    return Cat({out, kStartCode4, FillerUnit(total - out.size() - 4)});
}

Bytes SeiAfter3ByteCode(const std::vector<Bytes>& units) {
    // Here the header byte is that of the SEI, 0x06, so the prefix reads as 0x106 and the total is
    // always 266 bytes.
    const size_t total = 4 + 0x100 + 0x06;
    Bytes rest;
    for (const Bytes& unit : units) rest = Cat({rest, kStartCode4, unit});
    // The 3-byte code and the smallest permitted SEI, 21 bytes, have to fit in front of the
    // picture's own units.
    if (3 + 21 + rest.size() > total) return {};
    // The SEI takes up whatever the picture leaves: 3 + (266 - 3 - rest) + rest is 266. As rest
    // holds at least a start code and a unit byte, the SEI stays within the 258 bytes that its
    // one-byte size can express.
    return Cat({kStartCode3, UserDataSei(total - 3 - rest.size()), rest});
}

// Two streams in which samples that read both ways sit among plain ones: in start-code form
// the 3-byte-code samples above, in length-prefixed form samples whose first unit has 256 to
// 511 bytes (prefix 00 00 01 xx). The first sample of each is plain, so it settles the form.
// Every sample is written as the form its stream has, and every frame decodes.
TEST_F(VideoFileTest, StreamsMixingUnitSizesKeepTheirForm) {
    const EncodedVideo& video = H264Pictures();
    ASSERT_TRUE(video.ok) << video.error;
    for (const Form form : {Form::kAsEncoded, Form::kLengthPrefixed}) {
        SCOPED_TRACE(form == Form::kAsEncoded ? "start codes" : "length prefixes");
        std::vector<HostSample> samples = HostSamples(video, form);
        // What should be found afterwards for each sample: the packet stored in the file, and the
        // payload left in the host's buffer.
        std::vector<Bytes> inFile, hostAfter;
        // These count the constructed samples by kind: those where the length reading meets a
        // forbidden header, and those where both readings hold.
        int forbidden = 0, bothWays = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            std::vector<Bytes> units = SplitStartCodeUnits(video.packets[i].data);
            if (form == Form::kLengthPrefixed && i > 0) {
                // The filler goes first because only the sample's opening bytes can be mistaken
                // for a start code. Odd samples get 300 bytes; for even ones the product is taken
                // before the remainder, so samples 2, 4 and 6 get 384, 256 and 384, all within 256
                // to 511.
                units.insert(units.begin(), FillerUnit(i % 2 == 1 ? 300 : 256 + 64 * i % 256));
                samples[i].payload = ToLengthPrefixed(units);
                ++bothWays;
            }
            if (form == Form::kAsEncoded && i > 0) {
                const Bytes odd =
                    i % 2 == 1 ? SliceAfter3ByteCode(units) : SeiAfter3ByteCode(units);
                // A picture too large for the exact total stays a plain sample, which is why the
                // counters are checked after the loop.
                if (!odd.empty()) {
                    samples[i].payload = odd;
                    // The units are split again from the new payload so that the expected packet
                    // includes the added SEI or filler.
                    units = SplitStartCodeUnits(odd);
                    // The conditional yields one of the two variables itself, and the increment
                    // applies to that one.
                    ++(i % 2 == 1 ? forbidden : bothWays);
                }
            }
            // In the file both forms end up length-prefixed. In the host's buffer a start-code
            // sample stays as it was, while a length-prefixed one is expected in start-code form.
            inFile.push_back(ToLengthPrefixed(units));
            hostAfter.push_back(form == Form::kAsEncoded ? samples[i].payload
                                                         : ToStartCodes(units));
        }
        // The forbidden kind is built in the start-code round alone. Both checks keep the test
        // from passing when no picture was small enough for the construction.
        if (form == Form::kAsEncoded) {
            ASSERT_GT(forbidden, 0);
        }
        ASSERT_GT(bothWays, 0);

        const std::string path = TempPath("mixed.mp4");
        std::vector<int32_t> results;
        ASSERT_TRUE(
            Write(path, Describe("VT64", video, 25.0, Fourcc("CMP4")), video, samples, &results));
        const ProbedFile probed = ProbeFile(path, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        const auto packets = probed.PacketsOf(0);
        ASSERT_EQ(packets.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i], static_cast<int32_t>(samples[i].payload.size()));
            EXPECT_EQ(samples[i].payload, hostAfter[i]);
            EXPECT_EQ(packets[i]->data, inFile[i]);
        }
        ExpectSameFrames(path, video);
    }
}

// The sample that a chain check taken first would destroy: 00 00 01 41 and 321 bytes read as a
// 4-byte prefix of 0x141. The unit that prefix would delimit begins with a forbidden bit, so its
// bytes alone say start codes, whatever form the IDR before it came in.
TEST_F(VideoFileTest, ThreeByteStartCodeSampleOf325BytesIsWrittenUnchanged) {
    const EncodedVideo& video = H264Pictures();
    ASSERT_TRUE(video.ok) << video.error;
    // The first P picture (nal_ref_idc 2: header 0x41).
    size_t p = 1;
    // Starts at 1 because packet 0 is the IDR. The bound is tested first so that the search ends
    // when no packet opens with 0x41, and the assertion below then stops the test before p is used
    // as an index.
    while (p < video.packets.size() && SplitStartCodeUnits(video.packets[p].data)[0][0] != 0x41)
        ++p;
    ASSERT_LT(p, video.packets.size());
    const Bytes odd = SliceAfter3ByteCode(SplitStartCodeUnits(video.packets[p].data));
    // 4 + 0x100 + 0x41 is 325. An empty buffer, returned when the picture did not fit, fails here
    // too.
    ASSERT_EQ(odd.size(), 325u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    ASSERT_EQ(Bytes(odd.begin(), odd.begin() + 4), (Bytes{0, 0, 1, 0x41}));
    // A slice that starts at macroblock 0 codes that number as a single 1 bit, which sets the top
    // bit of the byte after the header. Taken for a unit header, that byte would have its
    // forbidden bit set.
    ASSERT_GE(odd[4], 0x80);
    // What the IDR and that P picture decode to, from the encoder's own packets.
    const DecodedStream expected =
        DecodePackets(DecoderSetup{AV_CODEC_ID_H264, 0, video.extradata, video.width, video.height},
                      {video.packets[0].data, video.packets[p].data});
    ASSERT_TRUE(expected.ok) << expected.error;
    ASSERT_EQ(expected.frameHashes.size(), 2u);

    // The IDR comes first in each form in turn, so the odd sample is judged once after a
    // start-code sample and once after a length-prefixed one.
    for (const Form idrForm : {Form::kAsEncoded, Form::kLengthPrefixed}) {
        SCOPED_TRACE(idrForm == Form::kAsEncoded ? "IDR with start codes" : "IDR prefixed");
        std::vector<HostSample> all = HostSamples(video, idrForm);
        std::vector<HostSample> samples = {all[0], all[p]};
        samples[1].payload = odd;
        // The pictures between the IDR and this one are left out, so the sample is moved up to
        // follow the IDR directly, without a gap and with pts and dts still in order.
        samples[1].pts = samples[0].pts + samples[0].duration;
        samples[1].dts = samples[0].dts + samples[0].duration;
        const std::string path = TempPath("odd.mp4");
        std::vector<int32_t> results;
        ASSERT_TRUE(
            Write(path, Describe("VT64", video, 25.0, Fourcc("CMP4")), video, samples, &results));
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1], 325);
        EXPECT_EQ(samples[1].payload, odd);
        const ProbedFile probed = ProbeFile(path, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        const auto packets = probed.PacketsOf(0);
        ASSERT_EQ(packets.size(), 2u);
        const std::vector<Bytes> units = SplitStartCodeUnits(odd);
        EXPECT_EQ(units[0], SplitStartCodeUnits(video.packets[p].data)[0]);
        EXPECT_EQ(packets[1]->data, ToLengthPrefixed(units));
        // ExpectSameFrames would compare with all eight pictures; this file holds two, so the
        // hashes are checked against the separate decode above.
        const DecodedStream decoded = DecodeAllFrames(path, 0);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.decodeErrors, 0);
        EXPECT_EQ(decoded.corruptFrames, 0);
        EXPECT_EQ(decoded.frameHashes, expected.frameHashes);
    }
}

// One encoder profile combined with a sample form and a container, for streams that carry their
// parameter sets inside the samples.
struct InBandCase {
    const char* name;
    int profile;  // FF_PROFILE_H264_*
    int maxBFrames;
    Form form;
    uint32_t container;
};

void PrintTo(const InBandCase& c, std::ostream* os) {
    *os << c.name;
}

// The unit of that type in a start-code buffer, or empty.
Bytes UnitOfType(const Bytes& data, int type) {
    for (const Bytes& unit : SplitStartCodeUnits(data)) {
        // The type is in the low five bits of the header: 0x67 and 0x27 are both type 7, an SPS,
        // whatever their reference bits say. The empty check comes first because unit[0] needs a
        // byte to read.
        if (!unit.empty() && (unit[0] & 0x1F) == type) return unit;
    }
    return {};
}

// The first SPS and first PPS of an avcC record (checked for size as it goes).
std::pair<Bytes, Bytes> AvccParameterSets(const Bytes& avcc) {
    // Returns two empty sets when the record is too short, has a version other than 1 or counts no
    // SPS in the low five bits of byte 5.
    if (avcc.size() < 8 || avcc[0] != 1 || (avcc[5] & 0x1F) == 0) return {};
    const size_t spsSize = Be16At(avcc, 6);
    // The three extra bytes are the PPS count and the 16-bit length of the first PPS, which are
    // read below.
    if (8 + spsSize + 3 > avcc.size()) return {};
    Bytes sps(avcc.begin() + 8, avcc.begin() + 8 + static_cast<ptrdiff_t>(spsSize));
    const size_t at = 8 + spsSize;
    // From here on the SPS is known to be complete, so a missing or truncated PPS returns it with
    // an empty second set. With a 25-byte SPS the PPS count is at byte 33, its length at 34 and
    // its data from 36.
    if (avcc[at] == 0) return {sps, {}};
    const size_t ppsSize = Be16At(avcc, at + 1);
    if (at + 3 + ppsSize > avcc.size()) return {sps, {}};
    Bytes pps(avcc.begin() + static_cast<ptrdiff_t>(at + 3),
              avcc.begin() + static_cast<ptrdiff_t>(at + 3 + ppsSize));
    return {sps, pps};
}

class InBandParameterSetsTest : public VideoFileTest,
                                public testing::WithParamInterface<InBandCase> {};

// Without SetVideoExtraData, a first sample that carries its SPS and PPS describes the stream:
// the avcC holds exactly those, not the parameter sets of the encoder opened for the header.
TEST_P(InBandParameterSetsTest, AvccComesFromTheFirstSample) {
    const InBandCase& c = GetParam();
    VideoEncodeSettings settings;
    settings.width = 64;
    settings.height = 48;
    settings.frames = 8;
    settings.profile = c.profile;
    settings.maxBFrames = c.maxBFrames;
    settings.globalHeader = false;  // the parameter sets come in band, in every IDR
    const EncodedVideo video = EncodeTestPictures(settings);
    ASSERT_TRUE(video.ok) << video.error;
    // Write skips the hand-over when the SPS is empty, so the first sample is the one place where
    // this stream's parameter sets can come from.
    ASSERT_TRUE(video.sps.empty());
    const Bytes sps = UnitOfType(video.packets[0].data, 7);
    const Bytes pps = UnitOfType(video.packets[0].data, 8);
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    // Makes sure the encoder followed the requested profile: profile_idc 100 is High and 66 is
    // Baseline. Otherwise the comparisons below would prove less than the case name promises.
    ASSERT_EQ(sps[1], c.profile == FF_PROFILE_H264_HIGH ? 100 : 66);

    std::vector<HostSample> samples = HostSamples(video, c.form);
    const std::string path = TempPath(c.container == Fourcc("CMP4") ? "inband.mp4" : "inband.mov");
    ASSERT_TRUE(Write(path, Describe("VT64", video, 25.0, c.container), video, samples));
    const ProbedFile probed = ProbeFile(path, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    const Bytes& avcc = probed.streams[0].extradata;
    ASSERT_GE(avcc.size(), 7u);
    EXPECT_EQ(avcc[1], sps[1]);  // profile_idc
    EXPECT_EQ(avcc[2], sps[2]);  // constraint flags
    EXPECT_EQ(avcc[3], sps[3]);  // level_idc
    // The upper three bits are reserved and set, and the lower five hold the count: 0xE0 + 1.
    EXPECT_EQ(avcc[5], 0xE1);    // one SPS
    const auto sets = AvccParameterSets(avcc);
    EXPECT_EQ(sets.first, sps);
    EXPECT_EQ(sets.second, pps);
    // FFmpeg reports constrained Baseline as 66 with bit 9 set, that is 578; the mask brings it
    // back to 66.
    EXPECT_EQ(probed.streams[0].profile & 0xFF, sps[1]);  // without the constrained flag
    ExpectSameFrames(path, video);
}

// Each profile runs once per sample form, with the containers swapped between the two. Baseline
// has no B-frames, so its rows ask for none.
INSTANTIATE_TEST_SUITE_P(
    Profiles, InBandParameterSetsTest,
    testing::Values(InBandCase{"HighStartCodes", FF_PROFILE_H264_HIGH, 2, Form::kAsEncoded,
                               Fourcc("CMP4")},
                    InBandCase{"HighLengthPrefixed", FF_PROFILE_H264_HIGH, 2, Form::kLengthPrefixed,
                               Fourcc("AMOV")},
                    InBandCase{"BaselineStartCodes", FF_PROFILE_H264_BASELINE, 0, Form::kAsEncoded,
                               Fourcc("AMOV")},
                    InBandCase{"BaselineLengthPrefixed", FF_PROFILE_H264_BASELINE, 0,
                               Form::kLengthPrefixed, Fourcc("CMP4")}),
    [](const testing::TestParamInfo<InBandCase>& info) { return std::string(info.param.name); });

// With no parameter sets from the host nor in the samples, the avcC is the one of the encoder
// that was opened for the header (Baseline, level 4.1), as files have always had.
TEST_F(VideoFileTest, WithoutAnyParameterSetsTheEncodersStay) {
    // A copy, because the parameter sets are cleared below and the shared pictures must keep
    // theirs for other tests.
    EncodedVideo video = H264Pictures();
    ASSERT_TRUE(video.ok) << video.error;
    // The samples must not carry an SPS themselves, or the avcC could come from them and the case
    // would not be the one meant.
    ASSERT_TRUE(UnitOfType(video.packets[0].data, 7).empty());
    // Kept from before the clearing, to show at the end that the header's SPS is not the one that
    // belongs to these pictures.
    const Bytes ownSps = video.sps;
    video.sps.clear();  // so that Write hands over none
    video.pps.clear();
    for (const Form form : {Form::kAsEncoded, Form::kLengthPrefixed}) {
        std::vector<HostSample> samples = HostSamples(video, form);
        const std::string path = TempPath("no_sets.mp4");
        ASSERT_TRUE(Write(path, Describe("VT64", video, 25.0, Fourcc("CMP4")), video, samples));
        const ProbedFile probed = ProbeFile(path, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        const Bytes& avcc = probed.streams[0].extradata;
        ASSERT_GE(avcc.size(), 7u);
        EXPECT_EQ(avcc[0], 1);
        EXPECT_EQ(avcc[1], 66);
        EXPECT_EQ(avcc[3], 41);
        const auto sets = AvccParameterSets(avcc);
        EXPECT_FALSE(sets.first.empty());
        EXPECT_FALSE(sets.second.empty());
        EXPECT_NE(sets.first, ownSps);
    }
}

// One ProRes variant: the host's fourcc and alpha flag, the pictures to encode, and what a reader
// should find in the finished track.
struct ProresCase {
    const char* name;
    const char* fourcc;
    int32_t alpha;
    VideoEncodeSettings pictures;
    int profile;
    AVPixelFormat decodedPixFmt;  // the decoder gives 4444 in 12 bits
    int depth;                    // of the sample entry: 32 with alpha
};

// Settings for three small ProRes pictures. The profile goes either into the codec setting or, for
// prores_ks, into the encoder's own "profile" option; those callers pass -99, FFmpeg's value for
// an unknown profile, and a null option adds nothing.
VideoEncodeSettings ProresPictures(const char* encoder, AVPixelFormat pixFmt, int profile,
                                   const char* option) {
    VideoEncodeSettings s;
    s.encoder = encoder;
    s.width = 64;
    s.height = 48;
    s.pixFmt = pixFmt;
    s.profile = profile;
    s.frames = 3;
    s.globalHeader = false;
    if (option != nullptr) s.options = {{"profile", option}};
    return s;
}

void PrintTo(const ProresCase& c, std::ostream* os) {
    *os << c.name;
}

class ProresFileTest : public VideoFileTest, public testing::WithParamInterface<ProresCase> {};

// Writes one variant and checks the sample entry, pixel aspect, clock, timestamps, colour atom and
// decoded frames. The alpha flag alone does not give a depth of 32: the apch row sets it and still
// expects 24, because its pictures are 4:2:2 without alpha.
TEST_P(ProresFileTest, TagProfilePixelsAndColourAtom) {
    const ProresCase& c = GetParam();
    const EncodedVideo video = EncodeTestPictures(c.pictures);
    ASSERT_TRUE(video.ok) << video.error;
    MediaInfoBytes info = Describe(c.fourcc, video, 25.0, Fourcc("AMOV"));
    info.SetProresAlpha(c.alpha);
    std::vector<HostSample> samples = HostSamples(video, Form::kAsEncoded);
    const std::string path = TempPath("prores.mov");
    ASSERT_TRUE(Write(path, info, video, samples));

    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    const ProbedStream& s = probed.streams[0];
    EXPECT_EQ(s.codecId, AV_CODEC_ID_PRORES);
    EXPECT_EQ(s.codecTag, FourccOf(c.fourcc));
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.pixFmt, c.decodedPixFmt);
    EXPECT_EQ(s.fieldOrder, AV_FIELD_PROGRESSIVE);
    const Bytes entry = AtomBytes(path, c.fourcc);
    // A video sample entry has 86 bytes before its child atoms, counting the 8-byte atom header,
    // and the 16-bit depth is at offset 82.
    ASSERT_GE(entry.size(), 86u);
    EXPECT_EQ(Be16(entry, 82), c.depth);
    // Square pixels, said out loud.
    const Bytes pasp = AtomBytes(path, "pasp");
    // The atom header and two 32-bit numbers, the horizontal and vertical spacing.
    ASSERT_EQ(pasp.size(), 16u);
    EXPECT_EQ(Be32(pasp, 8), 1u);
    EXPECT_EQ(Be32(pasp, 12), 1u);
    // "video_track_timescale": the track counts in frames.
    EXPECT_EQ(MediaTimescales(path), std::vector<uint32_t>{25});
    EXPECT_EQ(s.timeBase.num, 1);
    EXPECT_EQ(s.timeBase.den, 25);
    EXPECT_EQ(av_cmp_q(s.avgFrameRate, AVRational{25, 1}), 0);
    const auto packets = probed.PacketsOf(0);
    ASSERT_EQ(packets.size(), 3u);
    // One tick is one frame here, so the three packets are stamped 0, 1 and 2.
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i]->pts, static_cast<int64_t>(i));
    // write_colr: BT.709 throughout when the host names nothing.
    const Colr colr = ReadColr(path);
    ASSERT_TRUE(colr.present);
    // The QuickTime kind of colr, which ends after the three codes that ReadColr takes.
    EXPECT_EQ(colr.kind, "nclc");
    EXPECT_EQ(colr.primaries, 1);
    EXPECT_EQ(colr.transfer, 1);
    EXPECT_EQ(colr.matrix, 1);
    ExpectSameFrames(path, video);
}

INSTANTIATE_TEST_SUITE_P(
    Fourccs, ProresFileTest,
    testing::Values(ProresCase{"apco", "apco", 0,
                               ProresPictures("prores", AV_PIX_FMT_YUV422P10LE,
                                              FF_PROFILE_PRORES_PROXY, nullptr),
                               FF_PROFILE_PRORES_PROXY, AV_PIX_FMT_YUV422P10LE, 24},
                    ProresCase{"apcs", "apcs", 0,
                               ProresPictures("prores_ks", AV_PIX_FMT_YUV422P10LE, -99, "lt"),
                               FF_PROFILE_PRORES_LT, AV_PIX_FMT_YUV422P10LE, 24},
                    ProresCase{"apcn", "apcn", 0,
                               ProresPictures("prores", AV_PIX_FMT_YUV422P10LE,
                                              FF_PROFILE_PRORES_STANDARD, nullptr),
                               FF_PROFILE_PRORES_STANDARD, AV_PIX_FMT_YUV422P10LE, 24},
                    ProresCase{"apch", "apch", 1,
                               ProresPictures("prores_ks", AV_PIX_FMT_YUV422P10LE, -99, "hq"),
                               FF_PROFILE_PRORES_HQ, AV_PIX_FMT_YUV422P10LE, 24},
                    ProresCase{"ap4hWithoutAlpha", "ap4h", 0,
                               ProresPictures("prores_ks", AV_PIX_FMT_YUV444P10LE, -99, "4444"),
                               FF_PROFILE_PRORES_4444, AV_PIX_FMT_YUV444P12LE, 24},
                    ProresCase{"ap4hWithAlpha", "ap4h", 1,
                               ProresPictures("prores_ks", AV_PIX_FMT_YUVA444P10LE, -99, "4444"),
                               FF_PROFILE_PRORES_4444, AV_PIX_FMT_YUVA444P12LE, 32},
                    ProresCase{"ap4xWithoutAlpha", "ap4x", 0,
                               ProresPictures("prores_ks", AV_PIX_FMT_YUV444P10LE, -99, "4444xq"),
                               FF_PROFILE_PRORES_XQ, AV_PIX_FMT_YUV444P12LE, 24},
                    ProresCase{"ap4xWithAlpha", "ap4x", 1,
                               ProresPictures("prores_ks", AV_PIX_FMT_YUVA444P10LE, -99, "4444xq"),
                               FF_PROFILE_PRORES_XQ, AV_PIX_FMT_YUVA444P12LE, 32}),
    [](const testing::TestParamInfo<ProresCase>& info) { return std::string(info.param.name); });

// One DNxHD or DNxHR variant. The profile goes into the host's record and the option to the test's
// encoder, and the two must name the same variant for the file to match its pictures.
struct DnxCase {
    const char* name;
    int32_t profile;
    const char* option;  // of the test encoder
    AVPixelFormat pixFmt;
    int width, height;
    int64_t bitRate;
    double rate;
    uint32_t codecTag;
};

void PrintTo(const DnxCase& c, std::ostream* os) {
    *os << c.name;
}

class DnxhdFileTest : public VideoFileTest, public testing::WithParamInterface<DnxCase> {};

// The host uses the fourcc AVHD for the whole family. The profile in the record decides the
// track's tag: AVdn for profile 0 and AVdh for profiles 1 to 5.
TEST_P(DnxhdFileTest, ProfilePixelsAndColourAtom) {
    const DnxCase& c = GetParam();
    VideoEncodeSettings settings;
    settings.encoder = "dnxhd";
    settings.width = c.width;
    settings.height = c.height;
    settings.pixFmt = c.pixFmt;
    settings.bitRate = c.bitRate;
    // The encoder and the host's record get the same rate, so the NTSC rows are exact fractions on
    // both sides.
    settings.frameRate = RateOf(c.rate);
    settings.frames = 2;
    settings.globalHeader = false;
    settings.options = {{"profile", c.option}};
    const EncodedVideo video = EncodeTestPictures(settings);
    ASSERT_TRUE(video.ok) << video.error;
    MediaInfoBytes info = Describe("AVHD", video, c.rate, Fourcc("AMOV"));
    info.SetDnxProfile(c.profile);
    std::vector<HostSample> samples = HostSamples(video, Form::kAsEncoded);
    const std::string path = TempPath("dnxhd.mov");
    ASSERT_TRUE(Write(path, info, video, samples));

    const ProbedFile probed = ProbeFile(path, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    const ProbedStream& s = probed.streams[0];
    EXPECT_EQ(s.codecId, AV_CODEC_ID_DNXHD);
    EXPECT_EQ(s.codecTag, c.codecTag);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.pixFmt, c.pixFmt);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(av_cmp_q(s.avgFrameRate, RateOf(c.rate)), 0);
    const Colr colr = ReadColr(path);
    ASSERT_TRUE(colr.present);
    EXPECT_EQ(colr.primaries, 1);
    EXPECT_EQ(colr.transfer, 1);
    EXPECT_EQ(colr.matrix, 1);
    ExpectSameFrames(path, video);
}

// DNxHD accepts fixed pairings of raster and bit rate, so its rows use 1920x1080 with 36 and 120
// Mbit/s. DNxHR takes its quality from the profile and works at other sizes, so those rows are
// small and leave the bit rate at 0.
INSTANTIATE_TEST_SUITE_P(
    Profiles, DnxhdFileTest,
    testing::Values(
        DnxCase{"Dnxhd36At25", 0, "dnxhd", AV_PIX_FMT_YUV422P, 1920, 1080, 36000000, 25.0,
                Fourcc("AVdn")},
        DnxCase{"Dnxhd120At2997", 0, "dnxhd", AV_PIX_FMT_YUV422P, 1920, 1080, 120000000, kNtsc,
                Fourcc("AVdn")},
        DnxCase{"DnxhrLb", 1, "dnxhr_lb", AV_PIX_FMT_YUV422P, 256, 128, 0, 25.0, Fourcc("AVdh")},
        DnxCase{"DnxhrSq", 2, "dnxhr_sq", AV_PIX_FMT_YUV422P, 320, 176, 0, 25.0, Fourcc("AVdh")},
        DnxCase{"DnxhrHq", 3, "dnxhr_hq", AV_PIX_FMT_YUV422P, 256, 128, 0, kNtsc, Fourcc("AVdh")},
        DnxCase{"DnxhrHqx", 4, "dnxhr_hqx", AV_PIX_FMT_YUV422P10LE, 256, 128, 0, 25.0,
                Fourcc("AVdh")},
        DnxCase{"Dnxhr444", 5, "dnxhr_444", AV_PIX_FMT_YUV444P10LE, 256, 128, 0, 25.0,
                Fourcc("AVdh")}),
    [](const testing::TestParamInfo<DnxCase>& info) { return std::string(info.param.name); });

// The colr atom carries what each family makes of the host's codes.
TEST_F(VideoFileTest, ColourAtomFollowsTheFamilyTables) {
    // The colour codes are set in the host's record and not in the pictures, so one encode per
    // family serves all the cases.
    const EncodedVideo prores =
        EncodeTestPictures(ProresPictures("prores_ks", AV_PIX_FMT_YUV422P10LE, -99, "hq"));
    ASSERT_TRUE(prores.ok) << prores.error;
    VideoEncodeSettings dnxSettings;
    dnxSettings.encoder = "dnxhd";
    dnxSettings.width = 256;
    dnxSettings.height = 128;
    dnxSettings.pixFmt = AV_PIX_FMT_YUV422P;
    dnxSettings.frames = 1;
    dnxSettings.globalHeader = false;
    dnxSettings.options = {{"profile", "dnxhr_lb"}};
    const EncodedVideo dnx = EncodeTestPictures(dnxSettings);
    ASSERT_TRUE(dnx.ok) << dnx.error;

    // Each row gives the host's three codes, then the codes expected for ProRes and for DNxHD.
    // With 12, 17, 12 ProRes falls back to 1 throughout while DNxHD keeps the values; transfer 13
    // becomes 11 in both, and 99 becomes 1 in both.
    const struct {
        int32_t primaries, transfer, matrix;
        int prores[3];
        int dnxhd[3];
    } cases[] = {
        {9, 16, 9, {9, 16, 9}, {9, 16, 9}},     {12, 17, 12, {1, 1, 1}, {12, 17, 12}},
        {1, 13, 1, {1, 11, 1}, {1, 11, 1}},     {22, 18, 14, {1, 18, 1}, {22, 18, 14}},
        {5, 8, 5, {5, 8, 5}, {5, 8, 5}},        {6, 14, 10, {6, 14, 10}, {6, 14, 10}},
        {10, 15, 11, {1, 15, 1}, {10, 15, 11}}, {99, 99, 99, {1, 1, 1}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "codes " << c.primaries << "," << c.transfer << "," << c.matrix);
        {
            SCOPED_TRACE("ProRes");
            MediaInfoBytes info = Describe("apch", prores, 25.0, Fourcc("AMOV"));
            info.SetProresPrimaries(c.primaries);
            info.SetProresTransfer(c.transfer);
            info.SetProresMatrix(c.matrix);
            std::vector<HostSample> samples = HostSamples(prores, Form::kAsEncoded);
            const std::string path = TempPath("colour-prores.mov");
            ASSERT_TRUE(Write(path, info, prores, samples));
            const Colr colr = ReadColr(path);
            ASSERT_TRUE(colr.present);
            EXPECT_EQ((std::vector<int>{colr.primaries, colr.transfer, colr.matrix}),
                      (std::vector<int>{c.prores[0], c.prores[1], c.prores[2]}));
        }
        {
            SCOPED_TRACE("DNxHD");
            MediaInfoBytes info = Describe("AVHD", dnx, 25.0, Fourcc("AMOV"));
            // Must match the dnxhr_lb pictures encoded above.
            info.SetDnxProfile(1);
            info.SetDnxPrimaries(c.primaries);
            info.SetDnxTransfer(c.transfer);
            info.SetDnxMatrix(c.matrix);
            std::vector<HostSample> samples = HostSamples(dnx, Form::kAsEncoded);
            const std::string path = TempPath("colour-dnxhd.mov");
            ASSERT_TRUE(Write(path, info, dnx, samples));
            const Colr colr = ReadColr(path);
            ASSERT_TRUE(colr.present);
            EXPECT_EQ((std::vector<int>{colr.primaries, colr.transfer, colr.matrix}),
                      (std::vector<int>{c.dnxhd[0], c.dnxhd[1], c.dnxhd[2]}));
        }
    }
}

// The track clock and the rate a reader sees, per codec family and rate.
TEST_F(VideoFileTest, TrackTimescaleAndRatePerFamily) {
    // Rates without a fraction are scaled up for VT64 and AVHD (25 * 512 = 12800, 24 * 512 =
    // 12288), while apcn counts whole frames with 25 or 24. At the NTSC rates all three use 30000
    // or 60000, so a frame lasts 1001 ticks.
    const struct {
        const char* fourcc;
        double rate;
        uint32_t timescale;
    } cases[] = {
        {"VT64", 25.0, 12800},    {"VT64", kNtsc, 30000},   {"VT64", kNtsc60, 60000},
        {"VT64", 24.0, 12288},    {"apcn", 25.0, 25},       {"apcn", kNtsc, 30000},
        {"apcn", kNtsc60, 60000}, {"apcn", 24.0, 24},       {"AVHD", 25.0, 12800},
        {"AVHD", kNtsc, 30000},   {"AVHD", kNtsc60, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fourcc << " at " << c.rate);
        VideoEncodeSettings settings;
        const std::string fourcc = c.fourcc;
        if (fourcc == "VT64") {
            settings.encoder = "libx264";
        } else if (fourcc == "apcn") {
            settings = ProresPictures("prores", AV_PIX_FMT_YUV422P10LE, FF_PROFILE_PRORES_STANDARD,
                                      nullptr);
        } else {
            settings.encoder = "dnxhd";
            settings.width = 256;
            settings.height = 128;
            settings.pixFmt = AV_PIX_FMT_YUV422P;
            settings.globalHeader = false;
            settings.options = {{"profile", "dnxhr_lb"}};
        }
        // Set after the branches, because ProresPictures replaces the whole settings object and
        // would discard a rate assigned earlier.
        settings.frameRate = RateOf(c.rate);
        settings.frames = 3;
        const EncodedVideo video = EncodeTestPictures(settings);
        ASSERT_TRUE(video.ok) << video.error;
        MediaInfoBytes info =
            Describe(c.fourcc, video, c.rate, fourcc == "VT64" ? Fourcc("CMP4") : Fourcc("AMOV"));
        info.SetDnxProfile(1);
        std::vector<HostSample> samples = HostSamples(video, Form::kAsEncoded);
        const std::string path = TempPath("rate.mov");
        ASSERT_TRUE(Write(path, info, video, samples));
        EXPECT_EQ(MediaTimescales(path), std::vector<uint32_t>{c.timescale});
        const ProbedFile probed = ProbeFile(path, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.streams.size(), 1u);
        EXPECT_EQ(av_cmp_q(probed.streams[0].avgFrameRate, RateOf(c.rate)), 0)
            << probed.streams[0].avgFrameRate.num << "/" << probed.streams[0].avgFrameRate.den;
        ExpectSameFrames(path, video);
    }
}

// The quarter turns reach the track matrix as "rotate" always put them there (90: 0 1 / -1 0),
// which readers report as -90, 180 and 90 degrees; any other value leaves the identity.
TEST_F(VideoFileTest, RotationReachesTheTrackMatrix) {
    // 1.0 in the 16.16 fixed point of the track matrix.
    constexpr int32_t kOne = 0x10000;
    // Each row gives the host's value, whether a reader should see a display matrix, the angle it
    // reports, and a, b, c, d. Values are not brought into range first: -90 and 360 leave the
    // identity, just as 45 does.
    const struct {
        int32_t rotation;
        bool matrix;
        double readBack;
        std::vector<int32_t> abcd;
    } cases[] = {
        {0, false, 0, {kOne, 0, 0, kOne}},       {90, true, -90, {0, kOne, -kOne, 0}},
        {180, true, -180, {-kOne, 0, 0, -kOne}}, {270, true, 90, {0, -kOne, kOne, 0}},
        {45, false, 0, {kOne, 0, 0, kOne}},      {-90, false, 0, {kOne, 0, 0, kOne}},
        {360, false, 0, {kOne, 0, 0, kOne}},
    };
    const EncodedVideo& h264 = H264Pictures();
    ASSERT_TRUE(h264.ok) << h264.error;
    const EncodedVideo prores = EncodeTestPictures(
        ProresPictures("prores", AV_PIX_FMT_YUV422P10LE, FF_PROFILE_PRORES_STANDARD, nullptr));
    ASSERT_TRUE(prores.ok) << prores.error;
    // One fourcc per container, so the matrix is checked in an MP4 and in a MOV file.
    for (const char* fourcc : {"VT64", "apcn"}) {
        const bool mp4 = std::string(fourcc) == "VT64";
        const EncodedVideo& video = mp4 ? h264 : prores;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << fourcc << " rotation " << c.rotation);
            MediaInfoBytes info =
                Describe(fourcc, video, 25.0, mp4 ? Fourcc("CMP4") : Fourcc("AMOV"));
            info.SetVideoRotation(c.rotation);
            std::vector<HostSample> samples = HostSamples(video, Form::kAsEncoded);
            const std::string path = TempPath(mp4 ? "rotation.mp4" : "rotation.mov");
            ASSERT_TRUE(Write(path, info, video, samples));
            const ProbedFile probed = ProbeFile(path, false);
            ASSERT_TRUE(probed.ok) << probed.error;
            ASSERT_EQ(probed.streams.size(), 1u);
            EXPECT_EQ(probed.streams[0].hasDisplayMatrix, c.matrix);
            EXPECT_EQ(probed.streams[0].rotation, c.readBack);
            EXPECT_EQ(TrackMatrix(path), c.abcd);
            const std::string json = FfprobeJson(path, "-show_streams");
            // ffprobe must agree with the library's view. For rows without a matrix the text
            // searched for is "rotation": 0, and it must be absent.
            const bool named =
                json.find("\"rotation\": " + std::to_string(static_cast<int>(c.readBack))) !=
                std::string::npos;
            EXPECT_EQ(named, c.matrix) << json;
        }
    }
}

// Collects the error reports in recording order, each as its event index and code, and checks
// along the way that each names the expected handle. A wrong handle is a non-fatal failure, so the
// list is still returned in full.
std::vector<std::pair<int, uint32_t>> ErrorEvents(void* handle) {
    std::vector<std::pair<int, uint32_t>> out;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        if (KTRec_EventKind(i) != KTREC_SET_ERROR) continue;
        EXPECT_EQ(KTRec_EventHandle(i), handle);
        out.emplace_back(i, KTRec_EventCode(i));
    }
    return out;
}

// Takes plain and formatted messages into one list in recording order, so a test can compare the
// whole dialogue at once.
std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        const int kind = KTRec_EventKind(i);
        if (kind == KTREC_LOG_MESSAGE || kind == KTREC_LOG_FORMAT)
            lines.push_back(KTRec_EventText(i));
    }
    return lines;
}

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool FileExists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
}

// A video fourcc without an encoder: the specific code, then the generic one, both on the
// record's handle, and no file.
TEST_F(VideoFileTest, UnknownVideoFourccReportsNoEncoderThenOpenFailed) {
    // The match is exact: lower-case h264 and the track tag avc1 are refused although H264 is
    // accepted.
    for (const char* fourcc : {"XVID", "avc1", "h264"}) {
        SCOPED_TRACE(fourcc);
        // Each round counts its events from 0, so those of the previous fourcc have to go first.
        KTRec_Reset();
        // Its address matters and not its value: it is the handle that the error events must
        // carry.
        int errorRecord = 0;
        MediaInfoBytes info;
        info.SetFileFourcc(Fourcc("CMP4"));
        info.SetNoVideo(0);
        info.SetVideoFourcc(FourccOf(fourcc));
        info.SetVideoWidth(64);
        info.SetVideoHeight(64);
        info.SetVideoFramerate(25.0);
        info.SetErrorHandle(&errorRecord);
        const std::string path = TempPath("unknown.mp4");
        const std::u16string path16 = U16(path);
        EXPECT_EQ(row_.create(path16.c_str(), info.data(), 0), nullptr);
        const auto errors = ErrorEvents(&errorRecord);
        // Fatal, because the two lines below index the list.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].second, 0x090000D5u);
        EXPECT_EQ(errors[1].second, 0x0300001Fu);
        // The texts are compared byte for byte, with their spelling, the trailing blank and the
        // newline.
        EXPECT_EQ(LogLines(),
                  (std::vector<std::string>{"qv_Vandry.dll: Creating media file[" + path + "]...",
                                            "qv_Vandry.dll: Creating media file Faild \n"}));
        // The failure line is the last thing the host hears.
        EXPECT_EQ(KTRec_EventKind(KTRec_EventCount() - 1), KTREC_LOG_FORMAT);
        EXPECT_FALSE(FileExists(path));
    }
}

// A frame rate without a time base refuses a video file that the rate times, with the generic
// code alone. The host-clock fourccs never use the rate: with any of those rates they write a
// file whose samples keep the host's times.
TEST_F(VideoFileTest, FrameRateWithoutATimeBaseRefusesOnlyFilesItTimes) {
    const EncodedVideo& video = H264Pictures();
    // Zero, a negative rate, not-a-number, infinity, and two positive rates too small and too
    // large to be of use.
    for (double rate : {0.0, -29.97, std::nan(""), HUGE_VAL, 1e-12, 1e15}) {
        for (const char* fourcc : {"VT64", "H264"}) {
            SCOPED_TRACE(testing::Message() << fourcc << " at " << rate);
            KTRec_Reset();
            int errorRecord = 0;
            MediaInfoBytes info = Describe(fourcc, video, rate, Fourcc("CMP4"));
            info.SetErrorHandle(&errorRecord);
            const std::string path = TempPath("rate.mp4");
            const std::u16string path16 = U16(path);
            // Called directly and not through Write, since a refusal is what is expected and there
            // is nothing to write.
            EXPECT_EQ(row_.create(path16.c_str(), info.data(), 0), nullptr);
            const auto errors = ErrorEvents(&errorRecord);
            // One event here, unlike the unknown fourcc, where a specific code comes before the
            // generic one.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].second, 0x0300001Fu);
            EXPECT_FALSE(FileExists(path));
        }
        for (const char* fourcc : {"C264", "VTHW", "VTYV"}) {
            SCOPED_TRACE(testing::Message() << fourcc << " at " << rate);
            KTRec_Reset();
            int errorRecord = 0;
            MediaInfoBytes info = Describe(fourcc, video, rate, Fourcc("CMP4"));
            info.SetErrorHandle(&errorRecord);
            std::vector<HostSample> samples = HostSamples(video, Form::kAsEncoded);
            const std::string path = TempPath("host_clock.mp4");
            std::vector<int32_t> results;
            // The same record that was refused above for VT64 and H264 has to give a file here,
            // with no error event at all.
            ASSERT_TRUE(Write(path, info, video, samples, &results));
            EXPECT_TRUE(ErrorEvents(&errorRecord).empty());
            const ProbedFile probed = ProbeFile(path, true);
            ASSERT_TRUE(probed.ok) << probed.error;
            ASSERT_EQ(probed.streams.size(), 1u);
            // The track ticks at the host's own rate, so the times below are compared without
            // rescaling.
            EXPECT_EQ(probed.streams[0].timeBase.den, 10000000);
            const auto packets = probed.PacketsOf(0);
            ASSERT_EQ(packets.size(), samples.size());
            for (size_t i = 0; i < samples.size(); ++i) {
                EXPECT_EQ(results[i], static_cast<int32_t>(samples[i].payload.size())) << i;
                EXPECT_EQ(packets[i]->dts, samples[i].dts) << i;
                EXPECT_EQ(packets[i]->pts, samples[i].pts) << i;
            }
            ExpectSameFrames(path, video);
        }
    }
}

}  // namespace
