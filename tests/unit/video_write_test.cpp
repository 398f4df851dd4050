// Video samples through an opened muxer: the in-place rewrite of H.264 payloads, the packet each
// sample becomes (timestamps by mode and fourcc, key flag, the host's own bytes), the frame
// counter, the NAL-unit splitter and the NAL-split fourccs. av_write_frame is wrapped here so
// that every packet can be seen as the container writer gets it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interface/extra_data_slots.h"
#include "kt_log_recording.h"
#include "muxer/ffmpeg_muxer.h"
#include "support/host_abi.h"

namespace {

struct WrittenPacket {
    int streamIndex = -1;
    int64_t pts = 0, dts = 0, duration = 0, pos = 0;
    int flags = 0;
    int sideDataElems = 0;
    bool refCounted = false;
    const uint8_t* data = nullptr;
    std::vector<uint8_t> bytes;
    int64_t frameNumber = -1;  // of the video codec context during the call
};

bool gCapture = false;
bool gForward = true;
const AVCodecContext* gVideoContext = nullptr;
std::vector<WrittenPacket> gPackets;

}  // namespace

extern "C" int av_write_frame(AVFormatContext* s, AVPacket* pkt) {
    using Write = int (*)(AVFormatContext*, AVPacket*);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "av_write_frame"));
    if (gCapture && pkt != nullptr) {
        WrittenPacket p;
        p.streamIndex = pkt->stream_index;
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.duration = pkt->duration;
        p.pos = pkt->pos;
        p.flags = pkt->flags;
        p.sideDataElems = pkt->side_data_elems;
        p.refCounted = pkt->buf != nullptr;
        p.data = pkt->data;
        if (pkt->size > 0) p.bytes.assign(pkt->data, pkt->data + pkt->size);
        if (gVideoContext != nullptr) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(59, 59, 100)
            p.frameNumber = gVideoContext->frame_num;
#else
            p.frameNumber = gVideoContext->frame_number;
#endif
        }
        gPackets.push_back(std::move(p));
    }
    if (!gForward) return 0;
    return real(s, pkt);
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double kNtsc = 30000.0 / 1001.0;

Fourcc FourccOf(const char* text) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// n bytes of filler that hold no 00 00 01 pattern.
Bytes Filler(size_t n, uint8_t first = 0x65) {
    Bytes out(n, 0xA5);
    if (n > 0) out[0] = first;
    for (size_t i = 1; i < n; ++i) out[i] = static_cast<uint8_t>(0x10 + i % 0xE0);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Prefix(uint32_t size) {
    return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

const Bytes kStartCode = {0, 0, 0, 1};

// A payload in a block of exactly its size, so that ASan sees any access past it.
class ExactBuffer {
  public:
    explicit ExactBuffer(const Bytes& bytes)
        : size_(bytes.size()),
          data_(static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : size_))) {
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), size_);
    }
    ~ExactBuffer() { std::free(data_); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    uint8_t* data() const { return data_; }
    int32_t size() const { return static_cast<int32_t>(size_); }
    Bytes bytes() const { return Bytes(data_, data_ + size_); }

  private:
    size_t size_;
    uint8_t* data_;
};

MediaSample SampleOf(const ExactBuffer& buffer, int64_t pts = 0, int64_t dts = 0,
                     int64_t duration = 0, int32_t keyFrame = 0) {
    MediaSample sample;
    std::memset(&sample, 0, sizeof sample);
    sample.video.data = buffer.data();
    sample.video.length = buffer.size();
    sample.pts = pts;
    sample.dts = dts;
    sample.duration = duration;
    sample.keyFrame = keyFrame;
    return sample;
}

