// Writing audio samples on an opened muxer: one key packet per frame, the time-step rule, the
// guards on the host's frame sizes, and the batching queue of files with ProRes video.
// av_write_frame, av_interleaved_write_frame and av_write_trailer are wrapped here so that each
// packet can be seen exactly as the muxer hands it to libavformat.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "interface/extra_data_slots.h"
#include "interface/handle_registry.h"
#include "interface/single_stream.h"
#include "kt_log_recording.h"
#include "muxer/ffmpeg_muxer.h"
#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

struct Written {
    bool trailer = false;  // an av_write_trailer call rather than a packet
    int streamIndex = -1;
    int64_t pts = 0, dts = 0, duration = 0, pos = 0;
    int flags = 0;
    const uint8_t* data = nullptr;
    int size = 0;
    bool refCounted = false;
    int sideData = 0;
    std::vector<uint8_t> bytes;
};

std::vector<Written> gWritten;
int gInterleavedWrites = 0;

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Array allocations can be made to fail, for the queue's copy of a frame-size array.
bool gFailArrayNew = false;

void* operator new[](size_t size) {
    if (gFailArrayNew) throw std::bad_alloc();
    return ::operator new(size);
}
void operator delete[](void* p) noexcept {
    ::operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
    ::operator delete(p);
}

extern "C" int av_write_frame(AVFormatContext* s, AVPacket* pkt) {
    static const auto real = Real<int (*)(AVFormatContext*, AVPacket*)>("av_write_frame");
    if (pkt != nullptr) {
        Written w;
        w.streamIndex = pkt->stream_index;
        w.pts = pkt->pts;
        w.dts = pkt->dts;
        w.duration = pkt->duration;
        w.pos = pkt->pos;
        w.flags = pkt->flags;
        w.data = pkt->data;
        w.size = pkt->size;
        w.refCounted = pkt->buf != nullptr;
        w.sideData = pkt->side_data_elems;
        if (pkt->data != nullptr && pkt->size > 0) w.bytes.assign(pkt->data, pkt->data + pkt->size);
        gWritten.push_back(std::move(w));
    }
    return real(s, pkt);
}

extern "C" int av_interleaved_write_frame(AVFormatContext* s, AVPacket* pkt) {
    static const auto real =
        Real<int (*)(AVFormatContext*, AVPacket*)>("av_interleaved_write_frame");
    ++gInterleavedWrites;
    return real(s, pkt);
}

extern "C" int av_write_trailer(AVFormatContext* s) {
    static const auto real = Real<int (*)(AVFormatContext*)>("av_write_trailer");
    Written w;
    w.trailer = true;
    gWritten.push_back(w);
    return real(s);
}

namespace {

constexpr int64_t kTicksPerSecond = 10000000;

// The first four characters of text, first in the lowest byte.
uint32_t FourccOf(const char* text) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(text[i]);
    return v;
}

// Payload bytes that no reader mistakes for ADTS (which starts 0xFFF).
std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((seed + i * 7) & 0x7F);
    return v;
}

// A host sample over payload: kind 1, the audio head filled in.
MediaSample Sample(std::vector<uint8_t>& payload, int64_t pts, int64_t duration) {
    MediaSample s;
    std::memset(&s, 0, sizeof s);
    s.audio.kind = 1;
    s.audio.data = payload.data();
    s.audio.length = static_cast<int32_t>(payload.size());
    s.pts = pts;
    s.dts = pts;
    s.duration = duration;
    return s;
}

std::vector<const Written*> Packets() {
    std::vector<const Written*> out;
    for (const Written& w : gWritten)
        if (!w.trailer) out.push_back(&w);
    return out;
}

class AudioWriteTest : public testing::Test {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_FATAL);  // the payloads are not real AAC
        KTRec_Reset();
        gExtraDataSlots.Store(ExtraDataSlots::kAudio, nullptr, 0);
        gWritten.clear();
        gInterleavedWrites = 0;
    }
    void TearDown() override {
        if (muxer_ && muxer_->formatContext() != nullptr) muxer_->CloseFile();
        muxer_.reset();
    }

    // An audio-only AAC stereo file; videoFourcc is recorded as the host gave it even
    // without a video stream, and it alone decides whether audio is queued.
    void Open(const char* videoFourcc = "C264", int32_t mode = 1, int32_t sampleRate = 48000) {
        MediaInfo info;
        info.fileFourcc = MakeFourcc("AMOV");
        info.noAudio = 0;
        info.audio.fourcc = MakeFourcc("AAC ");
        info.audio.channels = 2;
        info.audio.samplerate = sampleRate;
        info.audio.bitrate = 128000;
        info.video.fourcc = FourccOf(videoFourcc);
        path_ = vtest::TempPath("out.mov");
        muxer_ = std::make_unique<CFFMpegMuxer>();
        ASSERT_TRUE(muxer_->OpenFile(vtest::U16(path_).c_str(), &info, mode, 0));
        ASSERT_NE(muxer_->audioStream(), nullptr);
        ASSERT_EQ(muxer_->audioStream()->time_base.den, sampleRate);
        gWritten.clear();
    }

    std::string path_;
    std::unique_ptr<CFFMpegMuxer> muxer_;
};

