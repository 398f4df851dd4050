// The video stream of an opened muxer: encoder and codec-context fields by fourcc group and
// codec family, the stream's rates and time base, rotation, the colour tables, the options given
// to the encoder and the MOV muxer, the parameter sets from the slots, and the failures.
// avcodec_open2 is wrapped here so that the context can be seen as the encoder gets it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interface/extra_data_slots.h"
#include "interface/host_services.h"
#include "kt_log_recording.h"
#include "muxer/ffmpeg_muxer.h"
#include "support/host_abi.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace {

// The video context as avcodec_open2 received it, the options it was given, and its answer.
struct OpenCall {
    std::string codec;
    AVCodecID codecId = AV_CODEC_ID_NONE;
    AVPixelFormat pixFmt = AV_PIX_FMT_NONE;
    int profile = 0, level = 0, gopSize = 0, threadCount = 0;
    int hasBFrames = 0, maxBFrames = 0, ticksPerFrame = 0;
    int width = 0, height = 0;
    int64_t bitRate = 0;
    int flags = 0;
    uint32_t codecTag = 0;
    AVRational timeBase{0, 0};
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
    AVRational sampleAspect{0, 0};
    // The three colour defaults are values that no test here expects, so a call that was not
    // recorded cannot pass a colour check by accident.
    AVColorPrimaries primaries = AVCOL_PRI_RESERVED0;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_RESERVED0;
    AVColorSpace matrix = AVCOL_SPC_RGB;
    std::map<std::string, std::string> options;
    int result = 0;
};

// Recording is switched on just around OpenFile in the fixture's Open, so an encoder opened
// elsewhere in the program passes through the wrapper unseen. gOpens is cleared before each such
// open and holds the calls of the latest one.
bool gRecording = false;
std::vector<OpenCall> gOpens;

}  // namespace

// This definition in the test program takes the place of the library's function at dynamic
// linking, so the muxer's call arrives here. It works only while libavcodec is a shared library;
// linked statically, the two definitions would clash or RTLD_NEXT would find nothing.
extern "C" int avcodec_open2(AVCodecContext* avctx, const AVCodec* codec, AVDictionary** options) {
    using Open = int (*)(AVCodecContext*, const AVCodec*, AVDictionary**);
    // RTLD_NEXT skips this program's own definition; a plain lookup would find the wrapper again
    // and recurse. The static keeps the address after the first call.
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "avcodec_open2"));
    // The type is taken from the context, not from the codec. An audio encoder opened on a video
    // context is therefore recorded, which AudioFourccAsVideoFailsAtTheOpen relies on, while an
    // audio context is left out.
    const bool record = gRecording && codec != nullptr && av_codec_is_encoder(codec) &&
                        avctx->codec_type == AVMEDIA_TYPE_VIDEO;
    OpenCall call;
    // The copy has to be made before the real call: an encoder may change the context fields as it
    // opens, and avcodec_open2 takes the options it used out of the dictionary.
    if (record) {
        call.codec = codec->name;
        call.codecId = avctx->codec_id;
        call.pixFmt = avctx->pix_fmt;
        call.profile = avctx->profile;
        call.level = avctx->level;
        call.gopSize = avctx->gop_size;
        call.threadCount = avctx->thread_count;
        call.hasBFrames = avctx->has_b_frames;
        call.maxBFrames = avctx->max_b_frames;
        call.ticksPerFrame = avctx->ticks_per_frame;
        call.width = avctx->width;
        call.height = avctx->height;
        call.bitRate = avctx->bit_rate;
        call.flags = avctx->flags;
        call.codecTag = avctx->codec_tag;
        call.timeBase = avctx->time_base;
        call.fieldOrder = avctx->field_order;
        call.sampleAspect = avctx->sample_aspect_ratio;
        call.primaries = avctx->color_primaries;
        call.transfer = avctx->color_trc;
        call.matrix = avctx->colorspace;
        const AVDictionaryEntry* e = nullptr;
        // An empty key with AV_DICT_IGNORE_SUFFIX matches any entry, and passing the last entry
        // back continues after it, so the loop visits the whole dictionary. An empty dictionary is
        // a null *options, which av_dict_get accepts.
        while (options != nullptr &&
               (e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            call.options[e->key] = e->value;
        }
    }
    const int result = real(avctx, codec, options);
    if (record) {
        call.result = result;
        // Failed opens are stored too, with their negative result, so the tests can tell an
        // encoder that refused from one that was not reached.
        gOpens.push_back(call);
    }
    return result;
}

