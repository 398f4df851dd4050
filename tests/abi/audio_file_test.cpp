// Audio through the loaded plug-in, as a host drives it: the stream a reader finds for each audio
// description, real AAC written sample by sample and decoded back, the time-step rule and the
// batching of files with ProRes video as they end up in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

using namespace vtest;

namespace {

constexpr uint32_t kErrMuxerOpenFailed = 0x0300001F;
constexpr int64_t kTicksPerSecond = 10000000;

// Host time of sample n of a `rate` stream, rounded to the nearest tick as a host stamps it.
int64_t TicksAt(int64_t n, int rate) {
    return (n * kTicksPerSecond * 2 + rate) / (2 * rate);
}

struct AudioDescription {
    const char* name;
    uint32_t container;
    uint32_t fourcc;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t sampleRate;
    int32_t bitRate;
    uint32_t videoFourcc = 0;  // recorded without a video stream
};

class AudioFileTest : public testing::Test {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        mov_ = plugin_.SingleStream(Fourcc("AMOV"));
        mp4_ = plugin_.SingleStream(Fourcc("CMP4"));
        ASSERT_NE(mov_.row, nullptr);
        ASSERT_NE(mp4_.row, nullptr);
        ClearAudioExtraData();
        KTRec_Reset();
    }
    void TearDown() override {
        if (file_ != nullptr) Close();
        ClearAudioExtraData();
        KTRec_Reset();
    }

    const SingleStreamRow& Row() const { return container_ == Fourcc("CMP4") ? mp4_ : mov_; }
    void ClearAudioExtraData() { mov_.setAudioExtraData(nullptr, nullptr, 0, 0); }
    void SetAudioExtraData(const std::vector<uint8_t>& bytes) {
        Row().setAudioExtraData(nullptr, bytes.data(), static_cast<int32_t>(bytes.size()), 0);
    }

    // Creates the file; returns false (with file_ null) when the plug-in refuses it.
    bool Create(const AudioDescription& d) {
        container_ = d.container;
        MediaInfoBytes info;
        info.SetFileFourcc(d.container);
        info.SetNoAudio(0);
        info.SetAudioFourcc(d.fourcc);
        info.SetAudioBitsPerSample(d.bitsPerSample);
        info.SetAudioChannels(d.channels);
        info.SetAudioSamplerate(d.sampleRate);
        info.SetAudioBitrate(d.bitRate);
        info.SetVideoFourcc(d.videoFourcc);
        info.SetErrorHandle(&errorRecord_);
        path_ = TempPath(std::string(d.name) + (d.container == Fourcc("CMP4") ? ".mp4" : ".mov"));
        file_ = Row().create(U16(path_).c_str(), info.data(), 0);
        return file_ != nullptr;
    }
    int32_t Write(SampleBytes& sample, std::vector<int32_t>* sizes) {
        return Row().writeAudio(file_, sample.data(), sizes ? sizes->data() : nullptr, 0);
    }
    int32_t Write(SampleBytes& sample, int32_t* sizes) {
        return Row().writeAudio(file_, sample.data(), sizes, 0);
    }

    void Close() {
        Row().close(file_, nullptr, nullptr);
        file_ = nullptr;
    }

