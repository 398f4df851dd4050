// Audio through the loaded plug-in, as a host drives it: the stream a reader finds for each audio
// description, real AAC written sample by sample and decoded back, the time-step rule and the
// batching of files with ProRes video as they end up in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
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

    // How many lines the plug-in logged that contain text.
    static int LogLinesWith(const std::string& text) {
        int lines = 0;
        for (int i = 0; i < KTRec_EventCount(); ++i) {
            if (std::string(KTRec_EventText(i)).find(text) != std::string::npos) ++lines;
        }
        return lines;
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

// ---- Times the muxer can take ----

constexpr int kRate = 48000;
constexpr int kFrameSamples = 1024;
constexpr int kPcmStereoBytes = 4;  // one 16-bit stereo sample

// The 16-bit big-endian samples of a payload as the decoder's floats.
std::vector<float> PcmAsFloat(const std::vector<uint8_t>& pcm) {
    std::vector<float> out(pcm.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(pcm[2 * i] << 8 | pcm[2 * i + 1]) / 32768.0f;
    return out;
}

// Frames of 1024 samples: AAC from libavcodec, or stereo 16-bit PCM.
std::vector<std::vector<uint8_t>> Frames(bool aac, int count, std::vector<uint8_t>* config) {
    if (aac) {
        const EncodedAudio encoded = EncodeAacTone(kRate, 2, 128000, count, 0x3);
        EXPECT_TRUE(encoded.ok) << encoded.error;
        *config = encoded.extradata;
        return encoded.packets;
    }
    const std::vector<uint8_t> pcm = PcmS16beTone(kRate, 2, count * kFrameSamples);
    std::vector<std::vector<uint8_t>> frames;
    const size_t bytes = kFrameSamples * kPcmStereoBytes;
    for (int i = 0; i < count; ++i)
        frames.emplace_back(pcm.begin() + static_cast<ptrdiff_t>(i * bytes),
                            pcm.begin() + static_cast<ptrdiff_t>((i + 1) * bytes));
    return frames;
}

struct CollapsedCase {
    const char* name;
    uint32_t fourcc;       // "AAC " or "PCMB"
    int64_t duration;      // of every sample, in ticks
    uint32_t videoFourcc;  // a ProRes fourcc sends the audio through the queue
};

void PrintTo(const CollapsedCase& c, std::ostream* os) {
    *os << c.name;
}

class CollapsedTimesTest : public AudioFileTest,
                           public testing::WithParamInterface<CollapsedCase> {};

// Samples whose duration spreads their frames over less than a sample each (0, or 3 ticks for
// four frames) give every frame the same time. Each frame then follows the one before: every
// byte is in the file, in order, the track lasts as long as the audio, and each call reports
// what it wrote.
TEST_P(CollapsedTimesTest, EveryFrameReachesTheFileInOrder) {
    const CollapsedCase& c = GetParam();
    const bool aac = c.fourcc == Fourcc("AAC ");
    constexpr int kSamples = 10, kPerSample = 4;
    std::vector<uint8_t> config;
    const std::vector<std::vector<uint8_t>> frames = Frames(aac, kSamples * kPerSample, &config);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kSamples * kPerSample));
    container_ = Fourcc("AMOV");
    if (aac) SetAudioExtraData(config);
    ASSERT_TRUE(Create({c.name, Fourcc("AMOV"), c.fourcc, 16, 2, kRate, aac ? 128000 : kRate * 32,
                        c.videoFourcc}));
    int64_t reported = 0;
    for (int k = 0; k < kSamples; ++k) {
        std::vector<uint8_t> payload = Concatenate(frames, k * kPerSample, kPerSample);
        std::vector<int32_t> sizes = FrameSizesOf(frames, k * kPerSample, kPerSample);
        const int64_t pts = TicksAt(int64_t{k} * kPerSample * kFrameSamples, kRate);
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        sample.SetTimes(pts, pts, c.duration);
        const int32_t written = Write(sample, &sizes);
        if (c.videoFourcc == 0) {
            EXPECT_EQ(written, static_cast<int32_t>(payload.size())) << "sample " << k;
        }
        reported += written;
    }
    Close();
    const std::vector<uint8_t> all = Concatenate(frames, 0, frames.size());
    // Queued: the ninth call writes the eight samples before it, the close the rest.
    EXPECT_EQ(reported, static_cast<int64_t>(c.videoFourcc == 0
                                                 ? all.size()
                                                 : Concatenate(frames, 0, 8 * kPerSample).size()));
    EXPECT_EQ(LogLinesWith("refused"), 0);

    const ProbedFile probed = ProbeFile(path_, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    std::vector<uint8_t> inFile;
    for (const ProbedPacket& p : probed.packets)
        inFile.insert(inFile.end(), p.data.begin(), p.data.end());
    EXPECT_TRUE(inFile == all) << "the file holds " << inFile.size() << " of " << all.size()
                               << " bytes";
    const ProbedStream& s = probed.streams[0];
    EXPECT_EQ(s.duration * s.timeBase.num * kRate / s.timeBase.den,
              int64_t{kSamples} * kPerSample * kFrameSamples);
    if (aac) {
        for (size_t i = 0; i < probed.packets.size(); ++i)
            EXPECT_EQ(probed.packets[i].pts, static_cast<int64_t>(i) * kFrameSamples) << i;
    }
    const DecodedStream decoded = DecodeAllFrames(path_, 0);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.decodeErrors, 0);
    EXPECT_EQ(decoded.samplesDecoded, int64_t{kSamples} * kPerSample * kFrameSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CollapsedTimesTest,
    testing::Values(CollapsedCase{"PcmDurationZero", Fourcc("PCMB"), 0, 0},
                    CollapsedCase{"PcmShorterThanItsFrames", Fourcc("PCMB"), 3, 0},
                    CollapsedCase{"AacDurationZero", Fourcc("AAC "), 0, 0},
                    CollapsedCase{"AacShorterThanItsFrames", Fourcc("AAC "), 3, 0},
                    CollapsedCase{"AacDurationZeroQueued", Fourcc("AAC "), 0, Fourcc("apch")},
                    CollapsedCase{"PcmShorterThanItsFramesQueued", Fourcc("PCMB"), 3,
                                  Fourcc("apcn")}),
    [](const testing::TestParamInfo<CollapsedCase>& info) { return info.param.name; });

// A frame the muxer still refuses (PCM of one byte, less than a sample) is not reported as
// written, and the file's log says so once however often it happens; the frames around it are
// written.
TEST_F(AudioFileTest, RefusedFramesAreNotReportedAndLoggedOnce) {
    ASSERT_TRUE(Create({"Refused", Fourcc("AMOV"), Fourcc("PCMB"), 16, 2, kRate, kRate * 32}));
    std::vector<uint8_t> pcm = PcmS16beTone(kRate, 2, 400);
    std::vector<uint8_t> expected;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> payload(pcm.begin() + k * 400, pcm.begin() + (k + 1) * 400);
        payload.insert(payload.begin() + 200, 0x55);  // one byte between two 50-sample frames
        expected.insert(expected.end(), payload.begin(), payload.begin() + 200);
        expected.insert(expected.end(), payload.begin() + 201, payload.end());
        std::vector<int32_t> sizes{3, 200, 1, 200};
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        const int64_t pts = TicksAt(k * 100, kRate);
        sample.SetTimes(pts, pts, TicksAt((k + 1) * 100, kRate) - pts);
        EXPECT_EQ(Write(sample, &sizes), 400) << "sample " << k;
    }
    Close();
    EXPECT_EQ(LogLinesWith("refused"), 1);
    const DecodedStream decoded = DecodeAllFrames(path_, 0);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_TRUE(decoded.samples == PcmAsFloat(expected)) << decoded.samples.size();
}