namespace {

constexpr double kNtsc = 30000.0 / 1001.0;
constexpr double kNtsc60 = 60000.0 / 1001.0;

// The fourcc spelt by the first four characters of text.
Fourcc FourccOf(const char* text) {
    // The first character is the lowest byte: H264 gives 0x34363248. The casts to uint8_t stop a
    // negative char from spreading its sign into the higher bytes. A three-character text such as
    // ap4 takes its terminator as the fourth byte; anything shorter would be read past its end.
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

void SetParam(CodecSettings& codec, size_t offset, int32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(&codec) + offset, &value, sizeof value);
}

bool SameRational(AVRational a, AVRational b) {
    // Compares the two parts, not the quotient, so 2/50 differs from 1/25 and 0/0 equals 0/0.
    // av_cmp_q could not serve, as it has no answer for 0/0.
    return a.num == b.num && a.den == b.den;
}

std::string Text(AVRational r) {
    return std::to_string(r.num) + "/" + std::to_string(r.den);
}

#define EXPECT_RATIONAL(actual, num_, den_) \
    EXPECT_PRED2(SameRational, (actual), (AVRational{(num_), (den_)})) << Text(actual)

// The tests fill this by position, as in {"H264", 29.97, 64, 48, 800000}, so the order of the
// members matters and a new one belongs at the end. The default size of 64x64 is too small for
// DNxHR, whose tests pass 256x128.
struct VideoDesc {
    const char* fourcc = "H264";
    double rate = 25.0;
    int32_t width = 64;
    int32_t height = 64;
    int32_t bitrate = 0;
    int32_t rotation = 0;
    int32_t dnxProfile = 1;
    int32_t proresAlpha = 0;
};

// Owns one muxer at a time and resets the state around it that outlives a test: the parameter-set
// slots, the recorded events and gOpens. Open replaces the muxer and keeps it after a failure, so
// a test can look at what was built. SetUp and TearDown both clear the slots, as bytes left there
// would become the extradata of a later H.264 open.
class VideoStreamTest : public testing::Test {
  protected:
    void SetUp() override {
        KTRec_Reset();
        ClearSlots();
        gOpens.clear();
    }
    void TearDown() override {
        gRecording = false;
        Release();
        ClearSlots();
        gOpens.clear();
    }

    static void ClearSlots() {
        gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, nullptr, 0);
        gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, nullptr, 0);
    }

    // The error handle is the address of a fixture member, so it stays valid after the MediaInfo
    // is gone and ErrorCodes can check that events name it. The profile and alpha values are
    // written whatever the fourcc is.
    std::unique_ptr<MediaInfo> Describe(const VideoDesc& d, uint32_t container) {
        auto info = std::make_unique<MediaInfo>();
        info->fileFourcc = container;
        info->noVideo = 0;
        info->video.fourcc = FourccOf(d.fourcc);
        info->video.framerate = d.rate;
        info->video.width = d.width;
        info->video.height = d.height;
        info->video.bitrate = d.bitrate;
        info->video.rotation = d.rotation;
        SetParam(info->video.codec, codec_params::kDnxProfile, d.dnxProfile);
        SetParam(info->video.codec, codec_params::kProresAlpha, d.proresAlpha);
        info->errorHandle = &errorRecord_;
        return info;
    }

    static uint32_t DefaultContainer(const VideoDesc& d) {
        const std::string f = d.fourcc;
        // rfind with position 0 tests for a prefix, so the six ProRes fourccs, and the unknown
        // ap4, go to MOV together with AVHD; the rest go to MP4.
        const bool apple = f.rfind("ap", 0) == 0 || f == "AVHD";
        return apple ? MakeFourcc("AMOV") : MakeFourcc("CMP4");
    }

    bool Open(const MediaInfo& info) {
        // The earlier muxer goes first, while recording is off. gOpens is emptied after that and
        // recording covers OpenFile alone, so OnlyOpen sees the calls of this open and no other.
        // On failure opened_ is false and muxer_ stays set.
        Release();
        const bool mp4 = info.fileFourcc == MakeFourcc("CMP4");
        const std::string path = vtest::TempPath(mp4 ? "video.mp4" : "video.mov");
        muxer_ = std::make_unique<CFFMpegMuxer>();
        gOpens.clear();
        gRecording = true;
        opened_ = muxer_->OpenFile(vtest::U16(path).c_str(), &info, 1, 0);
        gRecording = false;
        return opened_;
    }

    bool Open(const VideoDesc& d) { return Open(*Describe(d, DefaultContainer(d))); }
    bool Open(const VideoDesc& d, uint32_t container) { return Open(*Describe(d, container)); }

    void Release() {
        // CloseFile is called only after an open that succeeded; after a failed one the destructor
        // alone has to free the half-built stream and codec context.
        if (muxer_ && opened_) muxer_->CloseFile();
        muxer_.reset();
        opened_ = false;
    }

    const OpenCall& OnlyOpen() {
        EXPECT_EQ(gOpens.size(), 1u);
        // EXPECT does not stop the test, so an empty default is returned when nothing was
        // recorded. Otherwise the reference points into gOpens and is good until the next Open
        // clears it.
        static const OpenCall kNone;
        return gOpens.empty() ? kNone : gOpens.front();
    }

    // An option of the MOV/MP4 muxer as the header write left it.
    int64_t MuxerOption(const char* name) {
        int64_t value = -1;
        EXPECT_GE(av_opt_get_int(muxer_->formatContext()->priv_data, name, 0, &value), 0) << name;
        return value;
    }

    std::vector<uint32_t> ErrorCodes() {
        std::vector<uint32_t> codes;
        for (int i = 0; i < KTRec_EventCount(); ++i) {
            if (KTRec_EventKind(i) != KTREC_SET_ERROR) continue;
            EXPECT_EQ(KTRec_EventHandle(i), &errorRecord_);
            codes.push_back(KTRec_EventCode(i));
        }
        return codes;
    }

    std::unique_ptr<CFFMpegMuxer> muxer_;
    bool opened_ = false;
    int errorRecord_ = 0;
};