    // A tenth of a second of audio in one sample: real AAC in the given layout, or PCM bytes.
    // Returns the AudioSpecificConfig of the AAC encoding (empty for PCM).
    std::vector<uint8_t> WriteTenthOfASecond(const AudioDescription& d, AVCodecID codecId,
                                             uint64_t mask) {
        const int rate = d.sampleRate;
        std::vector<uint8_t> payload, config;
        std::vector<int32_t> sizes;
        if (codecId == AV_CODEC_ID_AAC) {
            const int packets = rate / 10 / 1024;
            const EncodedAudio aac = EncodeAacTone(rate, d.channels, d.bitRate, packets, mask);
            EXPECT_TRUE(aac.ok) << aac.error;
            if (!aac.ok) return {};
            payload = Concatenate(aac.packets, 0, packets);
            sizes = FrameSizesOf(aac.packets, 0, packets);
            config = aac.extradata;
        } else {
            const size_t bytesPerSample = codecId == AV_CODEC_ID_PCM_S24LE   ? 3
                                          : codecId == AV_CODEC_ID_PCM_F32BE ? 4
                                                                             : 2;
            payload.assign(static_cast<size_t>(rate / 10) * d.channels * bytesPerSample, 0);
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 7);
        }
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        sample.SetTimes(0, 0, kTicksPerSecond / 10);
        EXPECT_EQ(Write(sample, sizes.empty() ? nullptr : &sizes),
                  static_cast<int32_t>(payload.size()));
        return config;
    }

    // Writes the packets of aac in samples of `perSample` frames, each stamped with its place on
    // the stream's sample clock; returns the bytes the plug-in reported.
    int64_t WriteInSamples(const EncodedAudio& aac, size_t perSample,
                           std::vector<int32_t>* results = nullptr) {
        int64_t total = 0;
        for (size_t first = 0; first < aac.packets.size(); first += perSample) {
            const size_t count = std::min(perSample, aac.packets.size() - first);
            std::vector<uint8_t> payload = Concatenate(aac.packets, first, count);
            std::vector<int32_t> sizes = FrameSizesOf(aac.packets, first, count);
            const int64_t start = static_cast<int64_t>(first) * aac.frameSize;
            const int64_t end = start + static_cast<int64_t>(count) * aac.frameSize;
            SampleBytes sample;
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(TicksAt(start, aac.sampleRate), TicksAt(start, aac.sampleRate),
                            TicksAt(end, aac.sampleRate) - TicksAt(start, aac.sampleRate));
            const int32_t written = Write(sample, &sizes);
            if (results != nullptr) results->push_back(written);
            total += written;
            // A host reuses its buffers: nothing may still point into them.
            std::fill(payload.begin(), payload.end(), 0xEE);
            std::fill(sizes.begin(), sizes.end(), -1);
        }
        return total;
    }

    std::vector<uint32_t> ErrorCodes() const {
        std::vector<uint32_t> codes;
        for (int i = 0; i < KTRec_EventCount(); ++i) {
            if (KTRec_EventKind(i) == KTREC_SET_ERROR) {
                EXPECT_EQ(KTRec_EventHandle(i), &errorRecord_);
                codes.push_back(KTRec_EventCode(i));
            }
        }
        return codes;
    }

    PluginLibrary plugin_;
    SingleStreamRow mov_, mp4_;
    uint32_t container_ = 0;
    void* file_ = nullptr;
    std::string path_;
    int errorRecord_ = 0;
};

// ---- What a reader finds ----

struct StreamCase {
    AudioDescription d;
    AVCodecID codecId;
    AVSampleFormat sampleFmt;  // as the decoder delivers it
    uint64_t mask;             // AAC: the layout the reader finds
    uint64_t encodedMask = 0;  // AAC: the layout the test's packets are encoded in, if not mask
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.d.name;
}

class AudioStreamFileTest : public AudioFileTest, public testing::WithParamInterface<StreamCase> {};

