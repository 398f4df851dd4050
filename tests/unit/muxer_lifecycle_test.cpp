// The muxer object itself: what OpenFile leaves in it, CloseFile on every state, and the copies
// it owns.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "interface/host_services.h"
#include "kt_log_recording.h"
#include "muxer/ffmpeg_muxer.h"
#include "support/host_abi.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// Describes an audio-only source: clearing noAudio switches the audio track on, while the video
// side keeps its MediaInfo defaults. A test that wants a picture track has to clear noVideo and
// fill in the video fields itself.
std::unique_ptr<MediaInfo> PcmInfo(Fourcc container) {
    auto info = std::make_unique<MediaInfo>();
    info->fileFourcc = container;
    info->noAudio = 0;
    info->audio.fourcc = MakeFourcc("PCMB");
    info->audio.samplerate = 48000;
    info->audio.channels = 2;
    info->audio.bitsPerSample = 16;
    return info;
}

// Matches the whole text with strcmp, so a line with anything added does not count. The tally
// covers the events recorded since the last KTRec_Reset.
int CountLogLines(const char* text) {
    int n = 0;
    for (int i = 0; i < KTRec_EventCount(); ++i) n += std::strcmp(KTRec_EventText(i), text) == 0;
    return n;
}

TEST(MuxerLifecycle, CloseOnANeverOpenedMuxerOnlyLogs) {
    KTRec_Reset();
    CFFMpegMuxer muxer;
    muxer.CloseFile();
    muxer.CloseFile();
    // Two events in total, both of them the closing line below, means that neither close recorded
    // an error or anything else.
    EXPECT_EQ(KTRec_EventCount(), 2);
    EXPECT_EQ(CountLogLines("Pellin.dll: media file closed."), 2);
    EXPECT_EQ(muxer.formatContext(), nullptr);
}

TEST(MuxerLifecycle, OpenRecordsModeBitRateAndCopies) {
    auto info = PcmInfo(MakeFourcc("AMOV"));
    info->video.bitrate = 8000000;  // no video stream, but its bit rate still counts
    info->audio.bitrate = 128000;
    info->video.framerate = 25.0;
    uint8_t codecBytes[5] = {1, 2, 3, 4, 5};
    info->audio.codec.buffer.Assign(5, codecBytes);

    // The host's retained buffer: the muxer keeps a deep copy of record and block.
    uint8_t retainedBytes[3] = {7, 8, 9};
    ByteBuffer* hostRetained = new ByteBuffer();
    hostRetained->Assign(3, retainedBytes);
    info->extras.retainedBuffer = hostRetained;

    CFFMpegMuxer muxer;
    const std::string path = vtest::TempPath("lifecycle.mov");
    ASSERT_TRUE(muxer.OpenFile(vtest::U16(path).c_str(), info.get(), 7, 0));
    EXPECT_EQ(muxer.mode(), 7);
    EXPECT_EQ(muxer.formatContext()->bit_rate, 8128000);
    // 25.0 frames per second becomes 1000/25000, that is 1/25 s per frame. The rate is recorded
    // even though this open has no video stream.
    EXPECT_EQ(muxer.videoTimeBase().num, 1000);
    EXPECT_EQ(muxer.videoTimeBase().den, 25000);
    EXPECT_EQ(muxer.audioStream()->index, 0);
    EXPECT_EQ(muxer.videoStream(), nullptr);

    const MediaInfo& copy = muxer.mediaInfo();
    // Different pointers alone would not show a good copy, so length and content are compared as
    // well. The length check is an ASSERT because the memcmp after it reads 5 bytes.
    EXPECT_NE(copy.audio.codec.buffer.data, info->audio.codec.buffer.data);
    ASSERT_EQ(copy.audio.codec.buffer.length, 5);
    EXPECT_EQ(std::memcmp(copy.audio.codec.buffer.data, codecBytes, 5), 0);
    ASSERT_NE(copy.extras.retainedBuffer, nullptr);
    EXPECT_NE(copy.extras.retainedBuffer, hostRetained);
    EXPECT_NE(copy.extras.retainedBuffer->data, hostRetained->data);
    ASSERT_EQ(copy.extras.retainedBuffer->length, 3);
    EXPECT_EQ(std::memcmp(copy.extras.retainedBuffer->data, retainedBytes, 3), 0);

    // The host may free its buffer at once; the muxer's copy stays valid until it is destroyed.
    delete hostRetained;
    // Cleared because info lives on to the end of the test and must not keep a pointer to the
    // freed record.
    info->extras.retainedBuffer = nullptr;
    // Reads through the muxer's copy after the delete. Had the block been shared, this would be a
    // use after free, which ASan reports.
    EXPECT_EQ(copy.extras.retainedBuffer->data[2], 9);

    muxer.CloseFile();
    EXPECT_EQ(muxer.formatContext(), nullptr);
    EXPECT_EQ(muxer.audioStream(), nullptr);
    EXPECT_EQ(muxer.frameCounter(), 0);
    EXPECT_EQ(muxer.mode(), 7);  // kept after close
    // Closed: writes find no stream.
    MediaSample sample{};
    // The payload is not empty, so the zero results below come from the missing streams and not
    // from a sample with nothing to write.
    uint8_t payload[4] = {};
    sample.audio.kind = 1;
    sample.audio.data = payload;
    sample.audio.length = 4;
    EXPECT_EQ(muxer.WriteAudioFrames(&sample, nullptr), 0);
    sample.video.data = payload;
    sample.video.length = 4;
    EXPECT_EQ(muxer.WriteVideo(&sample), 0);
}