// ---- PCM on the host's timeline ----

class PcmGapTest : public AudioFileTest, public testing::WithParamInterface<uint32_t> {};

// A second of stereo PCM, a second with no audio, another second: the gap is silence in the
// file, the audio after it plays at its own time and the track ends where the host's ends.
// Small jitter (a sample either way) and an overlap stay as they are.
TEST_P(PcmGapTest, GapBecomesSilence) {
    const uint32_t video = GetParam();
    ASSERT_TRUE(Create({"Gap", Fourcc("AMOV"), Fourcc("PCMB"), 16, 2, kRate, kRate * 32, video}));
    constexpr int kFrame = 960;  // 50 samples a second
    const std::vector<uint8_t> pcm = PcmS16beTone(kRate, 2, 2 * kRate);
    auto write = [&](int index, int64_t at, int32_t frames) {
        const size_t bytes = static_cast<size_t>(kFrame) * kPcmStereoBytes;
        std::vector<uint8_t> payload(
            pcm.begin() + static_cast<ptrdiff_t>(index * bytes),
            pcm.begin() + static_cast<ptrdiff_t>((index + frames) * bytes));
        std::vector<int32_t> sizes{frames};
        for (int i = 0; i < frames; ++i) sizes.push_back(static_cast<int32_t>(bytes));
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        const int64_t pts = TicksAt(at, kRate);
        sample.SetTimes(pts, pts, TicksAt(at + frames * kFrame, kRate) - pts);
        Write(sample, &sizes);
    };
    // The first second in samples of two frames, one a sample late and one a sample early.
    for (int i = 0; i < 50; i += 2) write(i, int64_t{i} * kFrame + (i == 10) - (i == 20), 2);
    for (int i = 50; i < 100; ++i) write(i, kRate + int64_t{i} * kFrame, 1);
    Close();

    const ProbedFile probed = ProbeFile(path_, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    const ProbedStream& s = probed.streams.at(0);
    EXPECT_NEAR(static_cast<double>(s.startTime + s.duration) * s.timeBase.num / s.timeBase.den,
                3.0, static_cast<double>(kFrame) / kRate);
    const DecodedStream decoded = DecodeAllFrames(path_, 0);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    ASSERT_EQ(decoded.samplesDecoded, 3 * kRate);
    const std::vector<float> tone = PcmAsFloat(pcm);
    const size_t second = 2 * kRate;  // floats in a second of stereo
    EXPECT_TRUE(std::equal(tone.begin(), tone.begin() + second, decoded.samples.begin()));
    EXPECT_TRUE(std::all_of(decoded.samples.begin() + second, decoded.samples.begin() + 2 * second,
                            [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(
        std::equal(tone.begin() + second, tone.end(), decoded.samples.begin() + 2 * second));
}

// A time far ahead is a jump of the host's clock, not a pause: at most a minute of silence
// goes in before the audio goes on (ten minutes of it would be 115 MB, a day 16 GB).
TEST_P(PcmGapTest, AJumpOfTheClockIsAMinuteOfSilence) {
    ASSERT_TRUE(
        Create({"Jump", Fourcc("AMOV"), Fourcc("PCMB"), 16, 2, kRate, kRate * 32, GetParam()}));
    std::vector<uint8_t> pcm = PcmS16beTone(kRate, 2, kRate);
    for (const int64_t at : {int64_t{0}, int64_t{600} * 10000000}) {
        SampleBytes sample;
        sample.SetAudioPayload(pcm.data(), static_cast<int32_t>(pcm.size()));
        sample.SetTimes(at, at, 10000000);
        Write(sample, static_cast<int32_t*>(nullptr));
    }
    Close();
    std::error_code error;
    const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path_, error));
    const int64_t second = int64_t{kRate} * kPcmStereoBytes;
    EXPECT_GT(bytes, 62 * second);
    EXPECT_LT(bytes, 63 * second);
    const DecodedStream decoded = DecodeAllFrames(path_, 0);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.samplesDecoded, 62 * kRate);
}

INSTANTIATE_TEST_SUITE_P(Paths, PcmGapTest, testing::Values(0u, Fourcc("apch")),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0 ? std::string("Direct") : std::string("Queued");
                         });