TEST_F(VideoStreamTest, H264At2997InMp4) {
    ASSERT_TRUE(Open(VideoDesc{"H264", 29.97, 64, 48, 800000}, MakeFourcc("CMP4")));
    const OpenCall& call = OnlyOpen();
    EXPECT_EQ(call.codecId, AV_CODEC_ID_H264);
    EXPECT_RATIONAL(call.timeBase, 1001, 30000);
    EXPECT_EQ(call.hasBFrames, 1);
    EXPECT_EQ(call.maxBFrames, 2);
    EXPECT_EQ(call.ticksPerFrame, 2);
    EXPECT_EQ(call.gopSize, 12);
    EXPECT_EQ(call.profile, FF_PROFILE_H264_BASELINE);
    EXPECT_EQ(call.level, 41);
    EXPECT_EQ(call.threadCount, 1);
    EXPECT_EQ(call.pixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(call.width, 64);
    EXPECT_EQ(call.height, 48);
    EXPECT_EQ(call.bitRate, 800000);
    // MP4 keeps the parameter sets in its header and not in the samples, so the encoder must be
    // told to put them in extradata.
    EXPECT_NE(call.flags & AV_CODEC_FLAG_GLOBAL_HEADER, 0);
    EXPECT_TRUE(call.options.empty());

    const AVStream* stream = muxer_->videoStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->index, 0);
    EXPECT_RATIONAL(stream->r_frame_rate, 30000, 1001);
    EXPECT_RATIONAL(stream->avg_frame_rate, 30000, 1001);
    const AVDictionaryEntry* rotate = av_dict_get(stream->metadata, "rotate", nullptr, 0);
    ASSERT_NE(rotate, nullptr);
    EXPECT_STREQ(rotate->value, "0");
    EXPECT_EQ(stream->codecpar->codec_id, AV_CODEC_ID_H264);
    // Nothing about the colour, so no colr atom is asked for.
    EXPECT_EQ(MuxerOption("movflags") & kMovflagWriteColr, 0);
}

// Each of the twelve H.264 fourccs falls in one of three groups: the normal one, the host-clock
// group (C264) and the host-clock group with a rate of 300 (VTHW, VTYV).
TEST_F(VideoStreamTest, H264FourccGroups) {
    const char* const normal[] = {"H264", "N264", "W264", "E264", "A264",
                                  "AAVC", "I264", "VT64", "VS64"};
    const char* const hostClock[] = {"C264", "VTHW", "VTYV"};
    for (const char* fourcc : normal) {
        SCOPED_TRACE(fourcc);
        ASSERT_TRUE(Open(VideoDesc{fourcc, 25.0}));
        const OpenCall& call = OnlyOpen();
        EXPECT_EQ(call.codecId, AV_CODEC_ID_H264);
        EXPECT_RATIONAL(call.timeBase, 1, 25);
        EXPECT_EQ(call.hasBFrames, 1);
        EXPECT_EQ(call.ticksPerFrame, 2);
        EXPECT_RATIONAL(muxer_->videoStream()->r_frame_rate, 25, 1);
        EXPECT_RATIONAL(muxer_->videoStream()->avg_frame_rate, 25, 1);
        // The muxer starts from the hint 1/25 and doubles the 25 until it reaches 10000: 25 * 512
        // = 12800, while 25 * 256 = 6400 is still too small.
        EXPECT_RATIONAL(muxer_->videoStream()->time_base, 1, 12800);
    }
    for (const char* fourcc : hostClock) {
        SCOPED_TRACE(fourcc);
        ASSERT_TRUE(Open(VideoDesc{fourcc, 25.0}));
        const OpenCall& call = OnlyOpen();
        EXPECT_EQ(call.codecId, AV_CODEC_ID_H264);
        // The rate of 25 leaves no trace in this group: the time base counts 100-ns ticks and
        // avg_frame_rate stays unset at 0/0. r_frame_rate is unset for C264 and 300 for the other
        // two, not the 25 asked for.
        EXPECT_RATIONAL(call.timeBase, 1, 10000000);
        EXPECT_EQ(call.maxBFrames, 2);
        EXPECT_RATIONAL(muxer_->videoStream()->time_base, 1, 10000000);
        const bool rate300 = std::string(fourcc) != "C264";
        if (rate300) {
            EXPECT_RATIONAL(muxer_->videoStream()->r_frame_rate, 300, 1);
        } else {
            EXPECT_RATIONAL(muxer_->videoStream()->r_frame_rate, 0, 0);
        }
        EXPECT_RATIONAL(muxer_->videoStream()->avg_frame_rate, 0, 0);
    }
}