class VideoWriteTest : public testing::Test {
  protected:
    void SetUp() override {
        KTRec_Reset();
        gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, nullptr, 0);
        gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, nullptr, 0);
        gPackets.clear();
        gForward = true;
    }
    void TearDown() override {
        gCapture = false;
        gForward = true;
        Release();
        gPackets.clear();
    }

    // Opens a file with one video stream; writes are captured from here on.
    void Open(const char* fourcc, double rate = 25.0, int32_t mode = 1) {
        Release();
        auto info = std::make_unique<MediaInfo>();
        const bool apple = std::string(fourcc).rfind("ap", 0) == 0 || std::string(fourcc) == "AVHD";
        info->fileFourcc = apple ? MakeFourcc("AMOV") : MakeFourcc("CMP4");
        info->noVideo = 0;
        info->video.fourcc = FourccOf(fourcc);
        info->video.framerate = rate;
        // DNxHR LB takes any size; the others are happy with it too.
        info->video.width = 256;
        info->video.height = 128;
        const int32_t dnxhrLowBandwidth = 1;
        std::memcpy(reinterpret_cast<uint8_t*>(&info->video.codec) + codec_params::kDnxProfile,
                    &dnxhrLowBandwidth, sizeof dnxhrLowBandwidth);
        muxer_ = std::make_unique<CFFMpegMuxer>();
        const std::string path = vtest::TempPath(apple ? "write.mov" : "write.mp4");
        ASSERT_TRUE(muxer_->OpenFile(vtest::U16(path).c_str(), info.get(), mode, 0));
        opened_ = true;
        gVideoContext = muxer_->videoCodecContext();
        gPackets.clear();
        gCapture = true;
    }

    void Release() {
        gCapture = false;
        gVideoContext = nullptr;
        if (muxer_ && opened_) muxer_->CloseFile();
        muxer_.reset();
        opened_ = false;
    }

    AVRational StreamTimeBase() const { return muxer_->videoStream()->time_base; }

    std::unique_ptr<CFFMpegMuxer> muxer_;
    bool opened_ = false;
};

struct RewriteCase {
    const char* name;
    Bytes input;
    bool written;  // a packet reaches av_write_frame (and the result is the length)
    Bytes after;   // the host's buffer afterwards, which is also the packet when written
};

// What WriteVideo makes of H.264 payloads in either form, in the host's own buffer.
TEST_F(VideoWriteTest, H264PayloadsAreWrittenInStartCodeForm) {
    const Bytes five = Filler(5), three = Filler(3, 0x41);
    const Bytes unit300 = Filler(300), unit16 = Filler(16, 0x41);
    const RewriteCase cases[] = {
        {"two length prefixes", Concat({Prefix(5), five, Prefix(3), three}), true,
         Concat({kStartCode, five, kStartCode, three})},
        {"already in start-code form", Concat({kStartCode, five, kStartCode, three}), true,
         Concat({kStartCode, five, kStartCode, three})},
        {"3-byte start codes", Concat({{0, 0, 1}, five, {0, 0, 1}, three}), true,
         Concat({{0, 0, 1}, five, {0, 0, 1}, three})},
        {"3 bytes", {0xAA, 0xBB, 0xCC}, true, {0xAA, 0xBB, 0xCC}},
        {"4 bytes 00 00 00 01", {0, 0, 0, 1}, true, {0, 0, 0, 1}},
        {"prefix 0", Concat({Prefix(0), five}), false, Concat({Prefix(0), five})},
        {"prefix with the top bit set", Concat({{0x80, 0, 0, 0}, five}), false,
         Concat({{0x80, 0, 0, 0}, five})},
        // The prefixes before the refused one are already rewritten.
        {"second prefix 0", Concat({Prefix(2), {0xAA, 0xBB}, Prefix(0), {0xCC}}), false,
         Concat({kStartCode, {0xAA, 0xBB}, Prefix(0), {0xCC}})},
        {"size running past the end", Concat({Prefix(9), five}), true, Concat({kStartCode, five})},
        {"prefix cut off by the end", Concat({Prefix(2), {0xAA, 0xBB}, {0, 0}}), true,
         Concat({kStartCode, {0xAA, 0xBB}, {0, 0}})},
        // The scan stops 4 bytes before the end, so this is taken for a (negative) prefix.
        {"start code only in the last 4 bytes", Concat({{0xAA, 0xBB, 0xCC, 0xDD}, kStartCode}),
         false, Concat({{0xAA, 0xBB, 0xCC, 0xDD}, kStartCode})},
        // A unit of 256 to 511 bytes has a prefix that reads 00 00 01 xx; the whole chain of
        // prefixes, each before a valid NAL header, still says length-prefixed when nothing
        // earlier in the file says otherwise, so it is rewritten like any other.
        {"one unit of 300 bytes", Concat({Prefix(300), unit300}), true,
         Concat({kStartCode, unit300})},
        {"a unit of 300 bytes after a short one",
         Concat({Prefix(16), unit16, Prefix(300), unit300}), true,
         Concat({kStartCode, unit16, kStartCode, unit300})},
        {"a unit of 511 bytes", Concat({Prefix(511), Filler(511)}), true,
         Concat({kStartCode, Filler(511)})},
    };
    // Each payload is the first of its file, so no earlier sample has settled the form.
    for (const char* fourcc : {"VT64", "H264", "N264", "C264"}) {
        int64_t t = 0;
        for (const RewriteCase& c : cases) {
            SCOPED_TRACE(testing::Message() << fourcc << ": " << c.name);
            Open(fourcc);
            gPackets.clear();
            const int32_t before = muxer_->frameCounter();
            ExactBuffer buffer(c.input);
            MediaSample sample = SampleOf(buffer, t, t, 400000);
            t += 400000;
            const int32_t result = muxer_->WriteVideo(&sample);
            EXPECT_EQ(buffer.bytes(), c.after);
            if (c.written) {
                EXPECT_EQ(result, buffer.size());
                ASSERT_EQ(gPackets.size(), 1u);
                EXPECT_EQ(gPackets[0].bytes, c.after);
                EXPECT_EQ(gPackets[0].data, buffer.data());
                EXPECT_EQ(muxer_->frameCounter(), before + 1);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_TRUE(gPackets.empty());
                EXPECT_EQ(muxer_->frameCounter(), before);
            }
        }
    }
}

