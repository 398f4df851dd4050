// Files written through the multi-stream callbacks of the loaded qv_Vandry.so, records, samples
// and configuration blobs built byte by byte, read back with libavformat: what the merge puts
// into the file, where samples are routed, what a repeated init does, and that a multi-stream
// file carries the same tracks and packets as the same samples written in single-stream mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

using namespace vtest;

namespace {

// Encodes short clips, sends them through the multi-stream callbacks as a host would, and reads
// the finished files back to check tracks, packets and decoded pictures. A plan holds the
// descriptions, configuration bytes and samples of one file; two writers turn the same plan into a
// multi-stream and a single-stream file, which are then compared field by field. Configuration
// bytes live in slots shared by the whole process, so they must be sent before the file they are
// meant for is created, and the fixture empties them before each test.
constexpr int64_t kTicksPerSecond = 10000000;

// ---- What a host would send: descriptions, configuration bytes and samples ----

struct VideoFrame {
    std::vector<uint8_t> data;
    int64_t pts = 0, dts = 0, duration = 0;  // 100-ns ticks
    bool key = false;
};

// Keeps the order of the encoder's packets and rescales their three times from its time base. A
// time of 3 in a base of 1/25 is 0.12 s, which is 1200000 ticks.
std::vector<VideoFrame> HostFrames(const EncodedVideo& encoded) {
    std::vector<VideoFrame> frames;
    for (const EncodedVideoPacket& p : encoded.packets) {
        frames.push_back({p.data, ToHostTicks(p.pts, encoded.timeBase),
                          ToHostTicks(p.dts, encoded.timeBase),
                          ToHostTicks(p.duration, encoded.timeBase), p.key});
    }
    return frames;
}

// Profile 3 of this encoder is ProRes 422 HQ, which is what the fourcc apch in the descriptions
// announces. The 10-bit 4:2:2 pixel format goes with it.
EncodedVideo EncodeProresHq(int width, int height, int frames) {
    VideoEncodeSettings settings;
    settings.encoder = "prores_ks";
    settings.width = width;
    settings.height = height;
    settings.pixFmt = AV_PIX_FMT_YUV422P10LE;
    settings.frames = frames;
    settings.options = {{"profile", "3"}};
    return EncodeTestPictures(settings);
}

// One host sample may hold several codec frames. When given, frameSizes starts with their number
// and goes on with one byte count for each.
struct AudioSample {
    std::vector<uint8_t> payload;
    std::vector<int32_t> frameSizes;  // empty: none passed
    int64_t pts = 0, duration = 0;
};

// Points into the plan's video or audio list, depending on the flag, so the order of sending is
// kept without copying payloads.
struct Step {
    bool video;
    size_t index;
};

// Everything needed to write one file, so that both writers work from identical input. The two
// flags decide which descriptions and configuration bytes are sent, while order alone decides
// which samples are sent and when.
struct Plan {
    uint32_t container = 0;
    bool hasVideo = false, hasAudio = false;
    MediaInfoBytes videoDesc, audioDesc;  // only the part of their type is meant
    std::vector<uint8_t> sps, pps, audioConfig;
    std::vector<VideoFrame> video;
    std::vector<AudioSample> audio;
    std::vector<Step> order;
    int64_t createParam = 0;
};

// Video and audio interleaved by time, audio first on a tie, as a host sends them.
void InterleaveByTime(Plan& plan) {
    // Audio is placed by its start and video by its decode time, since pictures are sent in decode
    // order. With video at 0 and 400000 and audio at 0, 213333 and 426666, the result is audio,
    // video, audio, video, audio. When one list runs out, the rest of the other follows.
    size_t v = 0, a = 0;
    while (v < plan.video.size() || a < plan.audio.size()) {
        const bool takeAudio = a < plan.audio.size() &&
                               (v >= plan.video.size() || plan.audio[a].pts <= plan.video[v].dts);
        plan.order.push_back(takeAudio ? Step{false, a++} : Step{true, v++});
    }
}

// Touches only video fields and the video flag, so it can be applied to a record that also gets an
// audio description, in either order.
void DescribeVideo(MediaInfoBytes& m, uint32_t fourcc, int width, int height, double rate) {
    m.SetNoVideo(0);
    m.SetVideoFourcc(fourcc);
    m.SetVideoWidth(width);
    m.SetVideoHeight(height);
    m.SetVideoFramerate(rate);
    m.SetVideoBitrate(20000000);
}

// Clears the flag that says there is no audio and fills the audio fields only. The sample width is
// fixed at 16 bits, which matches the PCM that these tests generate.
void DescribeAudio(MediaInfoBytes& m, uint32_t fourcc, int rate, int channels, int bitrate) {
    m.SetNoAudio(0);
    m.SetAudioFourcc(fourcc);
    m.SetAudioSamplerate(rate);
    m.SetAudioChannels(channels);
    m.SetAudioBitrate(bitrate);
    m.SetAudioBitsPerSample(16);
}

// Big-endian 16-bit PCM, `framesPerSample` frames of `frameSamples` each per host sample.
std::vector<AudioSample> PcmSamples(int rate, int channels, int samples, int frameSamples,
                                    int framesPerSample, double hz = 440.0) {
    // Counted in sample frames over all channels: 3 host samples of two 480-sample frames need
    // 2880. The tone is made in one piece and then cut, so it runs on across the cuts.
    const int total = samples * frameSamples * framesPerSample;
    const std::vector<uint8_t> pcm = PcmS16beTone(rate, channels, total, hz);
    // Two bytes per channel: 480 samples in stereo make 1920 bytes.
    const size_t frameBytes = static_cast<size_t>(frameSamples) * channels * 2;
    std::vector<AudioSample> out;
    for (int s = 0; s < samples; ++s) {
        AudioSample a;
        const size_t begin = static_cast<size_t>(s) * framesPerSample * frameBytes;
        a.payload.assign(
            pcm.begin() + static_cast<ptrdiff_t>(begin),
            pcm.begin() + static_cast<ptrdiff_t>(begin + framesPerSample * frameBytes));
        // The count goes first, so two stereo frames of 480 samples give {2, 1920, 1920}.
        a.frameSizes.push_back(framesPerSample);
        for (int f = 0; f < framesPerSample; ++f)
            a.frameSizes.push_back(static_cast<int32_t>(frameBytes));
        const int64_t first = static_cast<int64_t>(s) * frameSamples * framesPerSample;
        a.pts = first * kTicksPerSecond / rate;
        // Taken as the rounded end minus the rounded start, so each sample ends exactly where the
        // next begins and rounding errors do not add up.
        a.duration = (first + static_cast<int64_t>(frameSamples) * framesPerSample) *
                         kTicksPerSecond / rate -
                     a.pts;
        out.push_back(std::move(a));
    }
    return out;
}

// One AAC packet per host sample.
std::vector<AudioSample> AacSamples(const EncodedAudio& aac) {
    std::vector<AudioSample> out;
    for (size_t i = 0; i < aac.packets.size(); ++i) {
        AudioSample a;
        a.payload = aac.packets[i];
        a.frameSizes = FrameSizesOf(aac.packets, i, 1);
        // The start is computed from the packet number and not by adding durations. With 1024
        // samples at 48000 Hz the starts are 0, 213333, 426666 and 640000, so the first three
        // durations are 213333, 213333 and 213334.
        const int64_t first = static_cast<int64_t>(i) * aac.frameSize;
        a.pts = first * kTicksPerSecond / aac.sampleRate;
        a.duration = (first + aac.frameSize) * kTicksPerSecond / aac.sampleRate - a.pts;
        out.push_back(std::move(a));
    }
    return out;
}

// ---- The two ways of writing a plan ----

struct RunResult {
    bool created = false;
    std::vector<int32_t> writeResults;  // one per step
};

// Writes the plan's samples through a write function; payloads are copied first, because the
// H.264 path may rewrite a payload in place.
template <typename VideoWrite, typename AudioWrite>
std::vector<int32_t> WriteSamples(const Plan& plan, VideoWrite writeVideo, AudioWrite writeAudio) {
    std::vector<int32_t> results;
    // The two callables hide which callback table is in use; the records, times and order are the
    // same for both ways of writing.
    for (const Step& step : plan.order) {
        SampleBytes sample;
        if (step.video) {
            const VideoFrame& f = plan.video[step.index];
            std::vector<uint8_t> payload = f.data;
            sample.SetVideoPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetKeyFrame(f.key ? 1 : 0);
            sample.SetTimes(f.pts, f.dts, f.duration);
            results.push_back(writeVideo(sample.data()));
        } else {
            const AudioSample& a = plan.audio[step.index];
            std::vector<uint8_t> payload = a.payload;
            // Copied like the payload, because the callback receives a pointer through which it
            // could write and the plan has to stay unchanged for the second run.
            std::vector<int32_t> frameSizes = a.frameSizes;
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            // Audio has no reordering, so the start time serves as both presentation and decode
            // time.
            sample.SetTimes(a.pts, a.pts, a.duration);
            results.push_back(
                writeAudio(sample.data(), frameSizes.empty() ? nullptr : frameSizes.data()));
        }
    }
    return results;
}

// Sends the configuration bytes, builds one record from the plan's two descriptions, then creates,
// writes and closes. A missing row or a failed create returns early with created still false.
RunResult WriteSingleStream(const PluginLibrary& plugin, const Plan& plan,
                            const std::string& path) {
    RunResult run;
    const SingleStreamRow row = plugin.SingleStream(plan.container);
    EXPECT_NE(row.row, nullptr);
    if (row.row == nullptr) return run;
    // The blob's second part is the first blob of the single-stream callback.
    row.setVideoExtraData(nullptr, plan.sps.data(), static_cast<int32_t>(plan.sps.size()),
                          plan.pps.data(), static_cast<int32_t>(plan.pps.size()));
    // Sent even when the plan has no audio configuration, then with size 0. The slots are shared,
    // and the multi-stream run of the same plan has usually gone before.
    row.setAudioExtraData(nullptr, plan.audioConfig.data(),
                          static_cast<int32_t>(plan.audioConfig.size()), 0);
    // One record holding both descriptions, as a single-stream host fills it.
    constexpr size_t kPartSize = MediaInfoBytes::kAudio - MediaInfoBytes::kVideo;
    MediaInfoBytes info;
    // Only the parts that the plan uses are copied; the other part keeps the state of a fresh
    // record. Copying raw bytes keeps every field of the part, including those that no setter here
    // names.
    if (plan.hasVideo) {
        info.SetBytes(MediaInfoBytes::kVideo, plan.videoDesc.bytes() + MediaInfoBytes::kVideo,
                      kPartSize);
        info.SetNoVideo(0);
    }
    if (plan.hasAudio) {
        info.SetBytes(MediaInfoBytes::kAudio, plan.audioDesc.bytes() + MediaInfoBytes::kAudio,
                      kPartSize);
        info.SetNoAudio(0);
    }
    // Copies carry no language; the host's record may, but nothing reads it.
    info.Fill(MediaInfoBytes::kAudioLanguage, 20, 0);
    info.SetFileFourcc(plan.container);
    const std::u16string path16 = U16(path);
    void* file = row.create(path16.c_str(), info.data(), plan.createParam);
    run.created = file != nullptr;
    if (file == nullptr) return run;
    run.writeResults = WriteSamples(
        plan, [&](void* s) { return row.writeVideo(file, s, 0); },
        [&](void* s, int32_t* sizes) { return row.writeAudio(file, s, sizes, 1); });
    row.close(file, nullptr, nullptr);
    return run;
}

// Keeps the order that the callbacks need: create, add the entries, send the configuration bytes,
// init, write, close. Video uses output index 0 and audio 1, and the same numbers return in the
// calls for configuration and samples.
RunResult WriteMultiStream(const PluginLibrary& plugin, const Plan& plan, const std::string& path) {
    RunResult run;
    const MultiStreamRow row = plugin.MultiStream(plan.container);
    EXPECT_NE(row.row, nullptr);
    if (row.row == nullptr) return run;
    void* handle = row.create();
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return run;
    {
        // The host may free its records once they are added.
        auto video = std::make_unique<MediaInfoBytes>(plan.videoDesc);
        auto audio = std::make_unique<MediaInfoBytes>(plan.audioDesc);
        if (plan.hasVideo) {
            EXPECT_EQ(row.addStreamInfo(handle, 2, 1, 0, 0, video->data()), 1);
        }
        if (plan.hasAudio) {
            EXPECT_EQ(row.addStreamInfo(handle, 3, 1, 1, 1, audio->data()), 1);
        }
    }
    if (plan.hasVideo) {
        // The picture parameter set goes first and the sequence parameter set second, the reverse
        // of the argument order in the single-stream call.
        const std::vector<uint8_t> blob = VideoBlob(plan.pps, plan.sps);
        row.writeExtraData(handle, 0, blob.data(), static_cast<int32_t>(blob.size()));
    }
    if (plan.hasAudio) {
        const std::vector<uint8_t> blob = AudioBlob(plan.audioConfig);
        row.writeExtraData(handle, 1, blob.data(), static_cast<int32_t>(blob.size()));
    }
    const std::u16string path16 = U16(path);
    // Init returns 1 on success. Samples are sent only then, so a failed run leaves the result
    // list empty.
    run.created = row.init(handle, plan.container, path16.c_str(), plan.createParam) == 1;
    if (run.created) {
        run.writeResults = WriteSamples(
            plan, [&](void* s) { return row.write(handle, 0, s, nullptr); },
            [&](void* s, int32_t* sizes) { return row.write(handle, 1, s, sizes); });
    }
    // Runs after a failed init as well, because the handle has existed since create.
    row.close(handle);
    return run;
}

// ---- Comparing two files ----

std::map<std::string, std::string> WithoutCreationTime(std::map<std::string, std::string> m) {
    // The two files are written one after the other, so this tag may differ by a second. The map
    // was passed by value, so the probe's own metadata keeps it.
    m.erase("creation_time");
    return m;
}

// Compares the terms and not the value: 1/25 and 2/50 count as different, since the files are
// meant to store the same numbers.
void ExpectSameRational(AVRational a, AVRational b, const char* what) {
    EXPECT_EQ(a.num, b.num) << what;
    EXPECT_EQ(a.den, b.den) << what;
}

// Uses only non-fatal checks, so a single run lists every field in which the two tracks differ.
// Width and height are checked for audio tracks as well, and sample rates for video.
void ExpectSameStream(const ProbedStream& a, const ProbedStream& b) {
    EXPECT_EQ(a.codecType, b.codecType);
    EXPECT_EQ(a.codecName, b.codecName);
    EXPECT_EQ(a.codecId, b.codecId);
    EXPECT_EQ(a.codecTag, b.codecTag);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.pixFmt, b.pixFmt);
    EXPECT_EQ(a.profile, b.profile);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.fieldOrder, b.fieldOrder);
    ExpectSameRational(a.timeBase, b.timeBase, "time base");
    ExpectSameRational(a.rFrameRate, b.rFrameRate, "r_frame_rate");
    ExpectSameRational(a.avgFrameRate, b.avgFrameRate, "avg_frame_rate");
    ExpectSameRational(a.sampleAspect, b.sampleAspect, "sample aspect");
    EXPECT_EQ(a.colorPrimaries, b.colorPrimaries);
    EXPECT_EQ(a.colorTrc, b.colorTrc);
    EXPECT_EQ(a.colorSpace, b.colorSpace);
    EXPECT_EQ(a.colorRange, b.colorRange);
    EXPECT_EQ(a.bitsPerCodedSample, b.bitsPerCodedSample);
    EXPECT_EQ(a.bitsPerRawSample, b.bitsPerRawSample);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.channelMask, b.channelMask);
    EXPECT_EQ(a.sampleFmt, b.sampleFmt);
    EXPECT_EQ(a.frameSize, b.frameSize);
    EXPECT_EQ(a.blockAlign, b.blockAlign);
    EXPECT_EQ(a.bitRate, b.bitRate);
    EXPECT_EQ(a.declaredBitRate, b.declaredBitRate);
    EXPECT_EQ(a.extradata, b.extradata);
    EXPECT_EQ(WithoutCreationTime(a.metadata), WithoutCreationTime(b.metadata));
    EXPECT_EQ(a.hasDisplayMatrix, b.hasDisplayMatrix);
    EXPECT_EQ(a.rotation, b.rotation);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.nbFrames, b.nbFrames);
    EXPECT_EQ(a.disposition, b.disposition);
}