// ---- Direct writing ----

TEST_F(AudioWriteTest, FramesBecomeKeyPacketsPointingIntoTheSample) {
    Open();
    // 640000 ticks over three frames: a step of 213333 ticks; the empty frame gives no packet
    // but keeps its share of time.
    std::vector<uint8_t> payload = Payload(150, 1);
    MediaSample sample = Sample(payload, 0, 640000);
    int32_t sizes[] = {3, 100, 0, 50};
    EXPECT_EQ(muxer_->WriteAudio(&sample, sizes), 150);

    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 2u);
    const int64_t expectedPts[] = {0, 2048};  // 426666 ticks at 1/48000
    const int expectedOffset[] = {0, 100};
    const int expectedSize[] = {100, 50};
    // Each lasts its share: the first up to the empty frame's time, the last up to the end.
    const int64_t expectedDuration[] = {1024, 1024};
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i);
        const Written& p = *packets[i];
        EXPECT_EQ(p.streamIndex, muxer_->audioStream()->index);
        EXPECT_EQ(p.pts, expectedPts[i]);
        EXPECT_EQ(p.dts, expectedPts[i]);
        EXPECT_EQ(p.duration, expectedDuration[i]);
        EXPECT_EQ(p.flags, AV_PKT_FLAG_KEY);
        EXPECT_EQ(p.pos, -1);
        EXPECT_EQ(p.sideData, 0);
        // No copy: the packet is the host's bytes, not a reference-counted buffer.
        EXPECT_EQ(p.data, payload.data() + expectedOffset[i]);
        EXPECT_FALSE(p.refCounted);
        EXPECT_EQ(p.size, expectedSize[i]);
    }
    EXPECT_EQ(gInterleavedWrites, 0);
}

TEST_F(AudioWriteTest, NoArrayMeansOneFrameOverTheWholePayload) {
    Open();
    std::vector<uint8_t> payload = Payload(371, 2);
    MediaSample sample = Sample(payload, 10 * kTicksPerSecond, 213333);
    EXPECT_EQ(muxer_->WriteAudio(&sample, nullptr), 371);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->data, payload.data());
    EXPECT_EQ(packets[0]->size, 371);
    EXPECT_EQ(packets[0]->pts, 480000);
}