struct PassCase {
    const char* name;
    Bytes input;
    bool borrowed;  // the packet is the host's own buffer
    Bytes packet;   // what the muxer gets; empty: no packet, and the write answers 0
    Bytes after;    // the host's buffer afterwards
};

// With the host's parameter sets the stream carries an avcC record, and every packet reaches
// the muxer length-prefixed: a valid chain in the host's own buffer (turned into start codes
// once written), anything else converted into the muxer's buffer as the muxer would have.
TEST_F(VideoWriteTest, H264WithParameterSetsPassesThroughLengthPrefixed) {
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5};
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    const Bytes idr = Filler(40, 0x65), p = Filler(12, 0x41), unit300 = Filler(300, 0x0C);
    const PassCase cases[] = {
        {"valid chain", Concat({Prefix(40), idr, Prefix(12), p}), true,
         Concat({Prefix(40), idr, Prefix(12), p}), Concat({kStartCode, idr, kStartCode, p})},
        {"chain opening with a 300-byte unit", Concat({Prefix(300), unit300, Prefix(12), p}), true,
         Concat({Prefix(300), unit300, Prefix(12), p}),
         Concat({kStartCode, unit300, kStartCode, p})},
        {"start codes", Concat({kStartCode, idr, {0, 0, 1}, p}), false,
         Concat({Prefix(40), idr, Prefix(12), p}), Concat({kStartCode, idr, {0, 0, 1}, p})},
        // Not a valid chain (type 0 after the second prefix) and no start code: rewritten in
        // place as before, then converted.
        {"chain with a forbidden unit", Concat({Prefix(40), idr, Prefix(2), {0x00, 0x11}}), false,
         Concat({Prefix(40), idr, Prefix(2), {0x00, 0x11}}),
         Concat({kStartCode, idr, kStartCode, {0x00, 0x11}})},
        {"size running past the end", Concat({Prefix(60), idr}), false, Concat({Prefix(40), idr}),
         Concat({kStartCode, idr})},
        // The muxer would store no bytes of these: no packet.
        {"3 bytes", {0xAA, 0xBB, 0xCC}, false, {}, {0xAA, 0xBB, 0xCC}},
        {"4 bytes 00 00 00 01", {0, 0, 0, 1}, false, {}, {0, 0, 0, 1}},
        {"prefix 0", Concat({Prefix(0), idr}), false, {}, Concat({Prefix(0), idr})},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, sps.data(),
                              static_cast<int32_t>(sps.size()));
        gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, pps.data(),
                              static_cast<int32_t>(pps.size()));
        Open("VT64");
        const AVCodecParameters* par = muxer_->videoStream()->codecpar;
        ASSERT_GT(par->extradata_size, 6);
        EXPECT_EQ(par->extradata[0], 1);  // avcC
        const AVCodecContext* context = muxer_->videoCodecContext();
        EXPECT_EQ(Bytes(context->extradata, context->extradata + context->extradata_size),
                  Concat({kStartCode, sps, kStartCode, pps}));
        ExactBuffer buffer(c.input);
        MediaSample sample = SampleOf(buffer, 0, 0, 400000, 1);
        const int32_t result = muxer_->WriteVideo(&sample);
        EXPECT_EQ(buffer.bytes(), c.after);
        if (c.packet.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(gPackets.empty());
            continue;
        }
        EXPECT_EQ(result, buffer.size());
        ASSERT_EQ(gPackets.size(), 1u);
        EXPECT_EQ(gPackets[0].bytes, c.packet);
        EXPECT_EQ(gPackets[0].data == buffer.data(), c.borrowed);
        EXPECT_FALSE(gPackets[0].refCounted);
    }
}