// ProRes pictures for a second; the PCM starts half a second in. The audio begins at its own
// time (the file's edit says so), holds only what the host gave and ends with the pictures.
TEST_F(AudioFileTest, PcmStartingAfterTheVideoKeepsItsStart) {
    VideoEncodeSettings settings;
    settings.encoder = "prores_ks";
    settings.pixFmt = AV_PIX_FMT_YUV422P10LE;
    settings.frames = 25;
    const EncodedVideo video = EncodeTestPictures(settings);
    ASSERT_TRUE(video.ok) << video.error;
    container_ = Fourcc("AMOV");
    MediaInfoBytes info;
    info.SetFileFourcc(Fourcc("AMOV"));
    info.SetNoVideo(0);
    info.SetVideoFourcc(Fourcc("apch"));
    info.SetVideoWidth(video.width);
    info.SetVideoHeight(video.height);
    info.SetVideoFramerate(25);
    info.SetVideoBitrate(10000000);
    info.SetNoAudio(0);
    info.SetAudioFourcc(Fourcc("PCMB"));
    info.SetAudioBitsPerSample(16);
    info.SetAudioChannels(2);
    info.SetAudioSamplerate(kRate);
    info.SetAudioBitrate(kRate * 32);
    path_ = TempPath("late-pcm.mov");
    file_ = Row().create(U16(path_).c_str(), info.data(), 0);
    ASSERT_NE(file_, nullptr);

    // After each picture, the 960-sample audio samples that start before it ends.
    const std::vector<uint8_t> pcm = PcmS16beTone(kRate, 2, kRate / 2);
    constexpr int kPerPicture = kRate / 25, kPerSample = 960;
    int next = 0;
    for (int i = 0; i < 25; ++i) {
        std::vector<uint8_t> picture = video.packets[i].data;
        SampleBytes v;
        v.SetVideoPayload(picture.data(), static_cast<int32_t>(picture.size()));
        const int64_t at = TicksAt(i, 25);
        v.SetTimes(at, at, TicksAt(i + 1, 25) - at);
        v.SetKeyFrame(1);
        ASSERT_EQ(Row().writeVideo(file_, v.data(), 0), static_cast<int32_t>(picture.size()));
        for (; next < 25 && kRate / 2 + next * kPerSample < (i + 1) * kPerPicture; ++next) {
            const size_t bytes = kPerSample * kPcmStereoBytes;
            std::vector<uint8_t> payload(pcm.begin() + static_cast<ptrdiff_t>(next * bytes),
                                         pcm.begin() + static_cast<ptrdiff_t>((next + 1) * bytes));
            std::vector<int32_t> sizes{1, static_cast<int32_t>(bytes)};
            SampleBytes a;
            a.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            const int64_t start = kRate / 2 + int64_t{next} * kPerSample;
            a.SetTimes(TicksAt(start, kRate), 0,
                       TicksAt(start + kPerSample, kRate) - TicksAt(start, kRate));
            Write(a, &sizes);
        }
    }
    ASSERT_EQ(next, 25);
    Close();

    const ProbedFile probed = ProbeFile(path_, false);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 2u);
    const ProbedStream& a = probed.streams[1];
    ASSERT_EQ(a.codecType, "audio");
    EXPECT_EQ(av_rescale_q(a.startTime, a.timeBase, AVRational{1, kRate}), kRate / 2);
    EXPECT_NEAR(static_cast<double>(a.startTime + a.duration) * a.timeBase.num / a.timeBase.den,
                1.0, static_cast<double>(kPerSample) / kRate);
    const DecodedStream decoded = DecodeAllFrames(path_, 1);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.samplesDecoded, kRate / 2);
    ASSERT_FALSE(decoded.framePts.empty());
    EXPECT_EQ(av_rescale_q(decoded.framePts[0], a.timeBase, AVRational{1, kRate}), kRate / 2);
    EXPECT_TRUE(decoded.samples == PcmAsFloat(pcm));
}