// Frame times: pts + i * trunc(duration / N + 0.5) in ticks, then rescaled to the stream's
// 1/48000 rounding to nearest with halves away from zero.
struct TimingCase {
    const char* name;
    int32_t sampleRate;
    int64_t pts;
    int64_t duration;
    int32_t frames;
    std::vector<int64_t> expected;  // stream pts of each packet
    int32_t refused = 0;            // frames whose time the muxer refuses: not counted
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioTimingTest : public AudioWriteTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(AudioTimingTest, PacketTimes) {
    const TimingCase& c = GetParam();
    Open("C264", 1, c.sampleRate);
    std::vector<uint8_t> payload = Payload(static_cast<size_t>(c.frames) * 10, 3);
    MediaSample sample = Sample(payload, c.pts, c.duration);
    std::vector<int32_t> sizes{c.frames};
    for (int32_t i = 0; i < c.frames; ++i) sizes.push_back(10);
    EXPECT_EQ(muxer_->WriteAudioFrames(&sample, sizes.data()), (c.frames - c.refused) * 10);
    std::vector<int64_t> pts;
    for (const Written* p : Packets()) {
        pts.push_back(p->pts);
        EXPECT_EQ(p->dts, p->pts);
    }
    EXPECT_EQ(pts, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioTimingTest,
    testing::Values(
        // 1001 / 2 + 0.5 = 501 exactly: frames at 20 and 521 ticks, 0.096 and 2.5008 samples.
        // A step of 500 would put the second at 2.496, i.e. 2.
        TimingCase{"StepOf1001OverTwoIs501", 48000, 20, 1001, 2, {0, 3}},
        // 1000 / 3 + 0.5 = 333.83, truncated to 333: the third frame at 728 ticks, 3.4944
        // samples (a step of 334 would give 730 ticks, 3.504).
        TimingCase{"StepTruncates", 48000, 62, 1000, 3, {0, 2, 3}},
        // Toward zero also for a negative step: -999.5 gives -999, not -1000. The second
        // frame's time (11) is not after the first's, so it follows the first's 1024 samples.
        TimingCase{"NegativeStepTruncatesTowardZero", 48000, 3187, -2000, 2, {15, 1039}},
        TimingCase{"EvenSpread", 48000, 0, 4000000, 3, {0, 6400, 12800}},
        // A 1024-sample AAC frame is 213333.33 ticks: four of them in 853333 ticks.
        TimingCase{"FourAacFrames", 48000, 853333, 853333, 4, {4096, 5120, 6144, 7168}},
        // At 8 kHz 625 ticks are half a sample: halves go away from zero.
        TimingCase{"HalfSampleRoundsUp", 8000, 625, 0, 1, {1}},
        TimingCase{"TwoAndAHalfRoundsUp", 8000, 3125, 0, 1, {3}},
        TimingCase{"NegativeHalfRoundsDown", 8000, -625, 0, 1, {-1}},
        TimingCase{"NegativeTwoAndAHalfRoundsDown", 8000, -3125, 0, 1, {-3}}),
    [](const testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

TEST_F(AudioWriteTest, OtherModesLeaveTimestampsUnset) {
    Open("C264", 0);
    std::vector<uint8_t> payload = Payload(20, 4);
    MediaSample sample = Sample(payload, 4800000, 426666);
    int32_t sizes[] = {2, 10, 10};
    EXPECT_EQ(muxer_->WriteAudioFrames(&sample, sizes), 20);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 2u);
    for (const Written* p : packets) {
        EXPECT_EQ(p->pts, AV_NOPTS_VALUE);
        EXPECT_EQ(p->dts, AV_NOPTS_VALUE);
        EXPECT_EQ(p->flags, AV_PKT_FLAG_KEY);
    }
}

TEST_F(AudioWriteTest, NothingToWriteGivesZero) {
    Open();
    std::vector<uint8_t> payload = Payload(64, 5);
    struct Case {
        const char* name;
        int32_t length;
        std::vector<int32_t> sizes;
    };
    const Case cases[] = {{"NoFrames", 64, {0}},
                          {"NegativeFrameCount", 64, {-3, 10}},
                          {"EmptyPayload", 0, {1, 0}},
                          {"NegativeLength", -5, {1, 10}},
                          {"OnlyEmptyFrames", 64, {3, 0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaSample sample = Sample(payload, 0, 213333);
        sample.audio.length = c.length;
        EXPECT_EQ(muxer_->WriteAudio(&sample, const_cast<int32_t*>(c.sizes.data())), 0);
        EXPECT_TRUE(Packets().empty());
    }
    int32_t sizes[] = {1, 64};
    EXPECT_EQ(muxer_->WriteAudio(nullptr, sizes), 0);
    EXPECT_TRUE(gWritten.empty());
}

TEST_F(AudioWriteTest, ClosedMuxerWritesNothing) {
    Open();
    muxer_->CloseFile();
    gWritten.clear();
    std::vector<uint8_t> payload = Payload(64, 5);
    MediaSample sample = Sample(payload, 0, 213333);
    int32_t sizes[] = {1, 64};
    EXPECT_EQ(muxer_->WriteAudio(&sample, sizes), 0);
    EXPECT_EQ(muxer_->WriteAudioFrames(&sample, sizes), 0);
    EXPECT_TRUE(gWritten.empty());
}

// Frame sizes that do not fit the payload end the sample there: nothing is read past the
// payload, which is allocated at exactly its length so that ASan would catch an overread.
TEST_F(AudioWriteTest, SizesThatDoNotFitEndTheSample) {
    struct Case {
        const char* name;
        std::vector<int32_t> sizes;
        std::vector<int> written;  // sizes of the packets written
        int32_t result;
    };
    const Case cases[] = {
        {"LastFrameRunsPast", {3, 40, 40, 40}, {40, 40}, 80},
        {"FirstFrameRunsPast", {2, 101, 10}, {}, 0},
        {"ExactFit", {3, 40, 40, 20}, {40, 40, 20}, 100},
        {"ExactFitThenEmpty", {3, 60, 40, 0}, {60, 40}, 100},
        {"NegativeSize", {3, 40, -10, 20}, {40}, 40},
        {"HugeSizeAfterOthers", {3, 10, 0x7FFFFFFF, 10}, {10}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        std::unique_ptr<uint8_t[]> payload(new uint8_t[100]);
        for (int i = 0; i < 100; ++i) payload[i] = static_cast<uint8_t>(i);
        MediaSample sample;
        std::memset(&sample, 0, sizeof sample);
        sample.audio.kind = 1;
        sample.audio.data = payload.get();
        sample.audio.length = 100;
        sample.duration = 640000;
        std::vector<int32_t> sizes = c.sizes;
        EXPECT_EQ(muxer_->WriteAudioFrames(&sample, sizes.data()), c.result);
        std::vector<int> written;
        for (const Written* p : Packets()) written.push_back(p->size);
        EXPECT_EQ(written, c.written);
        muxer_->CloseFile();
    }
}

// ---- The queue of files with ProRes video ----

struct HostSample {
    std::vector<uint8_t> payload;
    std::vector<int32_t> sizes;
    MediaSample sample;
};

// Samples of `frames` frames of 10 + index bytes each, at consecutive times.
std::vector<std::unique_ptr<HostSample>> MakeSamples(int count, int32_t frames, int64_t start = 0) {
    std::vector<std::unique_ptr<HostSample>> out;
    for (int k = 0; k < count; ++k) {
        auto s = std::make_unique<HostSample>();
        const int32_t size = 10 + k;
        s->payload = Payload(static_cast<size_t>(frames * size), static_cast<uint8_t>(k * 16));
        s->sizes.push_back(frames);
        for (int32_t i = 0; i < frames; ++i) s->sizes.push_back(size);
        // 1024 samples a frame at 48 kHz.
        const int64_t duration = frames * 1024 * kTicksPerSecond / 48000;
        s->sample = Sample(s->payload, start + k * duration, duration);
        out.push_back(std::move(s));
    }
    return out;
}

class AudioQueueTest : public AudioWriteTest, public testing::WithParamInterface<const char*> {};

TEST_P(AudioQueueTest, TenFrameSamplesAreWrittenInBatches) {
    Open(GetParam());
    auto samples = MakeSamples(5, 10);
    // The first three are only queued; the queue then holds 30 frames.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        EXPECT_EQ(muxer_->WriteAudio(&samples[k]->sample, samples[k]->sizes.data()), 0);
        EXPECT_EQ(muxer_->queuedEntries(), static_cast<size_t>(k + 1));
        EXPECT_EQ(muxer_->queuedFrameTotal(), 10 * (k + 1));
    }
    EXPECT_TRUE(gWritten.empty());
    // The host may reuse its buffers at once: the queue holds copies.
    std::vector<std::vector<uint8_t>> originals;
    for (auto& s : samples) {
        originals.push_back(s->payload);
    }
    for (int k = 0; k < 3; ++k)
        std::fill(samples[k]->payload.begin(), samples[k]->payload.end(), 0);

    // The fourth writes the first three and queues itself.
    EXPECT_EQ(muxer_->WriteAudio(&samples[3]->sample, samples[3]->sizes.data()),
              10 * 10 + 10 * 11 + 10 * 12);
    EXPECT_EQ(Packets().size(), 30u);
    EXPECT_EQ(muxer_->queuedEntries(), 1u);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 10);
    EXPECT_EQ(muxer_->WriteAudio(&samples[4]->sample, samples[4]->sizes.data()), 0);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 20);

    // Closing writes the rest before the trailer.
    muxer_->CloseFile();
    EXPECT_EQ(muxer_->queuedEntries(), 0u);
    ASSERT_EQ(gWritten.size(), 51u);
    EXPECT_TRUE(gWritten.back().trailer);
    gWritten.pop_back();
    int64_t previous = -1;
    for (size_t i = 0; i < gWritten.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i);
        const Written& p = gWritten[i];
        ASSERT_FALSE(p.trailer);
        const size_t k = i / 10, j = i % 10;
        EXPECT_EQ(p.pts, static_cast<int64_t>(i) * 1024);
        EXPECT_GT(p.pts, previous);
        previous = p.pts;
        const size_t size = 10 + k;
        ASSERT_EQ(p.size, static_cast<int>(size));
        EXPECT_EQ(std::memcmp(p.bytes.data(), originals[k].data() + j * size, size), 0);
        // Written from the queue's own copy, not from the host's buffer.
        EXPECT_NE(p.data, samples[k]->payload.data() + j * size);
        EXPECT_EQ(p.flags, AV_PKT_FLAG_KEY);
    }
    EXPECT_EQ(gInterleavedWrites, 0);

    // Every packet reached the file, in order.
    const vtest::ProbedFile probed = vtest::ProbeFile(path_, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.packets.size(), 50u);
    for (size_t i = 0; i < probed.packets.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "read back " << i);
        const size_t k = i / 10, j = i % 10, size = 10 + k;
        EXPECT_EQ(probed.packets[i].pts, static_cast<int64_t>(i) * 1024);
        ASSERT_EQ(probed.packets[i].data.size(), size);
        EXPECT_EQ(std::memcmp(probed.packets[i].data.data(), originals[k].data() + j * size, size),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(ProresFourccs, AudioQueueTest,
                         testing::Values("apco", "apcs", "apcn", "apch", "ap4h", "ap4x"));

TEST_F(AudioWriteTest, OtherVideoFourccsWriteEverySampleAtOnce) {
    for (const char* fourcc : {"C264", "AVdn", "APCH", "\0\0\0\0"}) {
        SCOPED_TRACE(fourcc);
        Open(fourcc);
        auto samples = MakeSamples(1, 10);
        EXPECT_EQ(muxer_->WriteAudio(&samples[0]->sample, samples[0]->sizes.data()), 100);
        EXPECT_EQ(Packets().size(), 10u);
        EXPECT_EQ(muxer_->queuedEntries(), 0u);
        muxer_->CloseFile();
    }
}

// The total is compared before a sample is added: a batch can exceed 30 frames.
TEST_F(AudioWriteTest, BatchesCloseOnceThirtyFramesAreWaiting) {
    Open("apch");
    const int32_t frameCounts[] = {29, 2, 1, 40, 1};
    const int32_t expectedResult[] = {0, 0, 31 * 10, 0, 410};
    const int32_t expectedTotal[] = {29, 31, 1, 41, 1};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(testing::Message() << "sample " << k);
        auto samples = MakeSamples(1, frameCounts[k], static_cast<int64_t>(k) * kTicksPerSecond);
        EXPECT_EQ(muxer_->WriteAudio(&samples[0]->sample, samples[0]->sizes.data()),
                  expectedResult[k]);
        EXPECT_EQ(muxer_->queuedFrameTotal(), expectedTotal[k]);
    }
}

TEST_F(AudioWriteTest, QueuedSamplesWithoutFramesOrPayloadWriteNothing) {
    Open("apcn");
    std::vector<uint8_t> payload = Payload(50, 6);

    // No frames: queued, adds nothing.
    MediaSample noFrames = Sample(payload, 0, 213333);
    int32_t zero[] = {0};
    EXPECT_EQ(muxer_->WriteAudio(&noFrames, zero), 0);
    EXPECT_EQ(muxer_->queuedEntries(), 1u);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 0);

    // Another kind: an empty copy whose frames still count.
    MediaSample otherKind = Sample(payload, 213333, 213333);
    otherKind.audio.kind = 0;
    int32_t one[] = {1, 50};
    EXPECT_EQ(muxer_->WriteAudio(&otherKind, one), 0);
    EXPECT_EQ(muxer_->queuedEntries(), 2u);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 1);

    // An empty host payload is not queued at all.
    MediaSample empty = Sample(payload, 0, 0);
    empty.audio.length = 0;
    EXPECT_EQ(muxer_->WriteAudio(&empty, one), 0);
    EXPECT_EQ(muxer_->queuedEntries(), 2u);

    EXPECT_EQ(muxer_->FlushAudioQueue(), 0);
    EXPECT_EQ(muxer_->queuedEntries(), 0u);
    EXPECT_TRUE(gWritten.empty());
}

// A sample without an array is queued as one frame over its whole payload.
TEST_F(AudioWriteTest, QueuedSampleWithoutArrayIsOneFrame) {
    Open("ap4h");
    std::vector<uint8_t> payload = Payload(77, 7);
    MediaSample sample = Sample(payload, 426666, 213333);
    EXPECT_EQ(muxer_->WriteAudio(&sample, nullptr), 0);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 1);
    std::fill(payload.begin(), payload.end(), 0);
    EXPECT_EQ(muxer_->FlushAudioQueue(), 77);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->pts, 2048);
    EXPECT_EQ(packets[0]->bytes, Payload(77, 7));
}