// The stream's time base once the header is written, per group: the codec time base given as a
// hint lets the MOV/MP4 muxer count in the rate's own units (scaled up to at least 10000 when it
// takes the hint), ProRes takes its "video_track_timescale", the host-clock group 100-ns ticks.
TEST_F(VideoStreamTest, StreamTimeBaseAfterTheHeaderPerGroup) {
    // 30000 and 60000 are above 10000 already and stay as they are, while 25 grows to 12800.
    // ProRes at 25 keeps 1/25, because a track timescale given as an option is used without the
    // doubling.
    struct Case {
        const char* group;
        const char* fourcc;
        double rate;
        AVRational want;
    } cases[] = {
        {"H.264", "VT64", 25.0, {1, 12800}},
        {"H.264", "VT64", kNtsc, {1, 30000}},
        {"H.264", "VT64", kNtsc60, {1, 60000}},
        {"H.264", "H264", 29.97, {1, 30000}},
        {"host clock", "C264", 25.0, {1, 10000000}},
        {"host clock", "C264", kNtsc, {1, 10000000}},
        {"host clock", "C264", kNtsc60, {1, 10000000}},
        {"300 rate", "VTHW", 25.0, {1, 10000000}},
        {"300 rate", "VTYV", kNtsc, {1, 10000000}},
        {"300 rate", "VTHW", kNtsc60, {1, 10000000}},
        {"ProRes", "apcn", 25.0, {1, 25}},
        {"ProRes", "apch", kNtsc, {1, 30000}},
        {"ProRes", "apco", kNtsc60, {1, 60000}},
        {"DNxHR", "AVHD", 25.0, {1, 12800}},
        {"DNxHR", "AVHD", kNtsc, {1, 30000}},
        {"DNxHR", "AVHD", kNtsc60, {1, 60000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << " " << c.fourcc << " at " << c.rate);
        ASSERT_TRUE(Open(VideoDesc{c.fourcc, c.rate, 256, 128}));
        EXPECT_RATIONAL(muxer_->videoStream()->time_base, c.want.num, c.want.den);
    }
}

struct ProresCase {
    const char* fourcc;
    int32_t alpha;
    const char* encoder;
    int profile;
    AVPixelFormat pixFmt;
    const char* option;  // "" when none
};

TEST_F(VideoStreamTest, ProresByFourcc) {
    const ProresCase cases[] = {
        {"apco", 0, nullptr, FF_PROFILE_PRORES_PROXY, AV_PIX_FMT_YUV422P10LE, ""},
        {"apcs", 0, nullptr, FF_PROFILE_PRORES_LT, AV_PIX_FMT_YUV422P10LE, ""},
        {"apcn", 0, nullptr, FF_PROFILE_PRORES_STANDARD, AV_PIX_FMT_YUV422P10LE, ""},
        // Alpha means nothing below 4444.
        {"apch", 1, nullptr, FF_PROFILE_PRORES_HQ, AV_PIX_FMT_YUV422P10LE, ""},
        {"ap4h", 0, "prores_ks", FF_PROFILE_PRORES_4444, AV_PIX_FMT_YUV444P10LE, "4444"},
        {"ap4h", 1, "prores_ks", FF_PROFILE_PRORES_4444, AV_PIX_FMT_YUVA444P10LE, "4444"},
        {"ap4x", 0, "prores_ks", FF_PROFILE_PRORES_XQ, AV_PIX_FMT_YUV444P10LE, "4444xq"},
        {"ap4x", 7, "prores_ks", FF_PROFILE_PRORES_XQ, AV_PIX_FMT_YUVA444P10LE, "4444xq"},
    };
    // Which encoder FFmpeg returns for the bare codec id depends on how it was built, so its name
    // is asked for here instead of being written into the table. A null encoder in a row stands
    // for this one.
    const AVCodec* plain = avcodec_find_encoder(AV_CODEC_ID_PRORES);
    ASSERT_NE(plain, nullptr);
    for (const ProresCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fourcc << " alpha " << c.alpha);
        VideoDesc d{c.fourcc, 25.0, 64, 48};
        // Alpha is a flag: 1 and 7 both choose a pixel format with an alpha plane, for ap4h and
        // ap4x, and 1 changes nothing for apch.
        d.proresAlpha = c.alpha;
        ASSERT_TRUE(Open(d));
        const OpenCall& call = OnlyOpen();
        EXPECT_EQ(call.codec, c.encoder != nullptr ? c.encoder : plain->name);
        EXPECT_EQ(call.codecId, AV_CODEC_ID_PRORES);
        EXPECT_EQ(call.profile, c.profile);
        EXPECT_EQ(call.codecTag, FourccOf(c.fourcc));
        EXPECT_EQ(call.pixFmt, c.pixFmt);
        EXPECT_EQ(call.gopSize, 0);
        EXPECT_EQ(call.fieldOrder, AV_FIELD_PROGRESSIVE);
        EXPECT_RATIONAL(call.sampleAspect, 1, 1);
        EXPECT_EQ(call.level, 41);  // the common default stays
        if (*c.option != 0) {
            ASSERT_EQ(call.options.size(), 1u);
            EXPECT_EQ(call.options.at("profile"), c.option);
        } else {
            EXPECT_TRUE(call.options.empty());
        }
        // The tag has to reach codecpar, as the MOV muxer names the sample entry from it, and a
        // ProRes profile is known in the file by its fourcc.
        EXPECT_EQ(muxer_->videoStream()->codecpar->codec_tag, call.codecTag);
        EXPECT_EQ(MuxerOption("movflags"), kMovflagWriteColr);
        EXPECT_EQ(MuxerOption("video_track_timescale"), 25);
    }
}