// Without the host's parameter sets the header goes out with no extradata; the first packet
// brings the SPS and PPS it carries in band (start-code form, whichever form it came in), and
// only an SPS and a PPS together replace the encoder's.
TEST_F(VideoWriteTest, FirstSampleGivesTheStreamItsParameterSets) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x0C, 0xAC, 0xD9, 0x41, 0x41, 0xFB, 0x01, 0x10};
    const Bytes pps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    const Bytes idr = Filler(30, 0x65);
    const struct {
        const char* name;
        Bytes sample;
        bool inBand;  // the stream takes the sample's sets; else the encoder's
    } cases[] = {
        {"start codes", Concat({kStartCode, sps, {0, 0, 1}, pps, kStartCode, idr}), true},
        {"length prefixes",
         Concat({Prefix(static_cast<uint32_t>(sps.size())), sps,
                 Prefix(static_cast<uint32_t>(pps.size())), pps, Prefix(30), idr}),
         true},
        {"an SPS alone", Concat({kStartCode, sps, kStartCode, idr}), false},
        {"no parameter sets", Concat({kStartCode, idr}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open("VT64");
        const AVCodecParameters* par = muxer_->videoStream()->codecpar;
        EXPECT_EQ(par->extradata_size, 0);
        const AVCodecContext* context = muxer_->videoCodecContext();
        const Bytes encoders(context->extradata, context->extradata + context->extradata_size);
        ASSERT_FALSE(encoders.empty());
        ExactBuffer buffer(c.sample);
        MediaSample sample = SampleOf(buffer, 0, 0, 400000, 1);
        EXPECT_EQ(muxer_->WriteVideo(&sample), buffer.size());
        const Bytes now(par->extradata, par->extradata + par->extradata_size);
        EXPECT_EQ(now, c.inBand ? Concat({kStartCode, sps, kStartCode, pps}) : encoders);
        // The encoder's own stay in its codec context either way.
        EXPECT_EQ(Bytes(context->extradata, context->extradata + context->extradata_size),
                  encoders);
    }
}

// Other codecs are written as they come.
TEST_F(VideoWriteTest, OtherCodecsAreNotRewritten) {
    const Bytes input = Concat({Prefix(5), Filler(5), Prefix(0), {1, 2}});
    for (const char* fourcc : {"apcn", "ap4h"}) {
        SCOPED_TRACE(fourcc);
        Open(fourcc);
        ExactBuffer buffer(input);
        MediaSample sample = SampleOf(buffer);
        EXPECT_EQ(muxer_->WriteVideo(&sample), buffer.size());
        EXPECT_EQ(buffer.bytes(), input);
        ASSERT_EQ(gPackets.size(), 1u);
        EXPECT_EQ(gPackets[0].bytes, input);
    }
}

TEST_F(VideoWriteTest, NothingIsWrittenForEmptyOrNegativeLengths) {
    Open("VT64");
    ExactBuffer buffer(Filler(8));
    for (int32_t length : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(length);
        MediaSample sample = SampleOf(buffer);
        sample.video.length = length;
        EXPECT_EQ(muxer_->WriteVideo(&sample), 0);
    }
    EXPECT_TRUE(gPackets.empty());
    EXPECT_EQ(muxer_->frameCounter(), 0);
}

// A file without video, and a closed one, have no video stream to write to.
TEST_F(VideoWriteTest, NoVideoStreamWritesNothing) {
    auto info = std::make_unique<MediaInfo>();
    info->fileFourcc = MakeFourcc("CMP4");
    info->noAudio = 0;
    info->audio.fourcc = MakeFourcc("AAC ");
    info->audio.samplerate = 48000;
    info->audio.channels = 2;
    info->audio.bitrate = 128000;
    info->video.fourcc = MakeFourcc("H264");
    CFFMpegMuxer audioOnly;
    ASSERT_TRUE(
        audioOnly.OpenFile(vtest::U16(vtest::TempPath("audio.mp4")).c_str(), info.get(), 1, 0));
    gCapture = true;
    ExactBuffer buffer(Concat({Prefix(4), Filler(4)}));
    MediaSample sample = SampleOf(buffer);
    EXPECT_EQ(audioOnly.WriteVideo(&sample), 0);
    EXPECT_EQ(buffer.bytes(), Concat({Prefix(4), Filler(4)}));  // not even rewritten
    audioOnly.CloseFile();

    Open("VT64");
    muxer_->CloseFile();
    opened_ = false;
    gPackets.clear();
    EXPECT_EQ(muxer_->WriteVideo(&sample), 0);
    EXPECT_TRUE(gPackets.empty());
    EXPECT_EQ(muxer_->frameCounter(), 0);
}

// The packet points into the host's buffer; nothing is copied or reference-counted.
TEST_F(VideoWriteTest, ThePacketIsTheHostsBuffer) {
    Open("apch");
    ExactBuffer buffer(Filler(100));
    MediaSample sample = SampleOf(buffer, 0, 0, 400000, 1);
    ASSERT_EQ(muxer_->WriteVideo(&sample), 100);
    ASSERT_EQ(gPackets.size(), 1u);
    const WrittenPacket& p = gPackets[0];
    EXPECT_EQ(p.data, buffer.data());
    EXPECT_FALSE(p.refCounted);
    EXPECT_EQ(p.streamIndex, muxer_->videoStream()->index);
    EXPECT_EQ(p.pos, -1);
    EXPECT_EQ(p.sideDataElems, 0);
}

struct TimeCase {
    const char* fourcc;
    double rate;
    int64_t pts, dts, duration;  // host ticks
    AVRational streamTimeBase;
    int64_t wantPts, wantDts, wantDuration;
};

// Mode 1: host-clock fourccs pass the times through, duration included; every other fourcc has
// them rescaled into the stream's time base, rounded to nearest with halves away from zero.
TEST_F(VideoWriteTest, ModeOneTimestamps) {
    const TimeCase cases[] = {
        {"VT64", kNtsc, 10000000, 9666667, 333667, {1, 30000}, 30000, 29000, 1001},
        {"VT64", 29.97, 10000000, 9666667, 333667, {1, 30000}, 30000, 29000, 1001},
        {"H264", 25.0, 400000, 0, 400000, {1, 12800}, 512, 0, 512},
        {"VS64", 25.0, -400000, -800000, 400000, {1, 12800}, -512, -1024, 512},
        // 1/30000 of a second is 333.33 ticks: 500 ticks are 1.5 units, rounded away from 0.
        {"VT64", kNtsc, 500, -500, 166, {1, 30000}, 2, -2, 0},
        {"apcn", 25.0, 400000, 400000, 400000, {1, 25}, 1, 1, 1},
        {"apcn", 25.0, 600000, 200000, 100000, {1, 25}, 2, 1, 0},
        {"AVHD", 25.0, 800000, 400000, 400000, {1, 12800}, 1024, 512, 512},
        {"C264", 25.0, 12345678, 12000000, 400000, {1, 10000000}, 12345678, 12000000, 400000},
        {"VTHW", kNtsc, 333667, 1, 333667, {1, 10000000}, 333667, 1, 333667},
        {"VTYV", 59.94, -5, -7, 9, {1, 10000000}, -5, -7, 9},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fourcc << " pts " << c.pts);
        Open(c.fourcc, c.rate);
        ASSERT_EQ(StreamTimeBase().num, c.streamTimeBase.num);
        ASSERT_EQ(StreamTimeBase().den, c.streamTimeBase.den);
        ExactBuffer buffer(Concat({kStartCode, Filler(8)}));
        MediaSample sample = SampleOf(buffer, c.pts, c.dts, c.duration, 1);
        ASSERT_EQ(muxer_->WriteVideo(&sample), buffer.size());
        ASSERT_EQ(gPackets.size(), 1u);
        EXPECT_EQ(gPackets[0].pts, c.wantPts);
        EXPECT_EQ(gPackets[0].dts, c.wantDts);
        EXPECT_EQ(gPackets[0].duration, c.wantDuration);
    }
}