// The fatal checks on the counts come before each loop because the second file is indexed with the
// first one's range. A fatal failure leaves only this function, and the caller goes on.
void ExpectSameFile(const ProbedFile& multi, const ProbedFile& single) {
    ASSERT_TRUE(multi.ok) << multi.error;
    ASSERT_TRUE(single.ok) << single.error;
    EXPECT_EQ(multi.formatName, single.formatName);
    EXPECT_EQ(WithoutCreationTime(multi.metadata), WithoutCreationTime(single.metadata));
    EXPECT_EQ(multi.bitRate, single.bitRate);
    EXPECT_EQ(multi.duration, single.duration);
    EXPECT_EQ(multi.startTime, single.startTime);
    ASSERT_EQ(multi.streams.size(), single.streams.size());
    for (size_t i = 0; i < multi.streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        ExpectSameStream(multi.streams[i], single.streams[i]);
    }
    ASSERT_EQ(multi.packets.size(), single.packets.size());
    for (size_t i = 0; i < multi.packets.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const ProbedPacket& a = multi.packets[i];
        const ProbedPacket& b = single.packets[i];
        EXPECT_EQ(a.streamIndex, b.streamIndex);
        EXPECT_EQ(a.pts, b.pts);
        EXPECT_EQ(a.dts, b.dts);
        EXPECT_EQ(a.duration, b.duration);
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.hash, b.hash);
        // This asks about the whole test so far and not just this packet. When a stream field has
        // already differed, the loop ends after its first packet.
        if (::testing::Test::HasFailure()) return;  // one packet's story is enough
    }
}

