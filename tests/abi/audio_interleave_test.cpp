// Audio beside video, written as a host writes a file: each video frame, then the audio that
// covers it. A MOV with ProRes and PCM (whose audio goes through the batching queue) and an MP4
// with H.264 and AAC must both come back with both streams whole and lasting as long.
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
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

using namespace vtest;

namespace {

// Ticks of 100 ns, the unit in which sample times and durations are handed to the plugin.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int kFps = 25;
// Equal to kFps, so the clip lasts exactly one second. CheckFile compares the video duration with
// a literal 1.0, so changing one of the two constants alone breaks that check.
constexpr int kFrames = 25;
constexpr int kWidth = 320, kHeight = 240;
constexpr int kRate = 48000;

// Start time of unit n at the given rate, in ticks. Adding half a divisor before the integer
// division rounds to nearest for non-negative n: sample 1024 at 48000 Hz gives 213333, sample 2048
// gives 426667. Callers take a duration as the difference of two such starts, so rounding errors
// never add up and neighbouring samples leave no gap or overlap.
int64_t TicksAt(int64_t n, int rate) {
    return (n * kTicksPerSecond * 2 + rate) / (2 * rate);
}

// Result of EncodeVideo. keys runs parallel to packets, one flag for each packet. When ok is
// false, error says why and packets may be incomplete, so the tests assert ok before they use the
// rest.
struct EncodedVideo {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> extradata;  // H.264: SPS and PPS in start-code form
    std::vector<std::vector<uint8_t>> packets;
    std::vector<bool> keys;
};

// A moving gradient, so that each picture differs.
void FillPicture(AVFrame* frame, int index) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    const bool wide = desc->comp[0].depth > 8;
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes shrink by the format's log2 factors, rounded up. 4:2:0 halves both
        // directions, giving 160x120 here, while 4:2:2 halves only the width, giving 160x240.
        const int w = plane == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
        const int h =
            plane == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        for (int y = 0; y < h; ++y) {
            // Rows are linesize bytes apart, which can exceed the visible width because of
            // alignment padding.
            uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
            for (int x = 0; x < w; ++x) {
                // Luma wraps at 256 and shifts by 8 per picture. Chroma stays within 128 to 159;
                // the mask also keeps a negative x - index in range, so x = 0 in picture 1 gives
                // 31 and thus 159.
                const int v = plane == 0 ? (x + y + index * 8) & 0xFF : 128 + ((x - index) & 31);
                if (wide) {
                    // Scales the 8-bit value to 10 bits, so 255 becomes 1020. A sample then takes
                    // two bytes, hence the 2 * x offset, and is stored in host byte order, which
                    // matches the little-endian pixel format only on a little-endian host.
                    const uint16_t v10 = static_cast<uint16_t>(v << 2);
                    std::memcpy(row + 2 * x, &v10, 2);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

// Encodes kFrames pictures with the named encoder; every packet is one picture in order (no
// frame reordering), so a picture's time is its index.
EncodedVideo EncodeVideo(const char* encoderName, AVPixelFormat pixFmt, bool globalHeader) {
    EncodedVideo out;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr) {
        out.error = std::string("no encoder ") + encoderName;
        return out;
    }
    // The FFmpeg free functions take the address of a pointer so that they can null it. These
    // deleters pass the address of their own parameter, which lets unique_ptr release the objects
    // on every early return.
    struct CodecFree {
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    };
    struct FrameFree {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    struct PacketFree {
        void operator()(AVPacket* p) const { av_packet_free(&p); }
    };
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = pixFmt;
    // One time base unit is one picture, which is why the loop below can use the bare index as
    // pts.
    ctx->time_base = AVRational{1, kFps};
    ctx->framerate = AVRational{kFps, 1};
    ctx->max_b_frames = 0;
    ctx->gop_size = 10;
    ctx->thread_count = 1;
    // Has to be set before avcodec_open2. It makes the encoder place its parameter sets in
    // extradata, where the H.264 test picks them up.
    if (globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (std::strcmp(encoderName, "libx264") == 0) {
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    } else {
        // Any encoder name other than libx264 lands here and gets a ProRes profile, so a third
        // encoder would need a branch of its own.
        ctx->profile = FF_PROFILE_PRORES_HQ;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        out.error = std::string("cannot open ") + encoderName;
        return out;
    }
    if (ctx->extradata_size > 0)
        out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    // Takes every packet that is ready and stops at the first non-zero result, be it "needs more
    // input", end of stream or an error. Errors are not told apart here; they show up as a wrong
    // packet count at the end.
    auto drain = [&]() {
        while (avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
            out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            out.keys.push_back((pkt->flags & AV_PKT_FLAG_KEY) != 0);
            av_packet_unref(pkt.get());
        }
    };
    for (int i = 0; i < kFrames; ++i) {
        // The format and size are set again for each picture because av_frame_unref below resets
        // them. A new buffer each time also matters, since the encoder may still hold a reference
        // to the previous one.
        frame->format = pixFmt;
        frame->width = kWidth;
        frame->height = kHeight;
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            out.error = "av_frame_get_buffer failed";
            return out;
        }
        FillPicture(frame.get(), i);
        frame->pts = i;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0) {
            out.error = "avcodec_send_frame failed";
            return out;
        }
        av_frame_unref(frame.get());
        drain();
    }
    // A null frame tells the encoder that no more input comes, so the last drain also receives the
    // packets it was holding back.
    avcodec_send_frame(ctx.get(), nullptr);
    drain();
    // One packet per picture is what lets WriteVideoFrame use the same index for packet, key flag
    // and time.
    out.ok = static_cast<int>(out.packets.size()) == kFrames;
    if (!out.ok) out.error = "encoder gave " + std::to_string(out.packets.size()) + " packets";
    return out;
}

// The NAL units of a start-code buffer, without their start codes.
std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& b) {
    std::vector<size_t> starts;  // first byte after each start code
    // Written as i + 3 <= size because size() - 3 would wrap around for a buffer shorter than
    // three bytes. Such a buffer yields no units.
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's own increment this moves past the whole start code.
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins, and the last one ends with the buffer. For
        // 00 00 00 01 67 64 00 00 00 01 68 the starts are 4 and 10; the first end is 7, then the
        // zero trimming lowers it to 6, leaving 67 64.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0) --end;  // the 4-byte form's leading zero
        units.emplace_back(b.begin() + static_cast<ptrdiff_t>(starts[k]),
                           b.begin() + static_cast<ptrdiff_t>(end));
    }
    return units;
}

double Seconds(const ProbedStream& s) {
    // The cast comes first so that the whole expression is computed in floating point; integer
    // division would drop the fraction.
    return static_cast<double>(s.duration) * s.timeBase.num / s.timeBase.den;
}

// Shared steps of both tests. A test fills row_, creates file_ at path_, alternates
// WriteVideoFrame with its own audio calls, closes the file and only then calls CheckFile, which
// reads the finished file back from disk.
class InterleaveTest : public testing::Test {
  protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // plugin_ without checking it again.
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        KTRec_Reset();
    }
    void TearDown() override {
        // row_.row is still null when a test stops before it asks for its row, and then there are
        // no functions to call. Otherwise the extra data is replaced by null and zero length, so
        // that nothing handed over by one test is left set for the next.
        if (!row_.row) return;
        row_.setAudioExtraData(nullptr, nullptr, 0, 0);
        row_.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
    }