struct CounterCase {
    const char* fourcc;
    double rate;
    int32_t mode;
    AVRational videoTimeBase;
    AVRational streamTimeBase;
    int64_t step;  // pts of packet n is n * step
};

// Any mode but 1 counts frames: packet n gets the time n in the counter's time base, no dts and
// no duration, whatever the sample says.
TEST_F(VideoWriteTest, OtherModesCountFrames) {
    const CounterCase cases[] = {
        {"VT64", kNtsc, 2, {1001, 30000}, {1, 30000}, 1001},
        {"H264", 25.0, 0, {1000, 25000}, {1, 12800}, 512},
        {"apcn", 25.0, -1, {1000, 25000}, {1, 25}, 1},
        {"C264", 25.0, 2, {1000, 25000}, {1, 10000000}, 400000},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fourcc << " mode " << c.mode);
        Open(c.fourcc, c.rate, c.mode);
        EXPECT_EQ(muxer_->videoTimeBase().num, c.videoTimeBase.num);
        EXPECT_EQ(muxer_->videoTimeBase().den, c.videoTimeBase.den);
        ASSERT_EQ(StreamTimeBase().den, c.streamTimeBase.den);
        for (int n = 0; n < 4; ++n) {
            ExactBuffer buffer(Concat({kStartCode, Filler(8)}));
            MediaSample sample = SampleOf(buffer, 777777 * (n + 3), 5, 400000, n == 0);
            ASSERT_EQ(muxer_->WriteVideo(&sample), buffer.size());
        }
        ASSERT_EQ(gPackets.size(), 4u);
        for (int n = 0; n < 4; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(gPackets[n].pts, n * c.step);
            EXPECT_EQ(gPackets[n].dts, AV_NOPTS_VALUE);
            EXPECT_EQ(gPackets[n].duration, 0);
        }
    }
}