// Decodes one stream strictly. For video the pictures must be the encoder's, all of them, in
// order.
void ExpectDecodesCleanly(const std::string& path, int streamIndex, int frames,
                          const std::vector<uint64_t>& frameHashes = {}) {
    SCOPED_TRACE("decoding stream " + std::to_string(streamIndex));
    // The last argument asks for strict decoding, so damage is counted as an error and not
    // silently concealed.
    const DecodedStream decoded = DecodeAllFrames(path, streamIndex, true);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.decodeErrors, 0);
    EXPECT_EQ(decoded.corruptFrames, 0);
    // The expected number refers to packets. For decoded frames it is enough that there are some,
    // unless hashes are given, which then fix both their number and their order.
    EXPECT_EQ(decoded.packets, frames);
    EXPECT_GT(decoded.framesDecoded, 0);
    if (frameHashes.empty()) return;
    EXPECT_EQ(decoded.frameHashes, frameHashes) << "decoded pictures differ from the encoder's";
}

bool Contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    // An empty needle counts as found, and one longer than the haystack does not. Callers
    // therefore have to make sure beforehand that the bytes they look for are not empty.
    if (needle.empty() || needle.size() > haystack.size()) return needle.empty();
    // Written as a sum, so the last position where the needle still fits is included: 3 bytes in 5
    // are tried at 0, 1 and 2.
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<ptrdiff_t>(i)))
            return true;
    return false;
}