// Each file gets a tenth of a second of real audio: PCM samples of the depth described, or AAC
// encoded in the table's layout (slot 0 empty, so the file carries the plug-in's own
// configuration).
TEST_P(AudioStreamFileTest, ReaderSeesTheCodecFormatAndLayout) {
    const StreamCase& c = GetParam();
    ASSERT_TRUE(Create(c.d)) << "codes " << ErrorCodes().size();
    const uint64_t layout = c.encodedMask != 0 ? c.encodedMask : c.mask;
    const std::vector<uint8_t> config = WriteTenthOfASecond(c.d, c.codecId, layout);
    Close();
    EXPECT_TRUE(ErrorCodes().empty());

    const ProbedFile probed = ProbeFile(path_, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    const ProbedStream& s = probed.streams[0];
    EXPECT_EQ(s.codecType, "audio");
    EXPECT_EQ(s.codecId, c.codecId) << s.codecName;
    EXPECT_EQ(s.sampleFmt, c.sampleFmt)
        << av_get_sample_fmt_name(static_cast<AVSampleFormat>(s.sampleFmt));
    EXPECT_EQ(s.sampleRate, c.d.sampleRate);
    EXPECT_EQ(s.channels, c.d.channels);
    if (c.mask != 0) {
        EXPECT_EQ(s.channelMask, c.mask);
    }
    if (c.codecId == AV_CODEC_ID_AAC) {
        // With slot 0 empty the file carries the configuration the plug-in's own encoder made
        // for its layout: byte for byte what the same encoder makes for the table's layout.
        EXPECT_EQ(s.extradata, config);
    }
    // The audio decodes cleanly in the layout the file declares.
    const DecodedStream decoded = DecodeAllFrames(path_, 0);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.decodeErrors, 0);
    EXPECT_EQ(decoded.channels, c.d.channels);
    EXPECT_GT(decoded.samplesDecoded, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioStreamFileTest,
    testing::Values(StreamCase{{"PcmDefaultDepth", Fourcc("AMOV"), Fourcc("PCMB"), 8, 2, 48000, 0},
                               AV_CODEC_ID_PCM_S16BE,
                               AV_SAMPLE_FMT_S16,
                               0},
                    StreamCase{{"Pcm16", Fourcc("AMOV"), Fourcc("PCMB"), 16, 2, 48000, 0},
                               AV_CODEC_ID_PCM_S16BE,
                               AV_SAMPLE_FMT_S16,
                               0},
                    StreamCase{{"Pcm24", Fourcc("AMOV"), Fourcc("PCMB"), 24, 2, 48000, 0},
                               AV_CODEC_ID_PCM_S24LE,
                               AV_SAMPLE_FMT_S32,
                               0},
                    StreamCase{{"Pcm32", Fourcc("AMOV"), Fourcc("PCMB"), 32, 1, 44100, 0},
                               AV_CODEC_ID_PCM_F32BE,
                               AV_SAMPLE_FMT_FLT,
                               0},
                    StreamCase{{"Aac1", Fourcc("AMOV"), Fourcc("AAC "), 16, 1, 48000, 96000},
                               AV_CODEC_ID_AAC,
                               AV_SAMPLE_FMT_FLTP,
                               0x4},
                    StreamCase{{"Aac2", Fourcc("CMP4"), Fourcc("AAC "), 16, 2, 48000, 128000},
                               AV_CODEC_ID_AAC,
                               AV_SAMPLE_FMT_FLTP,
                               0x3},
                    StreamCase{{"Aac3", Fourcc("AMOV"), Fourcc("WAAC"), 16, 3, 48000, 192000},
                               AV_CODEC_ID_AAC,
                               AV_SAMPLE_FMT_FLTP,
                               0x103},
                    StreamCase{{"Aac4", Fourcc("CMP4"), Fourcc("AAC "), 16, 4, 44100, 256000},
                               AV_CODEC_ID_AAC,
                               AV_SAMPLE_FMT_FLTP,
                               0x107},
                    // Five and six channels are declared through a program config element
                    // (layouts 0x607 and 0x707), which FFmpeg's reader does not name; the
                    // packets must match it to decode, and the count is what can be read.
                    StreamCase{{"Aac5", Fourcc("AMOV"), Fourcc("AAC "), 16, 5, 48000, 320000},
                               AV_CODEC_ID_AAC,
                               AV_SAMPLE_FMT_FLTP,
                               0,
                               0x607},
                    StreamCase{{"Aac6", Fourcc("CMP4"), Fourcc("WAAC"), 16, 6, 48000, 384000},
                               AV_CODEC_ID_AAC,
                               AV_SAMPLE_FMT_FLTP,
                               0,
                               0x707}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.d.name; });

// Seven channels have no layout row, and FFmpeg's "aac" encoder takes no seven-channel stream
// without one: the file cannot be made, and only the generic code says so.
TEST_F(AudioFileTest, SevenAacChannelsCannotBeWritten) {
    EXPECT_FALSE(Create({"Aac7", Fourcc("AMOV"), Fourcc("AAC "), 16, 7, 48000, 448000}));
    EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{kErrMuxerOpenFailed});
}

TEST_F(AudioFileTest, AudioFourccWithoutAnEncoderReportsOnlyTheGenericCode) {
    for (uint32_t fourcc : {Fourcc("OPUS"), Fourcc("MAAC"), Fourcc("pcmb"), 0u}) {
        SCOPED_TRACE(FourccName(fourcc));
        KTRec_Reset();
        EXPECT_FALSE(Create({"Refused", Fourcc("AMOV"), fourcc, 16, 2, 48000, 128000}));
        EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{kErrMuxerOpenFailed});
    }
}