    void WriteVideoFrame(const EncodedVideo& video, int i) {
        // A copy, so that the sample points to a writable buffer of its own while video stays
        // const. It must outlive the writeVideo call.
        std::vector<uint8_t> payload = video.packets[i];
        SampleBytes sample;
        sample.SetVideoPayload(payload.data(), static_cast<int32_t>(payload.size()));
        const int64_t pts = TicksAt(i, kFps);
        // Both time stamps are the same because the encoder does not reorder pictures. At 25 fps,
        // picture i starts at i * 400000 and lasts 400000 ticks.
        sample.SetTimes(pts, pts, TicksAt(i + 1, kFps) - pts);
        sample.SetKeyFrame(video.keys[i] ? 1 : 0);
        // The call is expected to report the full payload size, so a picture counts as written at
        // once, unlike queued PCM.
        EXPECT_EQ(row_.writeVideo(file_, sample.data(), 0), static_cast<int32_t>(payload.size()));
    }

    // Checks both streams of the written file: every packet there, every picture and every
    // audio sample decodable, and the two tracks lasting as long within a frame.
    void CheckFile(int videoCodecId, int audioCodecId, int64_t audioSamples, int audioPackets) {
        const ProbedFile probed = ProbeFile(path_, true, false);
        ASSERT_TRUE(probed.ok) << probed.error;
        ASSERT_EQ(probed.streams.size(), 2u);
        const ProbedStream& v = probed.streams[0];
        const ProbedStream& a = probed.streams[1];
        EXPECT_EQ(v.codecType, "video");
        EXPECT_EQ(v.codecId, videoCodecId);
        EXPECT_EQ(a.codecType, "audio");
        EXPECT_EQ(a.codecId, audioCodecId);
        EXPECT_EQ(probed.PacketsOf(0).size(), static_cast<size_t>(kFrames));
        if (audioPackets > 0) {
            EXPECT_EQ(probed.PacketsOf(1).size(), static_cast<size_t>(audioPackets));
        }
        EXPECT_NEAR(Seconds(v), 1.0, 1e-6);
        // The tolerance is one picture, 0.04 s. PCM fits exactly, while 47 AAC frames hold 48128
        // samples, about 1.0027 s.
        EXPECT_NEAR(Seconds(a), Seconds(v), 1.0 / kFps);

        const DecodedStream pictures = DecodeAllFrames(path_, 0);
        ASSERT_TRUE(pictures.ok) << pictures.error;
        EXPECT_EQ(pictures.framesDecoded, kFrames);
        EXPECT_EQ(pictures.decodeErrors, 0);
        EXPECT_EQ(pictures.width, kWidth);
        const DecodedStream sound = DecodeAllFrames(path_, 1);
        ASSERT_TRUE(sound.ok) << sound.error;
        EXPECT_EQ(sound.decodeErrors, 0);
        EXPECT_EQ(sound.samplesDecoded, audioSamples);

        // ffprobe, the second opinion, agrees on the durations.
        int exitCode = -1;
        const std::string json =
            FfprobeJson(path_, "-show_entries stream=index,codec_type,duration", &exitCode);
        EXPECT_EQ(exitCode, 0);
        std::vector<double> durations;
        const std::string key = "\"duration\": \"";
        // Searching on from at + 1 finds the next occurrence of the key, and stod stops reading at
        // the closing quote. The request names only stream entries, so one duration per stream is
        // expected, in stream order.
        for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1))
            durations.push_back(std::stod(json.substr(at + key.size())));
        ASSERT_EQ(durations.size(), 2u) << json;
        EXPECT_NEAR(durations[0], 1.0, 1e-6);
        EXPECT_NEAR(durations[1], durations[0], 1.0 / kFps);
    }

    PluginLibrary plugin_;
    // Stays empty until a test asks plugin_ for the row of its file type; TearDown relies on this.
    SingleStreamRow row_;
    void* file_ = nullptr;
    std::string path_;
};