// The demuxer may join PCM frames of one chunk into one packet: count bytes, not packets.
int64_t PayloadBytes(const ProbedFile& f, int streamIndex) {
    int64_t total = 0;
    for (const ProbedPacket* p : f.PacketsOf(streamIndex)) total += p->size;
    return total;
}

// A recorded event of any kind, so callers filter by kind themselves when they want only log
// lines.
struct Event {
    int kind;
    std::string text;
};

// Copies the events out and clears the recorder, so a second call returns only what happened in
// between.
std::vector<Event> TakeEvents() {
    std::vector<Event> events;
    for (int i = 0; i < KTRec_EventCount(); ++i)
        events.push_back({KTRec_EventKind(i), KTRec_EventText(i)});
    KTRec_Reset();
    return events;
}

// The XMP records DumpXmpMetadata received since the last reset.
std::vector<XmpMetadata> XmpCalls() {
    std::vector<XmpMetadata> out;
    // Reads without clearing, so the events are still there for a later TakeEvents. Callers reset
    // the recorder before the init they want to observe.
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        XmpMetadata record{};
        int mode = 0;
        if (KTRec_EventKind(i) == KTREC_DUMP_XMP && KTRec_EventXmp(i, &record, &mode))
            out.push_back(record);
    }
    return out;
}

// Loads the library for each test and offers a PCM writer for handles that a test manages itself.
// The row is the AMOV one, yet tests also use it to write CMP4 files, since the container is an
// argument of init.
class MultiStreamWriteTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        mov_ = plugin_.MultiStream(Fourcc("AMOV"));
        ASSERT_NE(mov_.row, nullptr);
        KTRec_Reset();
        // The slots are shared by every file of the process: start each test from empty ones.
        const SingleStreamRow single = plugin_.SingleStream(Fourcc("AMOV"));
        // Null pointers with size 0 empty the audio and video slots. Without this, a configuration
        // sent by an earlier test could end up in a file of this one.
        single.setAudioExtraData(nullptr, nullptr, 0, 0);
        single.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
        // Discards what the two calls above recorded.
        KTRec_Reset();
    }
    void TearDown() override { KTRec_Reset(); }

    // Writes `count` PCM samples (two 480-sample frames each) to an output index.
    std::vector<int32_t> WritePcm(void* handle, int32_t outIndex, int rate, int channels,
                                  int count) {
        std::vector<int32_t> results;
        // Times start from 0 on every call, so a second call for the same open file would repeat
        // them. The tests that call it twice with an accepted index do so for a new file.
        for (const AudioSample& a : PcmSamples(rate, channels, count, 480, 2)) {
            std::vector<uint8_t> payload = a.payload;
            std::vector<int32_t> sizes = a.frameSizes;
            SampleBytes sample;
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(a.pts, a.pts, a.duration);
            results.push_back(mov_.write(handle, outIndex, sample.data(), sizes.data()));
        }
        return results;
    }

    PluginLibrary plugin_;
    MultiStreamRow mov_;
};

// ---- Merging ----