// The denominator is the one after reduction. At 23.98 the codec rule gives 3753/90000 = 417/10000
// and so 10000; at 12.5 it gives 7200/90000 = 2/25, so one frame lasts 2 units of 1/25 s.
TEST_F(VideoStreamTest, ProresTimescaleIsTheTimeBaseDenominator) {
    const struct {
        double rate;
        int64_t timescale;
    } cases[] = {{25.0, 25}, {29.97, 30000}, {kNtsc60, 60000},
                 {24.0, 24}, {23.98, 10000}, {12.5, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(Open(VideoDesc{"apcn", c.rate}));
        EXPECT_EQ(MuxerOption("video_track_timescale"), c.timescale);
    }
}

struct DnxCase {
    int32_t profile;
    AVPixelFormat pixFmt;
    const char* option;  // nullptr: none
    int32_t width, height, bitrate;
};

// Profile 0 is DNxHD proper, which exists for fixed pairs of frame size and bitrate, so its row
// asks for 1920x1080 at 36 Mbit/s. The DNxHR profiles 1 to 5 scale with the picture and take
// 256x128 with no bitrate. The profile reaches the encoder as the text of its number.
TEST_F(VideoStreamTest, DnxhdByProfile) {
    const DnxCase cases[] = {
        {0, AV_PIX_FMT_YUV422P, "0", 1920, 1080, 36000000},
        {1, AV_PIX_FMT_YUV422P, "1", 256, 128, 0},
        {2, AV_PIX_FMT_YUV422P, "2", 256, 128, 0},
        {3, AV_PIX_FMT_YUV422P, "3", 256, 128, 0},
        {4, AV_PIX_FMT_YUV422P10LE, "4", 256, 128, 0},
        {5, AV_PIX_FMT_YUV444P10LE, "5", 256, 128, 0},
    };
    for (const DnxCase& c : cases) {
        SCOPED_TRACE(c.profile);
        VideoDesc d{"AVHD", 25.0, c.width, c.height, c.bitrate};
        d.dnxProfile = c.profile;
        ASSERT_TRUE(Open(d));
        const OpenCall& call = OnlyOpen();
        EXPECT_EQ(call.codecId, AV_CODEC_ID_DNXHD);
        EXPECT_EQ(call.pixFmt, c.pixFmt);
        ASSERT_EQ(call.options.size(), 1u);
        EXPECT_EQ(call.options.at("profile"), c.option);
        EXPECT_EQ(call.gopSize, 12);
        EXPECT_EQ(MuxerOption("movflags"), kMovflagWriteColr);
        // Only ProRes names a track timescale.
        EXPECT_EQ(MuxerOption("video_track_timescale"), 0);
    }
}

// A profile outside 0 to 5 sets neither pixel format nor option; the encoder then refuses the
// 4:2:0 default and the open fails, leaving its objects for the destructor.
TEST_F(VideoStreamTest, DnxhdProfileWithoutARowIsLeftToTheEncoder) {
    // -1 and 6 lie just outside the two ends of the table; 9 is further away. The negative result
    // shows that the encoder was reached and refused, in contrast to an unknown fourcc, which is
    // stopped before the open. No error code is set for a refusal.
    for (int32_t profile : {9, -1, 6}) {
        SCOPED_TRACE(profile);
        VideoDesc d{"AVHD", 25.0, 256, 128};
        d.dnxProfile = profile;
        EXPECT_FALSE(Open(d));
        const OpenCall& call = OnlyOpen();
        EXPECT_EQ(call.pixFmt, AV_PIX_FMT_YUV420P);
        EXPECT_TRUE(call.options.empty());
        EXPECT_LT(call.result, 0);
        EXPECT_NE(muxer_->videoStream(), nullptr);
        EXPECT_NE(muxer_->videoCodecContext(), nullptr);
        EXPECT_TRUE(ErrorCodes().empty());
    }
}

struct ColourCase {
    int32_t primaries, transfer, matrix;
    AVColorPrimaries proresPrimaries;
    AVColorTransferCharacteristic proresTransfer;
    AVColorSpace proresMatrix;
    AVColorPrimaries dnxPrimaries;
    AVColorTransferCharacteristic dnxTransfer;
    AVColorSpace dnxMatrix;
};

// Both families start from BT.709 and carry over the codes of their own columns.
TEST_F(VideoStreamTest, ColourTablesOfBothFamilies) {
    // In the row 12, 17, 12 the ProRes column has no entry for the codes and keeps BT.709, while
    // DNxHD maps them to SMPTE 432, SMPTE 428 and the chroma-derived matrix. In the row 2, 2, 2
    // primaries and transfer become unspecified in both families, but the matrix stays BT.709.
    const ColourCase cases[] = {
        {9, 16, 9, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, AVCOL_PRI_BT2020,
         AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL},
        {12, 17, 12, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_PRI_SMPTE432,
         AVCOL_TRC_SMPTE428, AVCOL_SPC_CHROMA_DERIVED_NCL},
        {1, 13, 1, AVCOL_PRI_BT709, AVCOL_TRC_IEC61966_2_4, AVCOL_SPC_BT709, AVCOL_PRI_BT709,
         AVCOL_TRC_IEC61966_2_4, AVCOL_SPC_BT709},
        {5, 8, 5, AVCOL_PRI_BT470BG, AVCOL_TRC_LINEAR, AVCOL_SPC_BT470BG, AVCOL_PRI_BT470BG,
         AVCOL_TRC_LINEAR, AVCOL_SPC_BT470BG},
        {6, 14, 10, AVCOL_PRI_SMPTE170M, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_CL,
         AVCOL_PRI_SMPTE170M, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_CL},
        {2, 2, 2, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_BT709,
         AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_BT709},
        {22, 18, 14, AVCOL_PRI_BT709, AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_BT709, AVCOL_PRI_EBU3213,
         AVCOL_TRC_ARIB_STD_B67, AVCOL_SPC_ICTCP},
        {10, 15, 11, AVCOL_PRI_BT709, AVCOL_TRC_BT2020_12, AVCOL_SPC_BT709, AVCOL_PRI_SMPTE428,
         AVCOL_TRC_BT2020_12, AVCOL_SPC_SMPTE2085},
        {11, 1, 13, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_PRI_SMPTE431,
         AVCOL_TRC_BT709, AVCOL_SPC_CHROMA_DERIVED_CL},
        // Codes without a row in either column.
        {0, 0, 0, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_PRI_BT709,
         AVCOL_TRC_BT709, AVCOL_SPC_BT709},
        {13, 11, 6, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_PRI_BT709,
         AVCOL_TRC_BT709, AVCOL_SPC_BT709},
        {-1, 19, 15, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_PRI_BT709,
         AVCOL_TRC_BT709, AVCOL_SPC_BT709},
    };
    for (const ColourCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "codes " << c.primaries << "," << c.transfer << "," << c.matrix);
        {
            SCOPED_TRACE("ProRes");
            auto info = Describe(VideoDesc{"apch"}, MakeFourcc("AMOV"));
            SetParam(info->video.codec, codec_params::kProresPrimaries, c.primaries);
            SetParam(info->video.codec, codec_params::kProresTransfer, c.transfer);
            SetParam(info->video.codec, codec_params::kProresMatrix, c.matrix);
            ASSERT_TRUE(Open(*info));
            const OpenCall& call = OnlyOpen();
            EXPECT_EQ(call.primaries, c.proresPrimaries);
            EXPECT_EQ(call.transfer, c.proresTransfer);
            EXPECT_EQ(call.matrix, c.proresMatrix);
            EXPECT_EQ(muxer_->videoStream()->codecpar->color_primaries, c.proresPrimaries);
        }
        {
            SCOPED_TRACE("DNxHD");
            auto info = Describe(VideoDesc{"AVHD", 25.0, 256, 128}, MakeFourcc("AMOV"));
            SetParam(info->video.codec, codec_params::kDnxPrimaries, c.primaries);
            SetParam(info->video.codec, codec_params::kDnxTransfer, c.transfer);
            SetParam(info->video.codec, codec_params::kDnxMatrix, c.matrix);
            ASSERT_TRUE(Open(*info));
            const OpenCall& call = OnlyOpen();
            EXPECT_EQ(call.primaries, c.dnxPrimaries);
            EXPECT_EQ(call.transfer, c.dnxTransfer);
            EXPECT_EQ(call.matrix, c.dnxMatrix);
            EXPECT_EQ(muxer_->videoStream()->codecpar->color_trc, c.dnxTransfer);
        }
    }
}