TEST_F(VideoWriteTest, KeyFlagFollowsTheSample) {
    Open("VT64");
    const struct {
        int32_t keyFrame;
        int flags;
    } cases[] = {{0, 0}, {1, AV_PKT_FLAG_KEY}, {7, AV_PKT_FLAG_KEY}, {-1, AV_PKT_FLAG_KEY}};
    int64_t t = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyFrame);
        gPackets.clear();
        ExactBuffer buffer(Concat({kStartCode, Filler(8)}));
        MediaSample sample = SampleOf(buffer, t, t, 400000, c.keyFrame);
        t += 400000;
        ASSERT_EQ(muxer_->WriteVideo(&sample), buffer.size());
        ASSERT_EQ(gPackets.size(), 1u);
        EXPECT_EQ(gPackets[0].flags, c.flags);
    }
}

// The counter counts packets handed over, feeds the codec context's frame number, skips refused
// samples and starts again after a close.
TEST_F(VideoWriteTest, FrameCounterAndFrameNumber) {
    Open("H264");
    ExactBuffer refused(Concat({Prefix(0), Filler(4)}));
    int64_t t = 0;
    for (int n = 0; n < 6; ++n) {
        if (n == 2) {
            MediaSample bad = SampleOf(refused, t, t, 400000);
            EXPECT_EQ(muxer_->WriteVideo(&bad), 0);
        }
        ExactBuffer buffer(Concat({kStartCode, Filler(8)}));
        MediaSample sample = SampleOf(buffer, t, t, 400000);
        t += 400000;
        ASSERT_EQ(muxer_->WriteVideo(&sample), buffer.size());
        EXPECT_EQ(muxer_->frameCounter(), n + 1);
    }
    ASSERT_EQ(gPackets.size(), 6u);
    for (int n = 0; n < 6; ++n) EXPECT_EQ(gPackets[n].frameNumber, n) << n;
    muxer_->CloseFile();
    opened_ = false;
    EXPECT_EQ(muxer_->frameCounter(), 0);
}