// Only the type-2 entry describes the file: its record's audio part, audio flag and file-level
// block stay out, so the file has no audio track and the default block (XMP flags 3).
TEST_F(MultiStreamWriteTest, VideoOnlyEntryGivesAVideoOnlyFileWithDefaultExtras) {
    const EncodedVideo prores = EncodeProresHq(64, 48, 5);
    ASSERT_TRUE(prores.ok) << prores.error;
    ByteBufferRecord label = ByteBufferRecord::OwningText("not-for-this-file");
    void* handle = mov_.create();
    {
        MediaInfoBytes info;
        DescribeVideo(info, Fourcc("apch"), 64, 48, 25.0);
        DescribeAudio(info, Fourcc("PCMB"), 48000, 2, 0);  // present in the record, not merged
        // The label and the XMP flags of 0 act as markers: had the file-level block of this entry
        // been merged, the file would carry an AIGC tag and no XMP record would be requested.
        info.SetAigcLabel(label.data());
        info.SetXmpFlags(0);
        ASSERT_EQ(mov_.addStreamInfo(handle, 2, 0, 0, 0, info.data()), 1);
    }
    KTRec_Reset();
    const std::string path = TempPath("video-only.mov");
    // The last argument is an arbitrary number that must come back as the time value of the XMP
    // record, which shows that init hands it on.
    ASSERT_EQ(mov_.init(handle, Fourcc("AMOV"), U16(path).c_str(), 987654321), 1);
    const std::vector<XmpMetadata> xmp = XmpCalls();
    ASSERT_EQ(xmp.size(), 1u) << "default flags 3 ask for XMP";
    EXPECT_EQ(xmp[0].flags, 3);
    EXPECT_EQ(xmp[0].timeValue, 987654321);
    for (const VideoFrame& f : HostFrames(prores)) {
        std::vector<uint8_t> payload = f.data;
        SampleBytes sample;
        sample.SetVideoPayload(payload.data(), static_cast<int32_t>(payload.size()));
        // ProRes codes every picture on its own, so each sample is a key frame.
        sample.SetKeyFrame(1);
        sample.SetTimes(f.pts, f.dts, f.duration);
        EXPECT_EQ(mov_.write(handle, 0, sample.data(), nullptr),
                  static_cast<int32_t>(payload.size()));
    }
    mov_.close(handle);
    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    EXPECT_EQ(probed.streams[0].codecType, "video");
    EXPECT_EQ(probed.streams[0].codecName, "prores");
    EXPECT_EQ(probed.streams[0].width, 64);
    EXPECT_EQ(probed.FirstOfType("audio"), nullptr);
    EXPECT_EQ(probed.metadata.count("AIGC"), 0u);
    // Each picture stays a packet of its own, so for this track the packets can be counted
    // directly.
    EXPECT_EQ(probed.packets.size(), prores.packets.size());
}

// The later audio entry supplies the audio description and the whole file-level block.
TEST_F(MultiStreamWriteTest, LaterAudioEntryWinsIncludingTheFileLevelBlock) {
    // Both labels are declared outside the loops and so outlive the entries that point to them,
    // while the description records themselves are freed early.
    ByteBufferRecord earlierLabel = ByteBufferRecord::OwningText("earlier-label");
    ByteBufferRecord laterLabel = ByteBufferRecord::OwningText("later-label");
    // Only what differs between the two audio entries. A null label means that none is set on the
    // record.
    struct Entry {
        int rate, channels;
        const ByteBufferRecord* label;
        int32_t xmpFlags;
    };
    // The cases move the label and the XMP flags between the earlier and the later entry. In the
    // second one the earlier entry has both and the later neither, so any trace of them in the
    // file would show a merge field by field.
    struct Case {
        const char* name;
        Entry earlier, later;
        int expectedRate, expectedChannels;
        const char* expectedLabel;  // null: none
        size_t expectedXmpCalls;
    } cases[] = {
        {"later carries the label and XMP",
         {44100, 1, nullptr, 0},
         {48000, 2, &laterLabel, 3},
         48000,
         2,
         "later-label",
         1},
        {"later carries neither",
         {48000, 2, &earlierLabel, 3},
         {44100, 1, nullptr, 0},
         44100,
         1,
         nullptr,
         0},
        {"both labelled",
         {32000, 1, &earlierLabel, 1},
         {48000, 1, &laterLabel, 1},
         48000,
         1,
         "later-label",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* handle = mov_.create();
        // Both entries are added with type 3 and output index 1, so only their order sets them
        // apart.
        for (const Entry* e : {&c.earlier, &c.later}) {
            // Freed straight after the add, as a host may.
            auto info = std::make_unique<MediaInfoBytes>();
            DescribeAudio(*info, Fourcc("PCMB"), e->rate, e->channels, 0);
            DescribeVideo(*info, Fourcc("apch"), 64, 48, 25.0);  // an audio entry's video is
                                                                 // not merged
            if (e->label != nullptr) info->SetAigcLabel(e->label->data());
            info->SetXmpFlags(e->xmpFlags);
            ASSERT_EQ(mov_.addStreamInfo(handle, 3, 0, 0, 1, info->data()), 1);
        }
        KTRec_Reset();
        // The distance from the start of the array is the case number, which gives every case a
        // file of its own.
        const std::string path =
            TempPath(std::string("two-audio-") + std::to_string(&c - cases) + ".mov");
        ASSERT_EQ(mov_.init(handle, Fourcc("AMOV"), U16(path).c_str(), 0), 1);
        EXPECT_EQ(XmpCalls().size(), c.expectedXmpCalls);
        for (int32_t r : WritePcm(handle, 1, c.expectedRate, c.expectedChannels, 3))
            EXPECT_GT(r, 0);
        mov_.close(handle);
        const ProbedFile probed = ProbeFile(path, true);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.streams.size(), 1u);
        EXPECT_EQ(probed.streams[0].codecType, "audio");
        EXPECT_EQ(probed.streams[0].sampleRate, c.expectedRate);
        EXPECT_EQ(probed.streams[0].channels, c.expectedChannels);
        if (c.expectedLabel == nullptr) {
            EXPECT_EQ(probed.metadata.count("AIGC"), 0u);
        } else {
            ASSERT_EQ(probed.metadata.count("AIGC"), 1u);
            EXPECT_EQ(probed.metadata.at("AIGC"), c.expectedLabel);
        }
        // Three samples of two 480-sample frames at 2 bytes per channel: 11520 bytes in stereo and
        // 5760 in mono.
        EXPECT_EQ(PayloadBytes(probed, 0), 3 * 2 * 480 * 2 * c.expectedChannels);
    }
}