// The bytes the host leaves in slot 0 are the stream's configuration in the file, for AAC as
// for PCM.
TEST_F(AudioFileTest, SlotZeroBytesAreTheStreamsExtradata) {
    const AudioDescription cases[] = {
        {"AacMov", Fourcc("AMOV"), Fourcc("AAC "), 16, 2, 44100, 128000},
        {"AacMp4", Fourcc("CMP4"), Fourcc("AAC "), 16, 2, 44100, 128000},
        {"Pcm", Fourcc("AMOV"), Fourcc("PCMB"), 16, 2, 44100, 0},
    };
    for (const AudioDescription& d : cases) {
        SCOPED_TRACE(d.name);
        container_ = d.container;
        SetAudioExtraData({0x12, 0x10});
        ASSERT_TRUE(Create(d));
        WriteTenthOfASecond(d, d.fourcc == Fourcc("PCMB") ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_AAC,
                            0x3);
        Close();
        const ProbedFile probed = ProbeFile(path_, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.streams.size(), 1u);
        EXPECT_EQ(probed.streams[0].extradata, (std::vector<uint8_t>{0x12, 0x10}));
    }
}

// Reads the length of an MPEG-4 descriptor (up to four 7-bit groups).
uint32_t DescriptorLength(const std::vector<uint8_t>& b, size_t* at) {
    uint32_t length = 0;
    for (int i = 0; i < 4 && *at < b.size(); ++i) {
        const uint8_t byte = b[(*at)++];
        length = length << 7 | (byte & 0x7F);
        if ((byte & 0x80) == 0) break;
    }
    return length;
}

// maxBitrate of the DecoderConfigDescriptor in the file's esds atom; -1 when there is none.
int64_t EsdsMaxBitRate(const std::string& path) {
    const std::vector<uint8_t> esds = AtomBytes(path, "esds");
    size_t at = 12;  // size, type, version and flags
    if (esds.size() < at + 2 || esds[at++] != 0x03) return -1;
    DescriptorLength(esds, &at);
    at += 2;  // ES_ID
    const uint8_t flags = esds.at(at++);
    if (flags & 0x80) at += 2;
    if (flags & 0x40) at += 1 + esds.at(at);
    if (flags & 0x20) at += 2;
    if (esds.at(at++) != 0x04) return -1;
    DescriptorLength(esds, &at);
    return Be32(esds, at + 5);  // after objectType, streamType and the 3-byte buffer size
}

// The host's rate is what the file declares as the stream's peak, also when the encoder was
// opened with less; "MACX" keeps what the encoder made of it.
TEST_F(AudioFileTest, FileDeclaresTheHostsBitRate) {
    struct Case {
        AudioDescription d;
        int64_t declared;
    };
    const Case cases[] = {
        {{"AacMp4", Fourcc("CMP4"), Fourcc("AAC "), 16, 2, 48000, 600000}, 600000},
        {{"WaacMov", Fourcc("AMOV"), Fourcc("WAAC"), 16, 2, 48000, 700000}, 700000},
        {{"MacxMov", Fourcc("AMOV"), Fourcc("MACX"), 16, 2, 48000, 600000}, 576000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d.name);
        ASSERT_TRUE(Create(c.d));
        WriteTenthOfASecond(c.d, AV_CODEC_ID_AAC, 0x3);
        Close();
        EXPECT_EQ(EsdsMaxBitRate(path_), c.declared);
    }
}

// ---- Real audio, written as a host writes it ----

struct PacketRange {
    size_t first, count;  // what one write call reports: the bytes of these packets
};