// The queue copies no more of the host's array than writing would read: here the array holds
// only the count and two sizes, the second running past the payload, although the count says
// five. ASan would catch a copy of six integers.
TEST_F(AudioWriteTest, QueuedArrayIsReadOnlyAsFarAsTheFramesFit) {
    Open("apch");
    std::unique_ptr<uint8_t[]> payload(new uint8_t[100]);
    std::memset(payload.get(), 0x11, 100);
    MediaSample sample;
    std::memset(&sample, 0, sizeof sample);
    sample.audio.kind = 1;
    sample.audio.data = payload.get();
    sample.audio.length = 100;
    sample.duration = 1066666;
    std::unique_ptr<int32_t[]> sizes(new int32_t[3]{5, 60, 41});
    EXPECT_EQ(muxer_->WriteAudio(&sample, sizes.get()), 0);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 5);
    sizes.reset();
    payload.reset();
    EXPECT_EQ(muxer_->FlushAudioQueue(), 60);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->size, 60);
}

// The queue's copy holds only the payload bytes that its frames cover: here the host's buffer
// ends after the first frame although the sample claims 100 bytes, the second frame running
// past them. ASan would catch a copy of the whole claimed length.
TEST_F(AudioWriteTest, QueuedCopyHoldsOnlyTheBytesItsFramesCover) {
    Open("apch");
    std::unique_ptr<uint8_t[]> payload(new uint8_t[60]);
    std::memset(payload.get(), 0x22, 60);
    MediaSample sample;
    std::memset(&sample, 0, sizeof sample);
    sample.audio.kind = 1;
    sample.audio.data = payload.get();
    sample.audio.length = 100;
    sample.duration = 426666;
    int32_t sizes[] = {2, 60, 41};
    EXPECT_EQ(muxer_->WriteAudio(&sample, sizes), 0);
    payload.reset();
    EXPECT_EQ(muxer_->FlushAudioQueue(), 60);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->bytes, std::vector<uint8_t>(60, 0x22));
}