// The two families read their codes from their own places in the codec settings (ProRes
// primaries, transfer, matrix at 32, 36, 40; DNxHD at 28, 32, 36), so one code lands in
// different fields, or in none.
TEST_F(VideoStreamTest, EachFamilyReadsItsOwnFields) {
    // The offsets are written as plain numbers rather than codec_params names, so a change to
    // those constants shows up here. Offset 32 is the clearest case: it holds the ProRes primaries
    // but the DNxHD transfer. Offset 28 for apcn and 40 for AVHD are none of the family's own
    // colour fields, and a 9 there leaves BT.709.
    const struct {
        const char* fourcc;
        size_t offset;
        int32_t code;
        AVColorPrimaries primaries;
        AVColorTransferCharacteristic transfer;
        AVColorSpace matrix;
    } cases[] = {
        {"apcn", 28, 9, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709},
        {"apcn", 32, 9, AVCOL_PRI_BT2020, AVCOL_TRC_BT709, AVCOL_SPC_BT709},
        {"apcn", 36, 16, AVCOL_PRI_BT709, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT709},
        {"apcn", 40, 9, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT2020_NCL},
        {"AVHD", 28, 9, AVCOL_PRI_BT2020, AVCOL_TRC_BT709, AVCOL_SPC_BT709},
        {"AVHD", 32, 16, AVCOL_PRI_BT709, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT709},
        {"AVHD", 36, 9, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT2020_NCL},
        {"AVHD", 40, 9, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fourcc << " offset " << c.offset);
        auto info = Describe(VideoDesc{c.fourcc, 25.0, 256, 128}, MakeFourcc("AMOV"));
        SetParam(info->video.codec, c.offset, c.code);
        ASSERT_TRUE(Open(*info));
        const OpenCall& call = OnlyOpen();
        EXPECT_EQ(call.primaries, c.primaries);
        EXPECT_EQ(call.transfer, c.transfer);
        EXPECT_EQ(call.matrix, c.matrix);
    }
}