// ProRes video with 16-bit PCM: a video frame, then its 1920 audio samples as one sample of two
// 960-sample frames. The audio goes through the queue: fifteen samples make a batch of 30
// frames, which the sixteenth call writes; the rest is written at the close, after every picture.
TEST_F(InterleaveTest, MovWithProresAndPcm) {
    const EncodedVideo video = EncodeVideo("prores_ks", AV_PIX_FMT_YUV422P10LE, false);
    ASSERT_TRUE(video.ok) << video.error;
    row_ = plugin_.SingleStream(Fourcc("AMOV"));
    ASSERT_NE(row_.row, nullptr);
    MediaInfoBytes info;
    info.SetFileFourcc(Fourcc("AMOV"));
    info.SetNoVideo(0);
    info.SetVideoFourcc(Fourcc("apch"));
    info.SetVideoWidth(kWidth);
    info.SetVideoHeight(kHeight);
    info.SetVideoFramerate(kFps);
    info.SetVideoBitrate(20000000);
    info.SetNoAudio(0);
    info.SetAudioFourcc(Fourcc("PCMB"));
    info.SetAudioBitsPerSample(16);
    info.SetAudioChannels(2);
    info.SetAudioSamplerate(kRate);
    // 32 bits per stereo sample, two channels of 16 bits, which makes 1536000 bits per second.
    info.SetAudioBitrate(kRate * 32);
    path_ = TempPath("prores-pcm.mov");
    file_ = row_.create(U16(path_).c_str(), info.data(), 0);
    ASSERT_NE(file_, nullptr);

    // 1920 samples. The division must come out even, otherwise the audio would fall short of the
    // video.
    const int perFrame = kRate / kFps;
    const std::vector<uint8_t> pcm = PcmS16beTone(kRate, 2, perFrame * kFrames);
    int64_t audioReported = 0;
    for (int i = 0; i < kFrames; ++i) {
        WriteVideoFrame(video, i);
        // A stereo 16-bit sample takes 4 bytes, so picture i owns the 7680 bytes from i * 7680
        // onward.
        std::vector<uint8_t> payload(pcm.begin() + static_cast<ptrdiff_t>(i) * perFrame * 4,
                                     pcm.begin() + static_cast<ptrdiff_t>(i + 1) * perFrame * 4);
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        const int64_t pts = TicksAt(static_cast<int64_t>(i) * perFrame, kRate);
        sample.SetTimes(pts, pts, TicksAt(static_cast<int64_t>(i + 1) * perFrame, kRate) - pts);
        // The frame count comes first, then the size of each frame in bytes. 960 samples of 4
        // bytes are 3840, which equals perFrame * 2, and the two sizes add up to the payload.
        std::vector<int32_t> sizes{2, perFrame * 2, perFrame * 2};
        const int32_t written = row_.writeAudio(file_, sample.data(), sizes.data(), 1);
        // Queued calls report 0. The call with i == 15 reports the 15 samples queued before it,
        // 115200 bytes, and not its own.
        EXPECT_EQ(written, i == 15 ? 15 * perFrame * 4 : 0) << "call " << i;
        audioReported += written;
    }
    // The ten samples from i = 15 to 24 are written during close and so never show up in a return
    // value. CheckFile proves that they arrived by counting all 48000 decoded samples.
    EXPECT_EQ(audioReported, 15 * perFrame * 4);
    row_.close(file_, nullptr, nullptr);
    file_ = nullptr;

    CheckFile(AV_CODEC_ID_PRORES, AV_CODEC_ID_PCM_S16BE, int64_t{perFrame} * kFrames, 0);
    // The PCM comes back bit for bit.
    const DecodedStream sound = DecodeAllFrames(path_, 1);
    ASSERT_EQ(sound.raw.size(), pcm.size());
    std::vector<uint8_t> bigEndian(sound.raw.size());
    // The decoder delivers 16-bit samples in host order, so on a little-endian machine each byte
    // pair is swapped before it is compared with the big-endian source.
    for (size_t i = 0; i + 1 < sound.raw.size(); i += 2) {
        bigEndian[i] = sound.raw[i + 1];
        bigEndian[i + 1] = sound.raw[i];
    }
    EXPECT_TRUE(bigEndian == pcm) << "decoded PCM differs";
}