struct RoundTripCase {
    const char* name;
    uint32_t container;
    uint32_t videoFourcc;  // a ProRes fourcc sends the audio through the queue
    size_t perSample;
    std::vector<PacketRange> returns;  // per call; empty: every call reports its own sample
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class AacRoundTripTest : public AudioFileTest, public testing::WithParamInterface<RoundTripCase> {};

// Packets that libavcodec encoded, written through the plug-in with their AudioSpecificConfig,
// come back as the same packets at their places on the sample clock and decode to exactly what
// the packets decode to on their own.
TEST_P(AacRoundTripTest, FileHoldsTheEncodersPackets) {
    const RoundTripCase& c = GetParam();
    const EncodedAudio aac = EncodeAacTone(48000, 2, 128000, 40, 0x3);
    ASSERT_TRUE(aac.ok) << aac.error;
    ASSERT_EQ(aac.frameSize, 1024);
    container_ = c.container;
    SetAudioExtraData(aac.extradata);
    ASSERT_TRUE(Create({c.name, c.container, Fourcc("AAC "), 16, 2, 48000, 128000, c.videoFourcc}));
    std::vector<int32_t> results;
    WriteInSamples(aac, c.perSample, &results);
    std::vector<int32_t> expected;
    if (c.returns.empty()) {
        for (size_t first = 0; first < aac.packets.size(); first += c.perSample) {
            const size_t count = std::min(c.perSample, aac.packets.size() - first);
            expected.push_back(static_cast<int32_t>(Concatenate(aac.packets, first, count).size()));
        }
    } else {
        for (const PacketRange& r : c.returns)
            expected.push_back(
                static_cast<int32_t>(Concatenate(aac.packets, r.first, r.count).size()));
    }
    EXPECT_EQ(results, expected);
    Close();

    const ProbedFile probed = ProbeFile(path_, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    EXPECT_EQ(probed.streams[0].extradata, aac.extradata);
    ASSERT_EQ(probed.packets.size(), aac.packets.size());
    for (size_t i = 0; i < aac.packets.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i);
        EXPECT_EQ(probed.packets[i].data, aac.packets[i]);
        EXPECT_EQ(probed.packets[i].dts, static_cast<int64_t>(i) * 1024);
        EXPECT_EQ(probed.packets[i].flags & AV_PKT_FLAG_KEY, AV_PKT_FLAG_KEY);
    }

    const DecodedStream fromFile = DecodeAllFrames(path_, 0);
    DecoderSetup setup;
    setup.codecId = AV_CODEC_ID_AAC;
    setup.extradata = aac.extradata;
    setup.sampleRate = 48000;
    setup.channels = 2;
    const DecodedStream direct = DecodePackets(setup, aac.packets);
    ASSERT_TRUE(fromFile.ok) << fromFile.error;
    ASSERT_TRUE(direct.ok) << direct.error;
    EXPECT_EQ(fromFile.decodeErrors, 0);
    EXPECT_EQ(fromFile.framesDecoded, direct.framesDecoded);
    EXPECT_EQ(fromFile.samplesDecoded, direct.samplesDecoded);
    EXPECT_EQ(fromFile.channels, 2);
    EXPECT_EQ(fromFile.sampleRate, 48000);
    EXPECT_TRUE(fromFile.raw == direct.raw) << "decoded audio differs";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AacRoundTripTest,
    testing::Values(RoundTripCase{"MovFourFramesASample", Fourcc("AMOV"), 0, 4, {}},
                    RoundTripCase{"Mp4FiveFramesASample", Fourcc("CMP4"), Fourcc("C264"), 5, {}},
                    RoundTripCase{"Mp4OneFrameASample", Fourcc("CMP4"), 0, 1, {}},
                    // Queued: nothing is written until 30 frames wait; the next call writes them
                    // all, and the rest follows at the close.
                    RoundTripCase{"MovProresQueueTenFramesASample",
                                  Fourcc("AMOV"),
                                  Fourcc("apch"),
                                  10,
                                  {{0, 0}, {0, 0}, {0, 0}, {0, 30}}},
                    RoundTripCase{"MovProresQueueSevenFramesASample",
                                  Fourcc("AMOV"),
                                  Fourcc("ap4x"),
                                  7,
                                  {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 35}}}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// The time-step rule as it lands in the file: {3, 100, 0, 50} over 640000 ticks gives a step of
// 213333 ticks, no packet for the empty frame, and the third frame at 426666 ticks, sample 2048.
TEST_F(AudioFileTest, EvenlySpreadFramesInTheFile) {
    ASSERT_TRUE(Create({"Spread", Fourcc("AMOV"), Fourcc("AAC "), 16, 2, 48000, 128000}));
    std::vector<uint8_t> payload(150);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i & 0x7F);
    std::vector<int32_t> sizes{3, 100, 0, 50};
    SampleBytes sample;
    sample.SetAudioPayload(payload.data(), 150);
    sample.SetTimes(0, 0, 640000);
    EXPECT_EQ(Write(sample, &sizes), 150);
    Close();

    av_log_set_level(AV_LOG_FATAL);  // the bytes are no real AAC
    const ProbedFile probed = ProbeFile(path_, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.packets.size(), 2u);
    EXPECT_EQ(probed.packets[0].pts, 0);
    EXPECT_EQ(probed.packets[1].pts, 2048);
    EXPECT_EQ(probed.packets[0].data, std::vector<uint8_t>(payload.begin(), payload.begin() + 100));
    EXPECT_EQ(probed.packets[1].data, std::vector<uint8_t>(payload.begin() + 100, payload.end()));
}

// Frame sizes that run past the payload end the sample at the first frame that does not fit;
// the payload and the array are allocated at exactly their sizes, so that ASan sees any read
// beyond them, on the direct path and through the queue alike.
TEST_F(AudioFileTest, FrameSizesPastThePayloadEndTheSample) {
    for (uint32_t video : {Fourcc("C264"), Fourcc("apcn")}) {
        SCOPED_TRACE(FourccName(video));
        ASSERT_TRUE(
            Create({"PastEnd", Fourcc("AMOV"), Fourcc("AAC "), 16, 2, 48000, 128000, video}));
        std::unique_ptr<uint8_t[]> payload(new uint8_t[100]);
        for (int i = 0; i < 100; ++i) payload[i] = static_cast<uint8_t>(i);
        // The count says five, but the array ends with the first size that does not fit.
        std::unique_ptr<int32_t[]> sizes(new int32_t[4]{5, 40, 40, 40});
        SampleBytes sample;
        sample.SetAudioPayload(payload.get(), 100);
        sample.SetTimes(0, 0, 1066666);
        const int32_t written = Row().writeAudio(file_, sample.data(), sizes.get(), 0);
        EXPECT_EQ(written, video == Fourcc("C264") ? 80 : 0);
        payload.reset();
        sizes.reset();
        Close();

        av_log_set_level(AV_LOG_FATAL);
        const ProbedFile probed = ProbeFile(path_, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.packets.size(), 2u);
        EXPECT_EQ(probed.packets[0].size, 40);
        EXPECT_EQ(probed.packets[1].size, 40);
        EXPECT_EQ(probed.packets[1].pts, 1024);
        EXPECT_EQ(probed.packets[1].data[0], 40);
    }
}

// Through the queue, samples of another kind and samples without frames are kept in order and
// counted, but add no packet; the real samples around them all reach the file, in order.
TEST_F(AudioFileTest, QueuedEmptySamplesAddNoPackets) {
    const EncodedAudio aac = EncodeAacTone(48000, 2, 128000, 20, 0x3);
    ASSERT_TRUE(aac.ok) << aac.error;
    SetAudioExtraData(aac.extradata);
    ASSERT_TRUE(Create(
        {"QueuedEmpty", Fourcc("AMOV"), Fourcc("AAC "), 16, 2, 48000, 128000, Fourcc("apco")}));
    std::vector<int32_t> results;
    auto writeReal = [&](size_t first) {
        std::vector<uint8_t> payload = Concatenate(aac.packets, first, 10);
        std::vector<int32_t> sizes = FrameSizesOf(aac.packets, first, 10);
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        sample.SetTimes(TicksAt(first * 1024, 48000), 0, TicksAt(10 * 1024, 48000));
        results.push_back(Write(sample, &sizes));
    };
    std::vector<uint8_t> junk(300, 0x21);
    writeReal(0);
    {
        // Another kind: a copy of its times only, whose ten frames still count.
        SampleBytes other;
        other.SetAudioPayload(junk.data(), 300);
        other.SetKind(0);
        other.SetTimes(0, 0, 2133333);
        std::vector<int32_t> sizes{10, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
        results.push_back(Write(other, &sizes));
    }
    {
        // No frames at all: queued, counted as none.
        SampleBytes none;
        none.SetAudioPayload(junk.data(), 300);
        none.SetTimes(0, 0, 2133333);
        std::vector<int32_t> sizes{0};
        results.push_back(Write(none, &sizes));
    }
    writeReal(10);
    // 10 + 10 + 0 + 10 frames wait now: the next call writes them.
    {
        SampleBytes none;
        none.SetAudioPayload(junk.data(), 300);
        std::vector<int32_t> sizes{0};
        results.push_back(Write(none, &sizes));
    }
    Close();
    const int32_t realBytes = static_cast<int32_t>(Concatenate(aac.packets, 0, 20).size());
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, realBytes}));

    const ProbedFile probed = ProbeFile(path_, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.packets.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(testing::Message() << "packet " << i);
        EXPECT_EQ(probed.packets[i].data, aac.packets[i]);
        EXPECT_EQ(probed.packets[i].pts, static_cast<int64_t>(i) * 1024);
    }
}

}  // namespace