// ---- Layouts and durations beside what FFmpeg's own copy makes ----

// The packets of the first audio stream of a file, as a host hands them over: each its own
// sample, times in host ticks.
struct InputAudio {
    std::vector<uint8_t> extradata;
    int64_t bitRate = 0;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts, durations;
};

InputAudio ReadAudioPackets(const std::string& path) {
    InputAudio in;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return in;
    if (avformat_find_stream_info(ic, nullptr) >= 0) {
        const int index = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVStream* st = ic->streams[index];
            const AVCodecParameters* par = st->codecpar;
            in.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            in.bitRate = par->bit_rate;
            AVPacket* packet = av_packet_alloc();
            while (av_read_frame(ic, packet) >= 0) {
                if (packet->stream_index == index) {
                    in.packets.emplace_back(packet->data, packet->data + packet->size);
                    in.pts.push_back(ToHostTicks(packet->pts, st->time_base));
                    in.durations.push_back(ToHostTicks(packet->duration, st->time_base));
                }
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
    }
    avformat_close_input(&ic);
    return in;
}

struct CopyCase {
    const char* name;
    const char* layout;  // FFmpeg's name, for aformat
    double seconds;      // not a whole number of AAC frames: the last one is short
    const char* codec;   // FFmpeg encoder of the input
    uint32_t fourcc;     // what the host declares
    int32_t channels;
    uint64_t chanBitmap;  // what the 'chan' atom holds (layout tag or bitmap), as known
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class CopyComparisonTest : public AudioFileTest, public testing::WithParamInterface<CopyCase> {};

// Real audio made with the ffmpeg command, handed over packet by packet (AAC with its
// AudioSpecificConfig in slot 0), against the same input after `ffmpeg -c copy`: the same
// channel count and speakers, the same 'chan' atom, the same duration and the same decoded
// audio.
TEST_P(CopyComparisonTest, FileDescribesTheAudioAsTheCopyDoes) {
    const CopyCase& c = GetParam();
    const bool aac = c.fourcc == Fourcc("AAC ");
    const std::string input = TempPath(std::string(c.name) + (aac ? "-in.m4a" : "-in.mov"));
    const std::string copy = TempPath(std::string(c.name) + "-copy.mov");
    int exitCode = -1;
    const std::string ffmpeg = ShellQuote(VANDRY_FFMPEG) + " -nostdin -v error -y ";
    RunCommand(ffmpeg + "-f lavfi -i sine=f=440:r=48000:d=" + std::to_string(c.seconds) +
                   " -af aformat=channel_layouts=" + c.layout + " -c:a " + c.codec + " " +
                   ShellQuote(input) + " 2>&1",
               &exitCode);
    ASSERT_EQ(exitCode, 0);
    RunCommand(ffmpeg + "-i " + ShellQuote(input) + " -map 0 -c copy " + ShellQuote(copy) + " 2>&1",
               &exitCode);
    ASSERT_EQ(exitCode, 0);
    const InputAudio in = ReadAudioPackets(input);
    ASSERT_FALSE(in.packets.empty());

    container_ = Fourcc("AMOV");
    if (aac) SetAudioExtraData(in.extradata);
    ASSERT_TRUE(Create({c.name, Fourcc("AMOV"), c.fourcc, 16, c.channels, kRate,
                        static_cast<int32_t>(in.bitRate)}));
    for (size_t i = 0; i < in.packets.size(); ++i) {
        std::vector<uint8_t> payload = in.packets[i];
        std::vector<int32_t> sizes{1, static_cast<int32_t>(payload.size())};
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        sample.SetTimes(in.pts[i], in.pts[i], in.durations[i]);
        ASSERT_EQ(Write(sample, &sizes), static_cast<int32_t>(payload.size())) << "packet " << i;
    }
    Close();
    EXPECT_EQ(LogLinesWith("refused"), 0);

    const ProbedFile ours = ProbeFile(path_, false);
    const ProbedFile theirs = ProbeFile(copy, false);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(theirs.ok) << theirs.error;
    const ProbedStream& a = ours.streams.at(0);
    const ProbedStream& b = theirs.streams.at(0);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.channelMask, b.channelMask);
    const std::vector<uint8_t> chan = AtomBytes(path_, "chan");
    EXPECT_EQ(chan, AtomBytes(copy, "chan"));
    ASSERT_EQ(chan.size(), 24u);
    EXPECT_EQ(uint64_t{Be32(chan, 12)} << 32 | Be32(chan, 16), c.chanBitmap);
    // The last frame lasts what the host's sample says, as in the copy.
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.startTime, b.startTime);
    const DecodedStream decodedOurs = DecodeAllFrames(path_, 0);
    const DecodedStream decodedTheirs = DecodeAllFrames(copy, 0);
    ASSERT_TRUE(decodedOurs.ok) << decodedOurs.error;
    EXPECT_EQ(decodedOurs.decodeErrors, 0);
    EXPECT_EQ(decodedOurs.samplesDecoded, decodedTheirs.samplesDecoded);
    EXPECT_TRUE(decodedOurs.raw == decodedTheirs.raw) << "decoded audio differs";
}