// Exactly 90, 180 and 270 count as rotations. The other values, including 360 and -270, get the
// entry 0 and no matrix; they are not reduced modulo 360. av_display_rotation_get answers in
// counterclockwise degrees between -180 and 180, so 90 clockwise reads back as -90 and 270 as 90.
TEST_F(VideoStreamTest, RotationEntryAndDisplayMatrix) {
    const struct {
        int32_t rotation;
        const char* entry;
        bool matrix;
        double readBack;  // av_display_rotation_get
    } cases[] = {
        {0, "0", false, 0},     {90, "90", true, -90}, {180, "180", true, -180},
        {270, "270", true, 90}, {45, "0", false, 0},   {-90, "0", false, 0},
        {360, "0", false, 0},   {-270, "0", false, 0},
    };
    for (uint32_t container : {MakeFourcc("CMP4"), MakeFourcc("AMOV")}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << vtest::FourccName(container) << " " << c.rotation);
            VideoDesc d{"VT64"};
            d.rotation = c.rotation;
            ASSERT_TRUE(Open(d, container));
            const AVStream* stream = muxer_->videoStream();
            const AVDictionaryEntry* rotate = av_dict_get(stream->metadata, "rotate", nullptr, 0);
            ASSERT_NE(rotate, nullptr);
            EXPECT_STREQ(rotate->value, c.entry);
            size_t size = 0;
            const uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
            EXPECT_EQ(side != nullptr, c.matrix);
            if (side != nullptr) {
                ASSERT_EQ(size, 9 * sizeof(int32_t));
                int32_t m[9];
                std::memcpy(m, side, sizeof m);
                EXPECT_EQ(av_display_rotation_get(m), c.readBack);
            }
        }
    }
}

TEST_F(VideoStreamTest, ParameterSetsFromTheSlots) {
    const uint8_t first[] = {0xAA, 0xBB, 0xCC};
    const uint8_t second[] = {0xDD, 0xEE};
    gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, first, 3);
    gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, second, 2);
    ASSERT_TRUE(Open(VideoDesc{"VT64"}));
    // Each slot is put behind a four-byte start code, the first slot first: 4 + 3 + 4 + 2 = 13
    // bytes. The bytes are no real parameter sets, so the open must take them over without needing
    // them to parse.
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0, 0, 0, 1, 0xDD, 0xEE};
    const AVCodecContext* ctx = muxer_->videoCodecContext();
    ASSERT_EQ(ctx->extradata_size, 13);
    EXPECT_EQ(std::vector<uint8_t>(ctx->extradata, ctx->extradata + 13), want);
    int padding = 0;
    // FFmpeg's readers may run past the end of extradata, so that many zero bytes have to follow
    // it. They are not counted in extradata_size; OR-ing them together shows a stray bit in any of
    // them.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) padding |= ctx->extradata[13 + i];
    EXPECT_EQ(padding, 0);
    const AVCodecParameters* par = muxer_->videoStream()->codecpar;
    ASSERT_EQ(par->extradata_size, 13);
    EXPECT_EQ(std::vector<uint8_t>(par->extradata, par->extradata + 13), want);
}

TEST_F(VideoStreamTest, FullSlotsMakeTheLongestExtradata) {
    std::vector<uint8_t> first(kExtraDataSlotBytes, 0x11), second(kExtraDataSlotBytes, 0x22);
    gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, first.data(), kExtraDataSlotBytes);
    gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, second.data(), kExtraDataSlotBytes);
    ASSERT_TRUE(Open(VideoDesc{"H264"}));
    const AVCodecContext* ctx = muxer_->videoCodecContext();
    // Two full slots and two start codes. The three probes are the first byte of the first slot,
    // the final 1 of the second start code and the very last byte, so a truncation or a shift by
    // one would show.
    ASSERT_EQ(ctx->extradata_size, 2 * kExtraDataSlotBytes + 8);
    EXPECT_EQ(ctx->extradata[4], 0x11);
    EXPECT_EQ(ctx->extradata[4 + kExtraDataSlotBytes + 3], 1);
    EXPECT_EQ(ctx->extradata[2 * kExtraDataSlotBytes + 7], 0x22);
}

// Either slot empty: the encoder's own parameter sets stay. Nor do the slots touch other codecs.
TEST_F(VideoStreamTest, EncoderExtradataStaysWithoutBothSlots) {
    const uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
    // Three rounds: only the first slot filled, only the second, and neither (-1). One set alone
    // must not be used, even in part.
    for (int filled : {static_cast<int>(ExtraDataSlots::kVideoFirst),
                       static_cast<int>(ExtraDataSlots::kVideoSecond), -1}) {
        SCOPED_TRACE(filled);
        ClearSlots();
        if (filled >= 0) gExtraDataSlots.Store(filled, bytes, 3);
        ASSERT_TRUE(Open(VideoDesc{"H264"}));
        const AVCodecContext* ctx = muxer_->videoCodecContext();
        // libx264's global header: start code, then the SPS.
        ASSERT_GT(ctx->extradata_size, 5);
        EXPECT_EQ(std::vector<uint8_t>(ctx->extradata, ctx->extradata + 4),
                  (std::vector<uint8_t>{0, 0, 0, 1}));
        // The low five bits of the unit's first byte are its type, and 7 is an SPS. The stored
        // 0xAA would give 10, so the slot's bytes cannot pass for it.
        EXPECT_EQ(ctx->extradata[4] & 0x1F, 7);
    }
    gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, bytes, 3);
    gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, bytes, 3);
    ASSERT_TRUE(Open(VideoDesc{"apcn"}));
    EXPECT_EQ(muxer_->videoCodecContext()->extradata_size, 0);
}