// The frame counter counts even when the container writer refuses the packet (here a dts that
// goes backwards); a refused packet answers 0, and costs only itself.
TEST_F(VideoWriteTest, RefusedPacketsStillCount) {
    Open("VT64");
    const struct {
        int64_t dts;
        bool accepted;
    } samples[] = {{800000, true}, {400000, false}, {0, false}, {1200000, true}};
    for (const auto& s : samples) {
        SCOPED_TRACE(s.dts);
        ExactBuffer buffer(Concat({kStartCode, Filler(8)}));
        MediaSample sample = SampleOf(buffer, s.dts, s.dts, 400000);
        EXPECT_EQ(muxer_->WriteVideo(&sample), s.accepted ? buffer.size() : 0u);
    }
    EXPECT_EQ(muxer_->frameCounter(), 4);
}

// --- WriteVideoNalUnits ---

struct NalCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> packets;  // as written, after WriteVideo
    std::vector<int> flags;
    int32_t total;
};

TEST_F(VideoWriteTest, NalUnitsOfAStartCodeBuffer) {
    const Bytes sps = Filler(9, 0x67), pps = Filler(4, 0x68), idr = Filler(40, 0x65);
    const Bytes slice1 = Filler(20, 0x41), slice2 = Filler(30, 0x21);
    const Bytes withShortCode = Concat({Filler(10, 0x41), {0, 0, 1}, Filler(6, 0x41)});
    const Bytes big = Filler(300, 0x41);
    const NalCase cases[] = {
        {"SPS, PPS and IDR slice",
         Concat({kStartCode, sps, kStartCode, pps, kStartCode, idr}),
         {Concat({kStartCode, idr})},
         {AV_PKT_FLAG_KEY},
         44},
        {"two slices",
         Concat({kStartCode, slice1, kStartCode, slice2}),
         {Concat({kStartCode, slice1}), Concat({kStartCode, slice2})},
         {0, 0},
         24 + 34},
        // Only 4-byte start codes divide units.
        {"3-byte start code inside a unit",
         Concat({kStartCode, withShortCode}),
         {Concat({kStartCode, withShortCode})},
         {0},
         4 + 19},
        // A unit of 256 to 511 bytes gets its start code back like any other.
        {"a slice of 300 bytes",
         Concat({kStartCode, big, kStartCode, idr}),
         {Concat({kStartCode, big}), Concat({kStartCode, idr})},
         {0, AV_PKT_FLAG_KEY},
         304 + 44},
        // Bytes before the first start code belong to no unit.
        {"leading bytes",
         Concat({{0xAA, 0, 0, 1, 0x65}, kStartCode, slice1}),
         {Concat({kStartCode, slice1})},
         {0},
         24},
        // A start code without a type byte of its own is skipped.
        {"empty unit",
         Concat({kStartCode, kStartCode, slice1, kStartCode}),
         {Concat({kStartCode, slice1})},
         {0},
         24},
        {"no start code", Filler(20), {}, {}, 0},
        {"only a start code", kStartCode, {}, {}, 0},
        {"start code and type", {0, 0, 0, 1, 0x65}, {{0, 0, 0, 1, 0x65}}, {AV_PKT_FLAG_KEY}, 5},
        {"other unit types",
         Concat({kStartCode, Filler(6, 0x06), kStartCode, Filler(6, 0x09)}),
         {},
         {},
         0},
    };
    for (const NalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Open("N264");
        ExactBuffer buffer(c.input);
        MediaSample sample = SampleOf(buffer, 400000, 0, 400000, 0);
        EXPECT_EQ(muxer_->WriteVideoNalUnits(&sample), c.total);
        ASSERT_EQ(gPackets.size(), c.packets.size());
        for (size_t i = 0; i < c.packets.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(gPackets[i].bytes, c.packets[i]);
            EXPECT_EQ(gPackets[i].flags, c.flags[i]);
            // Each unit is written where it lies in the host's buffer.
            EXPECT_GE(gPackets[i].data, buffer.data());
            EXPECT_LE(gPackets[i].data + gPackets[i].bytes.size(), buffer.data() + buffer.size());
            // Stream time base 1/12800: a duration of 400000 ticks is 512.
            EXPECT_EQ(gPackets[i].pts, 512 * static_cast<int64_t>(i + 1));
            EXPECT_EQ(gPackets[i].dts, 512 * static_cast<int64_t>(i));
            EXPECT_EQ(gPackets[i].duration, 512);
        }
        // The host's record is left alone.
        EXPECT_EQ(sample.video.data, buffer.data());
        EXPECT_EQ(sample.video.length, buffer.size());
        EXPECT_EQ(sample.pts, 400000);
    }
}