// The last row carries the point: 2147483647 + 1 wraps to -2147483648. Because want has 64 bits, a
// sum widened before the addition would give 2147483648 and fail. The row -5 + 3 shows that
// negative rates are added as they are, not clamped to zero.
TEST(MuxerLifecycle, BitRateAddsAsSigned32Bit) {
    struct {
        int32_t video, audio;
        int64_t want;
    } cases[] = {{8000000, 128000, 8128000}, {0, 0, 0}, {-5, 3, -2}, {INT32_MAX, 1, INT32_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.video << " + " << c.audio);
        auto info = PcmInfo(MakeFourcc("AMOV"));
        info->video.bitrate = c.video;
        info->audio.bitrate = c.audio;
        CFFMpegMuxer muxer;
        ASSERT_TRUE(
            muxer.OpenFile(vtest::U16(vtest::TempPath("rate.mov")).c_str(), info.get(), 1, 0));
        EXPECT_EQ(muxer.formatContext()->bit_rate, c.want);
        muxer.CloseFile();
    }
}

// The movflags the open collected, as the MOV muxer holds them after the header: the label adds
// use_metadata_tags, ProRes video adds write_colr.
TEST(MuxerLifecycle, MovflagsCollectTheLabelAndColourBits) {
    // Declared outside the loop because info holds only a pointer to it, so it has to outlive each
    // open that uses it.
    ByteBuffer label;
    const char text[] = "model";
    // sizeof counts the terminating zero, so the label is 6 bytes long: five letters and the 0.
    label.Assign(sizeof text, reinterpret_cast<const uint8_t*>(text));
    struct {
        bool withLabel, withProres;
        int64_t want;
    } cases[] = {
        {false, false, 0}, {true, false, 0x20000}, {false, true, 0x8000}, {true, true, 0x28000}};
    // The two bits are independent: with both sources present the result is 0x20000 | 0x8000 =
    // 0x28000.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "label " << c.withLabel << " prores " << c.withProres);
        auto info = PcmInfo(MakeFourcc("AMOV"));
        if (c.withLabel) info->extras.aigcLabel = &label;
        if (c.withProres) {
            info->noVideo = 0;
            info->video.fourcc = MakeFourcc("apch");
            info->video.width = 64;
            info->video.height = 64;
            info->video.framerate = 25.0;
        }
        CFFMpegMuxer muxer;
        ASSERT_TRUE(
            muxer.OpenFile(vtest::U16(vtest::TempPath("flags.mov")).c_str(), info.get(), 1, 0));
        // Starts at -1 so that a value left unwritten cannot pass for the 0 expected in the first
        // row.
        int64_t flags = -1;
        ASSERT_GE(av_opt_get_int(muxer.formatContext()->priv_data, "movflags", 0, &flags), 0);
        EXPECT_EQ(flags, c.want);
        muxer.CloseFile();
    }
}

TEST(MuxerLifecycle, ReservedOperationsChangeNothing) {
    auto info = PcmInfo(MakeFourcc("AMOV"));
    CFFMpegMuxer muxer;
    ASSERT_TRUE(
        muxer.OpenFile(vtest::U16(vtest::TempPath("reserved.mov")).c_str(), info.get(), 1, 0));
    // The reserved operations are called through the base class. Both get a writable pointer to
    // value, and the second also a null pointer and a negative number, yet value, mode and the
    // open context must stay as they were.
    FFBaseMuxer& base = muxer;
    int value = 5;
    base.ReservedOpA(&value, 3);
    base.ReservedOpB(nullptr, -1, &value);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(muxer.mode(), 1);
    EXPECT_NE(muxer.formatContext(), nullptr);
    muxer.CloseFile();
}

// Deleting a muxer whose open failed releases what the open built (checked by LeakSanitizer
// in the sanitizer build).
TEST(MuxerLifecycle, FailedOpensLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string path;
        bool noStream;
    } cases[] = {
        {"header refused without streams", vtest::TempPath("none.mov"), true},
        {"output cannot be opened", vtest::TempDir() + "/no/such/dir.mov", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = PcmInfo(MakeFourcc("AMOV"));
        // PcmInfo enables nothing but audio, so setting noAudio leaves the file without a single
        // stream.
        if (c.noStream) info->noAudio = 1;
        auto* muxer = new CFFMpegMuxer();
        EXPECT_FALSE(muxer->OpenFile(vtest::U16(c.path).c_str(), info.get(), 1, 0));
        // No CloseFile comes first: the destructor alone has to release whatever the failed open
        // had already allocated.
        delete muxer;
    }
}

}  // namespace