// H.264 ("VT64", SPS and PPS handed over beside the file) with AAC: after each video frame, the
// AAC frames that start before the frame ends, as one sample.
TEST_F(InterleaveTest, Mp4WithH264AndAac) {
    // The global header flag is needed here because SPS and PPS are read from extradata below.
    const EncodedVideo video = EncodeVideo("libx264", AV_PIX_FMT_YUV420P, true);
    ASSERT_TRUE(video.ok) << video.error;
    const std::vector<std::vector<uint8_t>> units = NalUnits(video.extradata);
    ASSERT_EQ(units.size(), 2u);
    // The low five bits of the first byte hold the NAL unit type. The order matters, since
    // units[0] is passed as SPS and units[1] as PPS.
    ASSERT_EQ(units[0][0] & 0x1F, 7);        // SPS
    ASSERT_EQ(units[1][0] & 0x1F, 8);        // PPS
    // 48000 / 1024 is 46 in integer division, which covers only 47104 samples; the extra frame
    // brings it to 47.
    const int aacFrames = kRate / 1024 + 1;  // enough to cover the second
    const EncodedAudio aac = EncodeAacTone(kRate, 2, 128000, aacFrames, 0x3);
    ASSERT_TRUE(aac.ok) << aac.error;

    row_ = plugin_.SingleStream(Fourcc("CMP4"));
    ASSERT_NE(row_.row, nullptr);
    // Both sets of codec data are handed over before create. The units are passed without start
    // codes, as NalUnits returns them.
    row_.setVideoExtraData(nullptr, units[0].data(), static_cast<int32_t>(units[0].size()),
                           units[1].data(), static_cast<int32_t>(units[1].size()));
    row_.setAudioExtraData(nullptr, aac.extradata.data(),
                           static_cast<int32_t>(aac.extradata.size()), 0);
    MediaInfoBytes info;
    info.SetFileFourcc(Fourcc("CMP4"));
    info.SetNoVideo(0);
    info.SetVideoFourcc(Fourcc("VT64"));
    info.SetVideoWidth(kWidth);
    info.SetVideoHeight(kHeight);
    info.SetVideoFramerate(kFps);
    info.SetVideoBitrate(1000000);
    info.SetNoAudio(0);
    info.SetAudioFourcc(Fourcc("AAC "));
    info.SetAudioChannels(2);
    info.SetAudioSamplerate(kRate);
    info.SetAudioBitrate(128000);
    path_ = TempPath("h264-aac.mp4");
    file_ = row_.create(U16(path_).c_str(), info.data(), 0);
    ASSERT_NE(file_, nullptr);

    size_t nextAudio = 0;
    int64_t audioBytes = 0, audioReported = 0;
    for (int i = 0; i < kFrames; ++i) {
        WriteVideoFrame(video, i);
        // Multiplied before dividing, so picture i ends at sample (i + 1) * 1920 with no rounding
        // loss.
        const int64_t frameEnd = static_cast<int64_t>(i + 1) * kRate / kFps;  // in samples
        size_t count = 0;
        // Counts the frames starting before the picture's end. Picture 0 ends at 1920 and takes
        // the frames at 0 and 1024. Picture 7 ends at 15360 and takes only the one at 14336,
        // because the next starts exactly at 15360 and belongs to picture 8. The last picture
        // takes two, bringing the total to 47.
        while (nextAudio + count < aac.packets.size() &&
               static_cast<int64_t>(nextAudio + count) * 1024 < frameEnd)
            ++count;
        if (count == 0) continue;
        std::vector<uint8_t> payload = Concatenate(aac.packets, nextAudio, count);
        std::vector<int32_t> sizes = FrameSizesOf(aac.packets, nextAudio, count);
        SampleBytes sample;
        sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
        const int64_t pts = TicksAt(static_cast<int64_t>(nextAudio) * 1024, kRate);
        // Start and end both come from running frame counts, so samples of one or two frames join
        // without a gap. The first sample runs from 0 to 426667 ticks.
        sample.SetTimes(pts, pts,
                        TicksAt(static_cast<int64_t>(nextAudio + count) * 1024, kRate) - pts);
        audioBytes += static_cast<int64_t>(payload.size());
        audioReported += row_.writeAudio(file_, sample.data(), sizes.data(), 1);
        nextAudio += count;
    }
    // Without ProRes every sample is written during its own call.
    EXPECT_EQ(audioReported, audioBytes);
    row_.close(file_, nullptr, nullptr);
    file_ = nullptr;

    // Uses nextAudio, the number of frames really handed over, for both the sample count and the
    // packet count. Each AAC frame must therefore come back as a packet of its own, although most
    // were passed in pairs.
    CheckFile(AV_CODEC_ID_H264, AV_CODEC_ID_AAC, static_cast<int64_t>(nextAudio) * 1024,
              static_cast<int>(nextAudio));
    const ProbedFile probed = ProbeFile(path_, true);
    ASSERT_TRUE(probed.ok);
    const auto audio = probed.PacketsOf(1);
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "audio packet " << i);
        // The payload must come through unchanged, and time stamps must count in samples from 0,
        // so the tick rounding on the way in leaves no trace in the file.
        EXPECT_EQ(audio[i]->data, aac.packets[i]);
        EXPECT_EQ(audio[i]->pts, static_cast<int64_t>(i) * 1024);
    }
}

}  // namespace