// For a codec that is not H.264 nothing turns the units back: each is written with its length
// in place of its start code.
TEST_F(VideoWriteTest, NalUnitsKeepTheirLengthOutsideH264) {
    Open("apcn");
    const Bytes slice1 = Filler(20, 0x41), idr = Filler(40, 0x65);
    ExactBuffer buffer(Concat({kStartCode, slice1, kStartCode, Filler(3, 0x68), kStartCode, idr}));
    MediaSample sample = SampleOf(buffer, 0, 0, 400000);
    EXPECT_EQ(muxer_->WriteVideoNalUnits(&sample), 24 + 44);
    ASSERT_EQ(gPackets.size(), 2u);
    EXPECT_EQ(gPackets[0].bytes, Concat({Prefix(20), slice1}));
    EXPECT_EQ(gPackets[1].bytes, Concat({Prefix(40), idr}));
    EXPECT_EQ(gPackets[0].pts, 0);
    EXPECT_EQ(gPackets[1].pts, 1);
}

// Units that WriteVideo refuses still count: a closed muxer writes nothing.
TEST_F(VideoWriteTest, NalUnitsCountWhatWriteVideoRefuses) {
    Open("N264");
    muxer_->CloseFile();
    opened_ = false;
    gPackets.clear();
    ExactBuffer buffer(Concat({kStartCode, Filler(20, 0x41), kStartCode, Filler(10, 0x65)}));
    MediaSample sample = SampleOf(buffer, 0, 0, 400000);
    EXPECT_EQ(muxer_->WriteVideoNalUnits(&sample), 24 + 14);
    EXPECT_TRUE(gPackets.empty());
}

TEST_F(VideoWriteTest, NalSplitFourccs) {
    const struct {
        const char* fourcc;
        int32_t split;
    } cases[] = {{"N264", 1}, {"E264", 1}, {"I264", 1}, {"A264", 1}, {"AAVC", 1},
                 {"H264", 0}, {"W264", 0}, {"C264", 0}, {"VT64", 0}, {"VS64", 0},
                 {"VTHW", 0}, {"VTYV", 0}, {"apcn", 0}};
    CFFMpegMuxer fresh;
    EXPECT_EQ(fresh.IsNalSplitFourcc(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fourcc);
        Open(c.fourcc);
        EXPECT_EQ(muxer_->IsNalSplitFourcc(), c.split);
    }
}

// Arbitrary bytes, each in a block of exactly its size: neither write path reads or writes
// outside it (ASan), and WriteVideoNalUnits never counts more than the buffer holds.
TEST_F(VideoWriteTest, ArbitraryBuffersStayInBounds) {
    Open("N264");
    gForward = false;  // the container writer is not under test here
    std::mt19937 random(12345);
    // Mostly 00 and 01, so that start codes and small prefixes turn up everywhere.
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 0x65, 0x41, 0x67, 0x80, 0xFF, 0x02};
    for (int round = 0; round < 20000; ++round) {
        const size_t length = 1 + random() % 40;
        Bytes bytes(length);
        for (uint8_t& b : bytes) b = alphabet[random() % sizeof alphabet];
        {
            ExactBuffer buffer(bytes);
            MediaSample sample = SampleOf(buffer, round, round, 1);
            const int32_t total = muxer_->WriteVideoNalUnits(&sample);
            ASSERT_GE(total, 0);
            ASSERT_LE(total, buffer.size());
        }
        {
            ExactBuffer buffer(bytes);
            MediaSample sample = SampleOf(buffer, round, round, 1);
            const int32_t result = muxer_->WriteVideo(&sample);
            ASSERT_TRUE(result == 0 || result == buffer.size());
        }
    }
}

}  // namespace