// The container comes from the init argument, never from an entry's record.
TEST_F(MultiStreamWriteTest, ContainerComesFromTheInitArgument) {
    // The entry's fourcc disagrees with the init argument in both cases, once with an unknown code
    // and once with a valid but different one. The brand in the file tells which of the two was
    // used.
    struct Case {
        const char* name;
        uint32_t entryFourcc, initFourcc;
        const char* extension;
        const char* brand;
    } cases[] = {
        {"entry says XXXX, init CMP4", Fourcc("XXXX"), Fourcc("CMP4"), ".mp4", "isom"},
        {"entry says CMP4, init AMOV", Fourcc("CMP4"), Fourcc("AMOV"), ".mov", "qt  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* handle = mov_.create();
        MediaInfoBytes info;
        DescribeAudio(info, Fourcc("AAC "), 48000, 2, 128000);
        info.SetFileFourcc(c.entryFourcc);
        mov_.addStreamInfo(handle, 3, 0, 0, 0, info.data());
        const std::string path = TempPath(std::string("container") + c.extension);
        ASSERT_EQ(mov_.init(handle, c.initFourcc, U16(path).c_str(), 0), 1);
        // Closed without a single sample; the brand can still be read from the finished file.
        mov_.close(handle);
        const std::vector<uint8_t> ftyp = AtomBytes(path, "ftyp");
        // The atom starts with 4 bytes of size and 4 of type, so the major brand is in bytes 8 to
        // 11 and at least 12 are needed.
        ASSERT_GE(ftyp.size(), 12u);
        EXPECT_EQ(std::string(ftyp.begin() + 8, ftyp.begin() + 12), c.brand);
    }
}

// ---- Routing and the handle's life ----

TEST_F(MultiStreamWriteTest, SamplesPassOverSubpictureEntriesToALaterAudioEntry) {
    void* handle = mov_.create();
    MediaInfoBytes subpic;
    subpic.SetSubpicFourcc(Fourcc("tx3g"));
    MediaInfoBytes audio;
    DescribeAudio(audio, Fourcc("PCMB"), 48000, 2, 0);
    // This entry has the same output index 1 as the audio entry added later. A search that stopped
    // at the first matching index would find the subpicture and write nothing.
    mov_.addStreamInfo(handle, 5, 0, 0, 1, subpic.data());
    mov_.addStreamInfo(handle, 6, 0, 0, 2, subpic.data());
    mov_.addStreamInfo(handle, 3, 0, 1, 1, audio.data());
    const std::string path = TempPath("routing.mov");
    ASSERT_EQ(mov_.init(handle, Fourcc("AMOV"), U16(path).c_str(), 0), 1);
    const std::vector<int32_t> routed = WritePcm(handle, 1, 48000, 2, 4);
    // A write returns the payload size: two frames of 480 samples at 4 bytes each are 3840 bytes.
    for (int32_t r : routed) EXPECT_EQ(r, 2 * 480 * 4);
    // Index 2 belongs to a subpicture entry only; index 0 to nothing.
    for (int32_t r : WritePcm(handle, 2, 48000, 2, 1)) EXPECT_EQ(r, 0);
    for (int32_t r : WritePcm(handle, 0, 48000, 2, 1)) EXPECT_EQ(r, 0);
    mov_.close(handle);
    const ProbedFile probed = ProbeFile(path, true);
    ASSERT_TRUE(probed.ok) << probed.error;
    ASSERT_EQ(probed.streams.size(), 1u);
    // Four samples of 3840 bytes make 15360. The refused writes to indexes 2 and 0 must not add to
    // it.
    EXPECT_EQ(PayloadBytes(probed, 0), 4 * 2 * 480 * 4);
}

TEST_F(MultiStreamWriteTest, InitLogsSuccessWithFourccAndPath) {
    void* handle = mov_.create();
    MediaInfoBytes audio;
    DescribeAudio(audio, Fourcc("PCMB"), 48000, 2, 0);
    mov_.addStreamInfo(handle, 3, 0, 0, 0, audio.data());
    KTRec_Reset();
    const std::string path = TempPath("success.mov");
    ASSERT_EQ(mov_.init(handle, Fourcc("AMOV"), U16(path).c_str(), 0), 1);
    std::vector<std::string> lines;
    for (const Event& e : TakeEvents())
        if (e.kind == KTREC_LOG_FORMAT || e.kind == KTREC_LOG_MESSAGE) lines.push_back(e.text);
    // Only the first two lines and the last one are fixed, so the muxer may log others in between.
    // The count is checked first because the lines are indexed below.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "qv_Vandry.dll: Return file formats...");
    EXPECT_EQ(lines[1], "qv_Vandry.dll: Creating media file[" + path + "]...");
    EXPECT_EQ(lines.back(),
              "qv_Vandryff: InitMediaFileMultiStream Success,file fourcc =[AMOV] "
              ",filename =[" +
                  path + "]");
    mov_.close(handle);
}

// A second init closes the first file (through the single-stream close, with its two lines)
// before it creates the next, so the first file is complete and nothing stays open.
TEST_F(MultiStreamWriteTest, SecondInitClosesTheFirstFile) {
    void* handle = mov_.create();
    MediaInfoBytes audio;
    DescribeAudio(audio, Fourcc("PCMB"), 48000, 2, 0);
    mov_.addStreamInfo(handle, 3, 0, 0, 0, audio.data());
    const std::string first = TempPath("first.mov");
    const std::string second = TempPath("second.mov");
    ASSERT_EQ(mov_.init(handle, Fourcc("AMOV"), U16(first).c_str(), 0), 1);
    WritePcm(handle, 0, 48000, 2, 3);
    // Keeps the lines of the first init and its writes out of the check, so the list begins with
    // the closing of the first file.
    KTRec_Reset();
    ASSERT_EQ(mov_.init(handle, Fourcc("AMOV"), U16(second).c_str(), 0), 1);
    std::vector<std::string> lines;
    for (const Event& e : TakeEvents())
        if (e.kind == KTREC_LOG_FORMAT || e.kind == KTREC_LOG_MESSAGE) lines.push_back(e.text);
    ASSERT_GE(lines.size(), 4u);
    // The muxer's own close line, then the callback's, then the new file.
    EXPECT_EQ(lines[0], "Pellin.dll: media file closed.");
    EXPECT_EQ(lines[1], "qv_Vandry.dll: media file closed.");
    EXPECT_EQ(lines[2], "qv_Vandry.dll: Return file formats...");
    EXPECT_EQ(lines.back(),
              "qv_Vandryff: InitMediaFileMultiStream Success,file fourcc =[AMOV] "
              ",filename =[" +
                  second + "]");
    // The first file is finished: its trailer is written and its packets readable.
    const ProbedFile firstProbe = ProbeFile(first, true);
    ASSERT_TRUE(firstProbe.ok) << firstProbe.error;
    EXPECT_EQ(PayloadBytes(firstProbe, 0), 3 * 2 * 480 * 4);
    WritePcm(handle, 0, 48000, 2, 2);
    mov_.close(handle);
    const ProbedFile secondProbe = ProbeFile(second, true);
    ASSERT_TRUE(secondProbe.ok) << secondProbe.error;
    // Two samples give 7680 bytes, against 11520 for the three in the first file. The differing
    // counts would reveal samples that went to the wrong file.
    EXPECT_EQ(PayloadBytes(secondProbe, 0), 2 * 2 * 480 * 4);
}

// Configuration bytes reach a file only when they arrive before its init.
TEST_F(MultiStreamWriteTest, AudioConfigurationAfterInitServesOnlyLaterFiles) {
    const EncodedAudio aac = EncodeAacTone(48000, 2, 128000, 4);
    ASSERT_TRUE(aac.ok) << aac.error;
    // The encoder's configuration with an explicit "no SBR" extension: still valid, and told
    // apart from the two bytes that the muxer's own encoder produces.
    std::vector<uint8_t> config = aac.extradata;
    config.insert(config.end(), {0x56, 0xE5, 0x00});
    const std::vector<uint8_t> blob = AudioBlob(config);
    MediaInfoBytes audio;
    DescribeAudio(audio, Fourcc("AAC "), 48000, 2, 128000);
    std::vector<std::string> paths;
    // Two files with equal descriptions and samples. The first gets the blob after its init; the
    // second gets none of its own and has to find it in the shared slot.
    for (int i = 0; i < 2; ++i) {
        void* handle = mov_.create();
        mov_.addStreamInfo(handle, 3, 0, 0, 0, audio.data());
        paths.push_back(TempPath("late-config" + std::to_string(i) + ".mp4"));
        ASSERT_EQ(mov_.init(handle, Fourcc("CMP4"), U16(paths.back()).c_str(), 0), 1);
        // Too late for this file, whose configuration must differ from the blob, but kept for the
        // next init.
        if (i == 0) mov_.writeExtraData(handle, 0, blob.data(), static_cast<int32_t>(blob.size()));
        for (const AudioSample& a : AacSamples(aac)) {
            std::vector<uint8_t> payload = a.payload;
            std::vector<int32_t> sizes = a.frameSizes;
            SampleBytes sample;
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(a.pts, a.pts, a.duration);
            EXPECT_EQ(mov_.write(handle, 0, sample.data(), sizes.data()),
                      static_cast<int32_t>(payload.size()));
        }
        mov_.close(handle);
    }
    const ProbedFile early = ProbeFile(paths[0], false);
    const ProbedFile late = ProbeFile(paths[1], false);
    ASSERT_TRUE(early.ok) << early.error;
    ASSERT_TRUE(late.ok) << late.error;
    ASSERT_EQ(early.streams.size(), 1u);
    ASSERT_EQ(late.streams.size(), 1u);
    // Comparing the full bytes works because the extended configuration is longer than the
    // encoder's own.
    EXPECT_NE(early.streams[0].extradata, config);
    EXPECT_EQ(late.streams[0].extradata, config);
}

// ---- The same samples, both ways ----

class MultiStreamMatchesSingleStream : public MultiStreamWriteTest {
  protected:
    // Writes the plan both ways, compares return values and files, and leaves the probes in the
    // members for checks of content. A fatal failure in here returns only to the test, so each
    // test asks HasFatalFailure before it uses them.
    void WriteBothAndCompare(const Plan& plan, const std::string& stem, const char* extension) {
        const std::string multiPath = TempPath(stem + "-multi" + extension);
        const std::string singlePath = TempPath(stem + "-single" + extension);
        const RunResult multiRun = WriteMultiStream(plugin_, plan, multiPath);
        ASSERT_TRUE(multiRun.created);
        // Single-stream mode reads the same slots: they are set again there.
        const RunResult singleRun = WriteSingleStream(plugin_, plan, singlePath);
        ASSERT_TRUE(singleRun.created);
        // The same samples must also return the same numbers, call by call.
        EXPECT_EQ(multiRun.writeResults, singleRun.writeResults);
        multi_ = ProbeFile(multiPath, true);
        single_ = ProbeFile(singlePath, true);
        {
            SCOPED_TRACE("multi-stream file against single-stream file");
            ExpectSameFile(multi_, single_);
        }
        multiPath_ = multiPath;
    }

    // Filled by WriteBothAndCompare and empty until then. The path is that of the multi-stream
    // file, which the tests go on to decode.
    ProbedFile multi_, single_;
    std::string multiPath_;
};

TEST_F(MultiStreamMatchesSingleStream, ProresAndPcmMov) {
    const EncodedVideo prores = EncodeProresHq(128, 96, 12);
    ASSERT_TRUE(prores.ok) << prores.error;
    Plan plan;
    plan.container = Fourcc("AMOV");
    plan.hasVideo = plan.hasAudio = true;
    DescribeVideo(plan.videoDesc, Fourcc("apch"), 128, 96, 25.0);
    DescribeAudio(plan.audioDesc, Fourcc("PCMB"), 48000, 2, 1536000);
    plan.video = HostFrames(prores);
    // 1920 samples per video frame, as two 960-sample frames per host sample.
    plan.audio = PcmSamples(48000, 2, 12, 960, 2);
    plan.createParam = 5000000;
    InterleaveByTime(plan);
    // The plan is complete at this point: the interleaving has to come after both sample lists are
    // filled, since it builds the order from their times.
    WriteBothAndCompare(plan, "prores-pcm", ".mov");
    if (HasFatalFailure()) return;

    ASSERT_EQ(multi_.streams.size(), 2u);
    EXPECT_EQ(multi_.streams[0].codecName, "prores");
    EXPECT_EQ(multi_.streams[0].width, 128);
    EXPECT_EQ(multi_.streams[1].codecName, "pcm_s16be");
    EXPECT_EQ(multi_.streams[1].sampleRate, 48000);
    EXPECT_EQ(multi_.streams[1].channels, 2);
    EXPECT_EQ(multi_.PacketsOf(0).size(), 12u);
    // Twelve samples of 1920 at 4 bytes each make 92160 bytes, counted in bytes because the number
    // of PCM packets is up to the demuxer.
    EXPECT_EQ(PayloadBytes(multi_, 1), 12 * 1920 * 4);
    // Every picture arrives byte for byte.
    const auto videoPackets = multi_.PacketsOf(0);
    // Bounded by both lists, because the check of the count above is not fatal and either one
    // could be shorter.
    for (size_t i = 0; i < videoPackets.size() && i < prores.packets.size(); ++i)
        EXPECT_EQ(videoPackets[i]->hash,
                  Fnv1a64(prores.packets[i].data.data(), prores.packets[i].data.size()))
            << "picture " << i;
    ExpectDecodesCleanly(multiPath_, 0, 12, prores.frameHashes);
    // The expected count is taken from the probe itself, so this checks that each of those packets
    // decodes and not how many there are.
    ExpectDecodesCleanly(multiPath_, 1, static_cast<int>(multi_.PacketsOf(1).size()));
}

TEST_F(MultiStreamMatchesSingleStream, H264AndAacMp4) {
    const EncodedVideo h264 = EncodeH264(160, 120, 20, 0);
    ASSERT_TRUE(h264.ok) << h264.error;
    // An empty parameter set would count as contained in any configuration, so these two checks
    // give the searches further down their meaning.
    ASSERT_FALSE(h264.sps.empty());
    ASSERT_FALSE(h264.pps.empty());
    // At 1024 samples each, 38 packets last about 0.811 s, just longer than the 0.8 s of 20
    // pictures at 25 per second.
    const EncodedAudio aac = EncodeAacTone(48000, 2, 128000, 38);
    ASSERT_TRUE(aac.ok) << aac.error;
    Plan plan;
    plan.container = Fourcc("CMP4");
    plan.hasVideo = plan.hasAudio = true;
    DescribeVideo(plan.videoDesc, Fourcc("C264"), 160, 120, 25.0);
    DescribeAudio(plan.audioDesc, Fourcc("AAC "), 48000, 2, 128000);
    plan.sps = h264.sps;
    plan.pps = h264.pps;
    plan.audioConfig = aac.extradata;
    plan.video = HostFrames(h264);
    plan.audio = AacSamples(aac);
    InterleaveByTime(plan);
    WriteBothAndCompare(plan, "h264-aac", ".mp4");
    if (HasFatalFailure()) return;

    ASSERT_EQ(multi_.streams.size(), 2u);
    const ProbedStream& video = multi_.streams[0];
    EXPECT_EQ(video.codecName, "h264");
    EXPECT_EQ(video.width, 160);
    EXPECT_EQ(video.height, 120);
    // The parameter sets from the blob are in the track's configuration.
    EXPECT_TRUE(Contains(video.extradata, h264.sps)) << "SPS in avcC";
    EXPECT_TRUE(Contains(video.extradata, h264.pps)) << "PPS in avcC";
    const ProbedStream& audio = multi_.streams[1];
    EXPECT_EQ(audio.codecName, "aac");
    // Equal and not merely contained: the track must hold exactly the configuration that was sent
    // before init.
    EXPECT_EQ(audio.extradata, aac.extradata);
    EXPECT_EQ(multi_.PacketsOf(0).size(), 20u);
    // AAC packets are not joined on reading as PCM may be, so their number can be compared with
    // what was sent.
    EXPECT_EQ(multi_.PacketsOf(1).size(), 38u);
    // Comparing the picture hashes also proves the order, which matters if the encoder reordered
    // pictures and their times were carried over wrongly.
    ExpectDecodesCleanly(multiPath_, 0, 20, h264.frameHashes);
    ExpectDecodesCleanly(multiPath_, 1, 38);
}

}  // namespace