// A muxer deleted with audio still queued releases it (ASan's leak check).
TEST_F(AudioWriteTest, DestroyingReleasesQueuedSamples) {
    Open("apcs");
    auto samples = MakeSamples(2, 10);
    for (auto& s : samples) muxer_->WriteAudio(&s->sample, s->sizes.data());
    std::vector<uint8_t> payload = Payload(9, 1);
    MediaSample noArray = Sample(payload, 0, 1);
    muxer_->WriteAudio(&noArray, nullptr);
    EXPECT_EQ(muxer_->queuedEntries(), 3u);
    muxer_.reset();
}

// Running out of memory while a sample is copied into the queue fails that one call (the
// callback answers 0) and leaves the queue and the file as they were; nothing leaks.
TEST_F(AudioWriteTest, AllocationFailureWhileQueueingChangesNothing) {
    Open("apch");
    auto samples = MakeSamples(4, 10);
    for (int k = 0; k < 3; ++k) muxer_->WriteAudio(&samples[k]->sample, samples[k]->sizes.data());
    ASSERT_EQ(muxer_->queuedFrameTotal(), 30);
    void* file = static_cast<FFBaseMuxer*>(muxer_.get());
    // Through the callback, as the host calls it: the handle must be one the plug-in knows.
    ASSERT_TRUE(SingleStreamHandles().Add(file));

    gFailArrayNew = true;
    const int32_t failed = WriteAudioSample(file, &samples[3]->sample, samples[3]->sizes.data(), 0);
    gFailArrayNew = false;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(muxer_->queuedEntries(), 3u);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 30);
    EXPECT_TRUE(gWritten.empty());

    // The next call finds the queue as it was.
    EXPECT_EQ(WriteAudioSample(file, &samples[3]->sample, samples[3]->sizes.data(), 0),
              10 * 10 + 10 * 11 + 10 * 12);
    EXPECT_EQ(muxer_->queuedEntries(), 1u);
    EXPECT_EQ(Packets().size(), 30u);
    EXPECT_TRUE(SingleStreamHandles().Remove(file));
}

TEST_F(AudioWriteTest, CloseKeepsTheFrameTotal) {
    Open("apch");
    auto samples = MakeSamples(2, 10);
    for (auto& s : samples) muxer_->WriteAudio(&s->sample, s->sizes.data());
    muxer_->CloseFile();
    EXPECT_EQ(muxer_->queuedEntries(), 0u);
    EXPECT_EQ(muxer_->queuedFrameTotal(), 20);
    EXPECT_EQ(Packets().size(), 20u);
}

}  // namespace