// 'chan' holds a layout tag (high word) or, for layouts without one, the bitmap tag 0x10000 and
// the speaker bits (low word).
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyComparisonTest,
    testing::Values(
        CopyCase{"Aac51", "5.1", 0.3, "aac", Fourcc("AAC "), 6, 0x10000ull << 32 | 0x3F},
        CopyCase{"Aac71", "7.1", 0.3, "aac", Fourcc("AAC "), 8, 0x10000ull << 32 | 0x63F},
        // Stereo AAC whose last packet holds less than a frame's worth of the tone.
        CopyCase{"AacShortLastSample", "stereo", 0.3, "aac", Fourcc("AAC "), 2, 0x650002ull << 32},
        CopyCase{"Pcm51", "5.1", 0.25, "pcm_s16be", Fourcc("PCMB"), 6, 0x10000ull << 32 | 0x3F},
        CopyCase{"PcmStereo", "stereo", 0.25, "pcm_s16be", Fourcc("PCMB"), 2, 0x650002ull << 32}),
    [](const testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

// The last AAC frame of a file lasts what the host's last sample says: three frames and a
// quarter, not four.
TEST_F(AudioFileTest, ShortLastSampleEndsTheTrack) {
    const EncodedAudio aac = EncodeAacTone(kRate, 2, 128000, 4, 0x3);
    ASSERT_TRUE(aac.ok) << aac.error;
    for (uint32_t container : {Fourcc("AMOV"), Fourcc("CMP4")}) {
        SCOPED_TRACE(FourccName(container));
        container_ = container;
        SetAudioExtraData(aac.extradata);
        ASSERT_TRUE(Create({"ShortLast", container, Fourcc("AAC "), 16, 2, kRate, 128000}));
        for (size_t i = 0; i < 4; ++i) {
            std::vector<uint8_t> payload = aac.packets[i];
            std::vector<int32_t> sizes{1, static_cast<int32_t>(payload.size())};
            const int64_t start = static_cast<int64_t>(i) * kFrameSamples;
            const int64_t end = i == 3 ? start + kFrameSamples / 4 : start + kFrameSamples;
            SampleBytes sample;
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(TicksAt(start, kRate), 0, TicksAt(end, kRate) - TicksAt(start, kRate));
            Write(sample, &sizes);
        }
        Close();
        const ProbedFile probed = ProbeFile(path_, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        const ProbedStream& s = probed.streams.at(0);
        EXPECT_EQ(av_rescale_q(s.duration, s.timeBase, AVRational{1, kRate}),
                  3 * kFrameSamples + kFrameSamples / 4);
        ASSERT_EQ(probed.packets.size(), 4u);
        EXPECT_EQ(probed.packets[3].duration, kFrameSamples / 4);
    }
}

}  // namespace
