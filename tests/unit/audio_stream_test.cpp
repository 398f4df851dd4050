// The audio stream of an opened muxer: codec, sample format and channel layout by fourcc, depth
// and channel count, the AAC bit-rate cap around the encoder's open, and the configuration bytes
// of slot 0. avcodec_open2 is wrapped here so that the context can be seen as the encoder gets it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/extra_data_slots.h"
#include "kt_log_recording.h"
#include "muxer/ffmpeg_muxer.h"
#include "support/host_abi.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

// What an encoder's context held when avcodec_open2 was called, and what it answered.
struct OpenCall {
    std::string codec;
    int64_t bitRateAtOpen = 0;
    int64_t bitRateAfter = 0;
    int sampleFmt = -1;
    AVChannelLayout layout{};
    bool options = false;
    int result = 0;
};

bool gRecording = false;
std::vector<OpenCall> gOpens;

}  // namespace

// Interposes libavcodec's avcodec_open2 for the muxer's objects linked into this program.
extern "C" int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    using Open = int (*)(AVCodecContext*, const AVCodec*, AVDictionary**);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "avcodec_open2"));
    const bool record = gRecording && codec != nullptr && av_codec_is_encoder(codec) &&
                        avctx->codec_type == AVMEDIA_TYPE_AUDIO;
    OpenCall call;
    if (record) {
        call.codec = codec->name;
        call.bitRateAtOpen = avctx->bit_rate;
        call.sampleFmt = avctx->sample_fmt;
        av_channel_layout_copy(&call.layout, &avctx->ch_layout);
        call.options = options != nullptr;
    }
    const int result = real(avctx, codec, options);
    if (record) {
        call.result = result;
        call.bitRateAfter = avctx->bit_rate;
        gOpens.push_back(call);
    }
    return result;
}

namespace {

struct AudioCase {
    const char* name;
    const char fourcc[5];
    int32_t bitsPerSample;
    int32_t channels;
    int32_t sampleRate;
    int32_t bitRate;
};

class AudioStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        KTRec_Reset();
        gExtraDataSlots.Store(ExtraDataSlots::kAudio, nullptr, 0);
        for (OpenCall& call : gOpens) av_channel_layout_uninit(&call.layout);
        gOpens.clear();
    }
    void TearDown() override {
        gRecording = false;
        if (muxer_ && muxer_->formatContext() != nullptr && opened_) muxer_->CloseFile();
        muxer_.reset();
        gExtraDataSlots.Store(ExtraDataSlots::kAudio, nullptr, 0);
        for (OpenCall& call : gOpens) av_channel_layout_uninit(&call.layout);
        gOpens.clear();
    }

    bool Open(const AudioCase& c, uint32_t container = MakeFourcc("AMOV")) {
        MediaInfo info;
        info.fileFourcc = container;
        info.noAudio = 0;
        info.audio.fourcc = vtest::Fourcc(c.fourcc);
        info.audio.bitsPerSample = c.bitsPerSample;
        info.audio.channels = c.channels;
        info.audio.samplerate = c.sampleRate;
        info.audio.bitrate = c.bitRate;
        const std::string path =
            vtest::TempPath(container == MakeFourcc("CMP4") ? "out.mp4" : "out.mov");
        muxer_ = std::make_unique<CFFMpegMuxer>();
        gRecording = true;
        opened_ = muxer_->OpenFile(vtest::U16(path).c_str(), &info, 1, 0);
        gRecording = false;
        return opened_;
    }

    std::unique_ptr<CFFMpegMuxer> muxer_;
    bool opened_ = false;
};

struct FormatCase {
    AudioCase audio;
    AVCodecID codecId;
    AVSampleFormat sampleFmt;
    uint64_t mask;  // 0: a layout of audio.channels channels in unspecified order
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.audio.name;
}