TEST_F(VideoStreamTest, UnknownFourccReportsNoEncoder) {
    // The lookup is exact: h264 in lower case is unknown although H264 is not, and ap4 is compared
    // with a zero as its fourth byte.
    for (const char* fourcc : {"XVID", "h264", "ap4", "MAAC"}) {
        SCOPED_TRACE(fourcc);
        KTRec_Reset();
        EXPECT_FALSE(Open(VideoDesc{fourcc}));
        EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{ERR_VIDEO_ENCODER_NOT_FOUND});
        EXPECT_TRUE(gOpens.empty());
        // The stream is made before the encoder is looked up and the codec context after it, so a
        // failed lookup leaves the one without the other.
        EXPECT_NE(muxer_->videoStream(), nullptr);
        EXPECT_EQ(muxer_->videoCodecContext(), nullptr);
    }
}

// The encoder table does not say video or audio to the lookup: an audio fourcc finds its audio
// encoder, which refuses to open as a video codec. That is no missing encoder, so no code.
TEST_F(VideoStreamTest, AudioFourccAsVideoFailsAtTheOpen) {
    for (const char* fourcc : {"PCMB", "AAC "}) {
        SCOPED_TRACE(fourcc);
        KTRec_Reset();
        EXPECT_FALSE(Open(VideoDesc{fourcc}));
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_LT(gOpens[0].result, 0);
        EXPECT_TRUE(ErrorCodes().empty());
    }
}

// A rate without a time base gives no video stream; the open fails before the encoder is opened,
// without a code of its own, and leaves nothing behind (checked for leaks under ASan).
TEST_F(VideoStreamTest, FrameRatesWithoutATimeBaseFailTheOpen) {
    // A time base is needed from the codec rule and from the counter rule, and either one failing
    // is enough. At 0.0005 the codec rule gives 180000000/90000, but rate * 1000 truncates to 0;
    // at 1e6 rate * 1000 fits 32 bits, but 90000 / rate is 0.09 and rounds to 0.
    const double rates[] = {0.0,
                            -25.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            1e-9,
                            1e12,
                            0.0005,  // only the counter rule has no time base (0.5 frames/ms)
                            1e6,     // only the codec rule has none (90000 / rate rounds to 0)
                            std::numeric_limits<double>::denorm_min()};
    for (const char* fourcc : {"H264", "VT64", "apcn", "AVHD"}) {
        for (double rate : rates) {
            SCOPED_TRACE(testing::Message() << fourcc << " at " << rate);
            KTRec_Reset();
            EXPECT_FALSE(Open(VideoDesc{fourcc, rate, 256, 128}));
            EXPECT_TRUE(gOpens.empty());
            EXPECT_TRUE(ErrorCodes().empty());
        }
    }
    // The host-clock fourccs count host ticks whatever the rate, so none of these stops them.
    for (const char* fourcc : {"C264", "VTHW", "VTYV"}) {
        for (double rate : rates) {
            SCOPED_TRACE(testing::Message() << fourcc << " at " << rate);
            KTRec_Reset();
            ASSERT_TRUE(Open(VideoDesc{fourcc, rate, 256, 128}));
            EXPECT_RATIONAL(muxer_->videoStream()->time_base, 1, 10000000);
            EXPECT_RATIONAL(muxer_->videoCodecContext()->time_base, 1, 10000000);
            EXPECT_TRUE(ErrorCodes().empty());
        }
    }
    // Without video the rate plays no part.
    auto info = Describe(VideoDesc{"H264", 0.0}, MakeFourcc("CMP4"));
    info->noVideo = 1;
    info->noAudio = 0;
    info->audio.fourcc = MakeFourcc("AAC ");
    info->audio.samplerate = 48000;
    info->audio.channels = 2;
    info->audio.bitrate = 128000;
    EXPECT_TRUE(Open(*info));
    EXPECT_EQ(muxer_->videoStream(), nullptr);
}

// Rates at the edge of the range still have a time base and open.
TEST_F(VideoStreamTest, ExtremeButValidRatesOpen) {
    // At 100000 frames a second 90000 / rate is 0.9 and rounds up to 1. At 0.001 it is 90000000,
    // which over 90000 reduces to 1000/1, and rate * 1000 is 1, the smallest the counter rule can
    // use. At 1.005 89552/90000 reduces to 5597/5625.
    const struct {
        double rate;
        AVRational codec;
    } cases[] = {{100000.0, {1, 90000}}, {0.001, {1000, 1}}, {1.005, {5597, 5625}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_TRUE(Open(VideoDesc{"apcn", c.rate}));
        EXPECT_RATIONAL(OnlyOpen().timeBase, c.codec.num, c.codec.den);
    }
}

// An encoder that refuses the parameters fails the open quietly; what was built stays for the
// destructor.
TEST_F(VideoStreamTest, EncoderRefusalFailsQuietly) {
    // The size is judged by the encoder's open: 0x0 and a width of -16 both reach avcodec_open2
    // and come back with a negative result.
    for (const VideoDesc& d : {VideoDesc{"H264", 25.0, 0, 0}, VideoDesc{"apcn", 25.0, -16, 16}}) {
        SCOPED_TRACE(d.fourcc);
        KTRec_Reset();
        EXPECT_FALSE(Open(d));
        ASSERT_EQ(gOpens.size(), 1u);
        EXPECT_LT(gOpens[0].result, 0);
        EXPECT_TRUE(ErrorCodes().empty());
        EXPECT_NE(muxer_->videoCodecContext(), nullptr);
    }
}

}  // namespace