class AudioFormatTest : public AudioStreamTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(AudioFormatTest, CodecSampleFormatAndLayout) {
    const FormatCase& c = GetParam();
    ASSERT_TRUE(Open(c.audio));
    const AVCodecContext* ctx = muxer_->audioCodecContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(muxer_->audioStream(), nullptr);
    EXPECT_EQ(muxer_->audioStream()->index, 0);
    EXPECT_EQ(ctx->codec_id, c.codecId);
    EXPECT_EQ(ctx->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(ctx->sample_fmt, c.sampleFmt);
    EXPECT_EQ(ctx->sample_rate, c.audio.sampleRate);
    EXPECT_EQ(ctx->ch_layout.nb_channels, c.audio.channels);
    if (c.mask != 0) {
        EXPECT_EQ(ctx->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
        EXPECT_EQ(ctx->ch_layout.u.mask, c.mask);
    } else {
        EXPECT_EQ(ctx->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
    }

    // The encoder is opened once, without options, in the state described above.
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_FALSE(gOpens[0].options);
    EXPECT_EQ(gOpens[0].sampleFmt, c.sampleFmt);
    EXPECT_EQ(av_channel_layout_compare(&gOpens[0].layout, &ctx->ch_layout), 0);

    // The stream's parameters were taken from the opened context for the header.
    const AVCodecParameters* par = muxer_->audioStream()->codecpar;
    EXPECT_EQ(par->codec_id, c.codecId);
    EXPECT_EQ(par->format, c.sampleFmt);
    EXPECT_EQ(par->sample_rate, c.audio.sampleRate);
    EXPECT_EQ(av_channel_layout_compare(&par->ch_layout, &ctx->ch_layout), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFormatTest,
    testing::Values(
        // PCM gets the default speakers for its count.
        FormatCase{{"PcmDefaultDepth", "PCMB", 8, 2, 48000, 1536000},
                   AV_CODEC_ID_PCM_S16BE,
                   AV_SAMPLE_FMT_S16,
                   AV_CH_LAYOUT_STEREO},
        FormatCase{{"Pcm16", "PCMB", 16, 2, 48000, 1536000},
                   AV_CODEC_ID_PCM_S16BE,
                   AV_SAMPLE_FMT_S16,
                   0x3},
        FormatCase{
            {"Pcm20", "PCMB", 20, 1, 44100, 0}, AV_CODEC_ID_PCM_S16BE, AV_SAMPLE_FMT_S16, 0x4},
        FormatCase{{"Pcm24", "PCMB", 24, 2, 48000, 2304000},
                   AV_CODEC_ID_PCM_S24LE,
                   AV_SAMPLE_FMT_S32,
                   0x3},
        FormatCase{{"Pcm32", "PCMB", 32, 6, 96000, 0},
                   AV_CODEC_ID_PCM_F32BE,
                   AV_SAMPLE_FMT_FLT,
                   AV_CH_LAYOUT_5POINT1_BACK},
        FormatCase{
            {"Aac1", "AAC ", 16, 1, 48000, 128000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x4},
        FormatCase{
            {"Aac2", "AAC ", 16, 2, 48000, 192000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x3},
        FormatCase{
            {"Aac3", "AAC ", 16, 3, 48000, 256000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x103},
        FormatCase{
            {"Aac4", "WAAC", 16, 4, 44100, 256000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x107},
        FormatCase{
            {"Aac5", "AAC ", 16, 5, 48000, 320000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x607},
        FormatCase{
            {"Aac6", "WAAC", 16, 6, 48000, 384000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x707},
        FormatCase{
            {"Macx2", "MACX", 24, 2, 48000, 128000}, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 0x3}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.audio.name; });

// The layout when slot 0 holds configuration bytes: an AAC stream takes the speakers of the
// AudioSpecificConfig's channel configuration when its count is the host's, and the table
// otherwise; PCM keeps the default speakers of its count whatever the slot holds.
struct ConfiguredLayoutCase {
    AudioCase audio;
    std::vector<uint8_t> slot;
    uint64_t mask;  // 0: a layout of audio.channels channels in unspecified order
};

void PrintTo(const ConfiguredLayoutCase& c, std::ostream* os) {
    *os << c.audio.name;
}

class ConfiguredLayoutTest : public AudioStreamTest,
                             public testing::WithParamInterface<ConfiguredLayoutCase> {};

TEST_P(ConfiguredLayoutTest, LayoutOfTheStream) {
    const ConfiguredLayoutCase& c = GetParam();
    gExtraDataSlots.Store(ExtraDataSlots::kAudio, c.slot.data(),
                          static_cast<int32_t>(c.slot.size()));
    ASSERT_TRUE(Open(c.audio));
    const AVChannelLayout& layout = muxer_->audioStream()->codecpar->ch_layout;
    EXPECT_EQ(layout.nb_channels, c.audio.channels);
    if (c.mask != 0) {
        EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_NATIVE);
        EXPECT_EQ(layout.u.mask, c.mask);
    } else {
        EXPECT_EQ(layout.order, AV_CHANNEL_ORDER_UNSPEC);
    }
    // The encoder opened with the same layout, and the slot's bytes are the extradata.
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(av_channel_layout_compare(&gOpens[0].layout, &layout), 0);
    const AVCodecParameters* par = muxer_->audioStream()->codecpar;
    ASSERT_EQ(par->extradata_size, static_cast<int>(c.slot.size()));
    EXPECT_EQ(std::memcmp(par->extradata, c.slot.data(), c.slot.size()), 0);
}

// AAC LC at 48 kHz: 0x11, then 1 bit of the rate index, the configuration and three zero bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfiguredLayoutTest,
    testing::Values(
        ConfiguredLayoutCase{{"AacMono", "AAC ", 16, 1, 48000, 64000}, {0x11, 0x88}, 0x4},
        ConfiguredLayoutCase{{"AacStereo", "AAC ", 16, 2, 48000, 128000}, {0x11, 0x90}, 0x3},
        ConfiguredLayoutCase{
            {"AacThree", "AAC ", 16, 3, 48000, 192000}, {0x11, 0x98}, AV_CH_LAYOUT_SURROUND},
        ConfiguredLayoutCase{
            {"AacFour", "WAAC", 16, 4, 48000, 256000}, {0x11, 0xA0}, AV_CH_LAYOUT_4POINT0},
        ConfiguredLayoutCase{
            {"AacFive", "AAC ", 16, 5, 48000, 320000}, {0x11, 0xA8}, AV_CH_LAYOUT_5POINT0_BACK},
        ConfiguredLayoutCase{
            {"Aac51", "AAC ", 16, 6, 48000, 384000}, {0x11, 0xB0}, AV_CH_LAYOUT_5POINT1_BACK},
        ConfiguredLayoutCase{
            {"Macx51", "MACX", 16, 6, 48000, 384000}, {0x11, 0xB0}, AV_CH_LAYOUT_5POINT1_BACK},
        // Configuration 7 is eight channels, which the table has no row for.
        ConfiguredLayoutCase{
            {"Aac71", "AAC ", 16, 8, 48000, 512000}, {0x11, 0xB8}, AV_CH_LAYOUT_7POINT1},
        // An object type escaped to 6 more bits (32), then index 3 and configuration 6.
        ConfiguredLayoutCase{{"EscapedObjectType", "AAC ", 16, 6, 48000, 384000},
                             {0xF8, 0x06, 0xC0},
                             AV_CH_LAYOUT_5POINT1_BACK},
        // Index 15: an explicit 24-bit rate (48000) before the configuration.
        ConfiguredLayoutCase{{"ExplicitRate", "AAC ", 16, 6, 48000, 384000},
                             {0x17, 0x80, 0x5D, 0xC0, 0x30},
                             AV_CH_LAYOUT_5POINT1_BACK},
        // What the table says: no configuration (a program config element), a count other
        // than the host's (bytes left from an earlier file), bytes too short to say.
        ConfiguredLayoutCase{
            {"ProgramConfigElement", "AAC ", 16, 6, 48000, 384000}, {0x11, 0x80}, 0x707},
        ConfiguredLayoutCase{
            {"ConfigurationOfAnotherCount", "AAC ", 16, 6, 48000, 384000}, {0x11, 0x90}, 0x707},
        ConfiguredLayoutCase{{"TooShort", "AAC ", 16, 6, 48000, 384000}, {0x11}, 0x707},
        ConfiguredLayoutCase{
            {"CutInsideTheRate", "AAC ", 16, 6, 48000, 384000}, {0x17, 0x80, 0x5D}, 0x707},
        // PCM: the default for the count (FFmpeg's), 5.1 keeping its speakers; none past eight.
        ConfiguredLayoutCase{
            {"Pcm51", "PCMB", 16, 6, 48000, 0}, {0x11, 0x90}, AV_CH_LAYOUT_5POINT1_BACK},
        ConfiguredLayoutCase{{"Pcm3", "PCMB", 24, 3, 48000, 0}, {0x11, 0x98}, AV_CH_LAYOUT_2POINT1},
        ConfiguredLayoutCase{{"Pcm7", "PCMB", 32, 7, 48000, 0}, {0x12}, AV_CH_LAYOUT_6POINT1},
        ConfiguredLayoutCase{{"Pcm8", "PCMB", 16, 8, 48000, 0}, {0x12}, AV_CH_LAYOUT_7POINT1},
        ConfiguredLayoutCase{{"Pcm9", "PCMB", 16, 9, 48000, 0}, {0x12}, 0}),
    [](const testing::TestParamInfo<ConfiguredLayoutCase>& info) { return info.param.audio.name; });

// Seven channels have no row: the encoder gets seven channels in no particular order, which the
// "aac" encoder of this FFmpeg refuses, so the file cannot be created.
TEST_F(AudioStreamTest, SevenAacChannelsHaveNoLayoutAndTheEncoderRefusesThem) {
    EXPECT_FALSE(Open({"Aac7", "AAC ", 16, 7, 48000, 448000}));
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].layout.order, AV_CHANNEL_ORDER_UNSPEC);
    EXPECT_EQ(gOpens[0].layout.nb_channels, 7);
    EXPECT_LT(gOpens[0].result, 0);
    // What was built stays for the muxer's destruction (checked for leaks under ASan).
    EXPECT_NE(muxer_->audioStream(), nullptr);
    EXPECT_NE(muxer_->audioCodecContext(), nullptr);
    EXPECT_NE(muxer_->formatContext(), nullptr);
}

struct RateCase {
    AudioCase audio;
    int64_t atOpen;  // what the encoder is opened with
    int64_t after;   // what the context and the stream carry afterwards
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.audio.name;
}

class AudioBitRateTest : public AudioStreamTest, public testing::WithParamInterface<RateCase> {};

TEST_P(AudioBitRateTest, CapForTheOpenAndTheHostsRateAfterIt) {
    const RateCase& c = GetParam();
    ASSERT_TRUE(Open(c.audio));
    ASSERT_EQ(gOpens.size(), 1u);
    EXPECT_EQ(gOpens[0].codec, "aac");
    EXPECT_EQ(gOpens[0].bitRateAtOpen, c.atOpen);
    EXPECT_EQ(muxer_->audioCodecContext()->bit_rate, c.after);
    EXPECT_EQ(muxer_->audioStream()->codecpar->bit_rate, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioBitRateTest,
    testing::Values(
        // 48 kHz stereo: 288000 per channel, 576000 in all.
        RateCase{{"UnderTheLimit", "AAC ", 16, 2, 48000, 256000}, 256000, 256000},
        RateCase{{"AtTheLimit", "AAC ", 16, 2, 48000, 576000}, 576000, 576000},
        RateCase{{"JustOverTheLimit", "AAC ", 16, 2, 48000, 576001}, 256000, 576001},
        RateCase{{"OverTheLimit", "AAC ", 16, 2, 48000, 600000}, 256000, 600000},
        RateCase{{"WaacOverTheLimit", "WAAC", 16, 2, 48000, 600000}, 256000, 600000},
        // 44.1 kHz mono: limit 264600.
        RateCase{{"MonoOverTheLimit", "AAC ", 16, 1, 44100, 300000}, 128000, 300000},
        RateCase{{"SixChannelsOverTheLimit", "AAC ", 16, 6, 48000, 2000000}, 768000, 2000000},
        // "MACX" is neither capped nor restored: what the encoder clamped the rate to itself
        // (6144 bits per channel and frame) stays.
        RateCase{{"MacxUncapped", "MACX", 16, 2, 48000, 600000}, 600000, 576000}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.audio.name; });

// The configuration bytes in slot 0 replace whatever the encoder produced, for every codec, and
// are followed by zeroed padding.
TEST_F(AudioStreamTest, SlotZeroBytesBecomeTheExtradata) {
    const AudioCase cases[] = {{"Aac", "AAC ", 16, 2, 48000, 128000},
                               {"Pcm16", "PCMB", 16, 2, 48000, 0},
                               {"Pcm24", "PCMB", 24, 2, 48000, 0}};
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t bytes[] = {0x12, 0x10};
        gExtraDataSlots.Store(ExtraDataSlots::kAudio, bytes, 2);
        ASSERT_TRUE(Open(c));
        const AVCodecContext* ctx = muxer_->audioCodecContext();
        ASSERT_EQ(ctx->extradata_size, 2);
        EXPECT_EQ(ctx->extradata[0], 0x12);
        EXPECT_EQ(ctx->extradata[1], 0x10);
        size_t nonZero = 0;
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) nonZero += ctx->extradata[2 + i];
        EXPECT_EQ(nonZero, 0u);
        const AVCodecParameters* par = muxer_->audioStream()->codecpar;
        ASSERT_EQ(par->extradata_size, 2);
        EXPECT_EQ(std::memcmp(par->extradata, bytes, 2), 0);
        muxer_->CloseFile();
        muxer_.reset();
    }
}

TEST_F(AudioStreamTest, EmptySlotZeroKeepsTheEncodersOwnExtradata) {
    ASSERT_TRUE(Open({"Aac", "AAC ", 16, 2, 48000, 128000}));
    const AVCodecContext* ctx = muxer_->audioCodecContext();
    // The "aac" encoder's AudioSpecificConfig: AAC LC (2), 48 kHz (index 3), two channels.
    ASSERT_GE(ctx->extradata_size, 2);
    EXPECT_EQ(ctx->extradata[0], 0x11);
    EXPECT_EQ(ctx->extradata[1], 0x90);
    muxer_->CloseFile();
    muxer_.reset();

    ASSERT_TRUE(Open({"Pcm", "PCMB", 16, 2, 48000, 0}));
    EXPECT_EQ(muxer_->audioCodecContext()->extradata_size, 0);
}

TEST_F(AudioStreamTest, ALargeSlotIsCopiedWhole) {
    std::vector<uint8_t> bytes(kExtraDataSlotBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    gExtraDataSlots.Store(ExtraDataSlots::kAudio, bytes.data(), kExtraDataSlotBytes);
    ASSERT_TRUE(Open({"Pcm", "PCMB", 16, 2, 48000, 0}));
    const AVCodecContext* ctx = muxer_->audioCodecContext();
    ASSERT_EQ(ctx->extradata_size, kExtraDataSlotBytes);
    EXPECT_EQ(std::memcmp(ctx->extradata, bytes.data(), bytes.size()), 0);
}

// Set-up failures leave what they built for the destructor and report no code of their own.
TEST_F(AudioStreamTest, FourccsWithoutAnEncoderFailTheOpen) {
    const AudioCase cases[] = {{"Unknown", "OPUS", 16, 2, 48000, 0},
                               {"MaacHasNoEncoderRow", "MAAC", 16, 2, 48000, 128000},
                               {"LowerCaseAac", "aac ", 16, 2, 48000, 128000}};
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        KTRec_Reset();
        EXPECT_FALSE(Open(c));
        EXPECT_TRUE(gOpens.empty());
        EXPECT_NE(muxer_->audioStream(), nullptr);
        EXPECT_EQ(muxer_->audioCodecContext(), nullptr);
        for (int i = 0; i < KTRec_EventCount(); ++i)
            EXPECT_NE(KTRec_EventKind(i), KTREC_SET_ERROR) << KTRec_EventCode(i);
        muxer_.reset();
    }
}

TEST_F(AudioStreamTest, AudioFollowsTheVideoStreamWhenThereIsNone) {
    ASSERT_TRUE(Open({"Aac", "AAC ", 16, 2, 48000, 128000}, MakeFourcc("CMP4")));
    EXPECT_EQ(muxer_->videoStream(), nullptr);
    EXPECT_EQ(muxer_->formatContext()->nb_streams, 1u);
    EXPECT_EQ(muxer_->audioStream()->index, 0);
    // The MOV/MP4 muxer counts audio in samples.
    EXPECT_EQ(muxer_->audioStream()->time_base.num, 1);
    EXPECT_EQ(muxer_->audioStream()->time_base.den, 48000);
}

}  // namespace
