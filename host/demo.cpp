// The demo: a synthetic picture and tone, encoded here with libavcodec, written through the
// plug-in in the four shapes the host uses most, then read back, decoded and reported.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/bitstream.h"
#include "host/commands.h"
#include "host/encoder.h"
#include "host/media_report.h"
#include "host/test_pattern.h"

namespace host {

namespace {

// At 48000 Hz one picture spans exactly 1920 audio samples, so picture and audio boundaries meet
// without rounding.
constexpr AVRational kFrameRate{25, 1};
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;

// `encoder`, `pixelFormat`, `options` and `globalHeader` configure the libavcodec side in
// EncodeClip; the fourcc and the two profile fields go into the description the plug-in receives.
// The two halves must describe the same codec.
struct DemoVideo {
    const char* encoder;
    AVPixelFormat pixelFormat;
    CodecOptions options;
    uint32_t fourcc;
    int32_t proresAlpha;
    int32_t dnxProfile;
    bool globalHeader;
};

struct DemoAudio {
    const char* encoder;
    AVSampleFormat sampleFormat;
    uint32_t fourcc;
    int32_t bitsPerSample;
    // 0 for PCM, where Describe works the rate out from the sample size instead.
    int64_t bitRate;
    int framesPerSample;  // encoded frames handed over per sample, with frameSizes
};

struct DemoFile {
    const char* name;
    const char* title;
    uint32_t container;
    WriteMode mode;
    DemoVideo video;
    DemoAudio audio;
};

// One row per output file, processed in this order by RunDemo. Only the H.264 row asks for a
// global header, because Describe takes its SPS and PPS from the extradata.
const DemoFile kDemoFiles[] = {
    {"prores_422hq_pcm24.mov",
     "ProRes 422 HQ + 24-bit PCM in MOV",
     kContainerMov,
     WriteMode::kSingle,
     {"prores_ks", AV_PIX_FMT_YUV422P10LE, {{"profile", "hq"}}, MakeFourcc("apch"), 0, 0, false},
     {"pcm_s24le", AV_SAMPLE_FMT_S32, MakeFourcc("PCMB"), 24, 0, 1}},
    {"prores_4444_alpha.mov",
     "ProRes 4444 with alpha + 32-bit float PCM in MOV",
     kContainerMov,
     WriteMode::kSingle,
     {"prores_ks",
      AV_PIX_FMT_YUVA444P10LE,
      {{"profile", "4444"}, {"alpha_bits", "16"}},
      MakeFourcc("ap4h"),
      1,
      0,
      false},
     {"pcm_f32be", AV_SAMPLE_FMT_FLT, MakeFourcc("PCMB"), 32, 0, 1}},
    // 'VT64': the stream counts in 1/fps units rather than the host's 100-ns ticks.
    {"h264_aac_multistream.mp4",
     "H.264 (B-frames) + AAC in MP4",
     kContainerMp4,
     WriteMode::kMulti,
     {"libx264",
      AV_PIX_FMT_YUV420P,
      {{"preset", "veryfast"}, {"bf", "2"}, {"g", "25"}},
      MakeFourcc("VT64"),
      0,
      0,
      true},
     {"aac", AV_SAMPLE_FMT_FLTP, MakeFourcc("AAC "), 16, 128000, 4}},
    {"dnxhr_hq_pcm16.mov",
     "DNxHR HQ + 16-bit PCM in MOV",
     kContainerMov,
     WriteMode::kSingle,
     {"dnxhd", AV_PIX_FMT_YUV422P, {{"profile", "dnxhr_hq"}}, MakeFourcc("AVHD"), 0, 3, false},
     {"pcm_s16be", AV_SAMPLE_FMT_S16, MakeFourcc("PCMB"), 16, 0, 1}},
};

// What one clip hands from EncodeClip to Describe and WriteClip. Packet times are already in
// 100-ns units, and `frames` is the picture count the read-back must match.
struct Encoded {
    std::vector<EncodedPacket> video, audio;
    std::vector<uint8_t> videoExtradata, audioExtradata;
    int64_t frames = 0;
};

// Encodes the whole clip into memory before the plug-in sees any of it, since Describe needs the
// final extradata and the total packet size before the file is opened.
bool EncodeClip(const DemoFile& file, const DemoOptions& options, Encoded* out,
                std::string* error) {
    VideoEncoder video;
    VideoEncoderConfig vc;
    vc.encoder = file.video.encoder;
    vc.pixelFormat = file.video.pixelFormat;
    vc.width = options.width;
    vc.height = options.height;
    vc.frameRate = kFrameRate;
    vc.globalHeader = file.video.globalHeader;
    vc.options = file.video.options;
    if (!video.Open(vc, error)) return false;

    AudioEncoder audio;
    AudioEncoderConfig ac;
    ac.encoder = file.audio.encoder;
    ac.sampleFormat = file.audio.sampleFormat;
    ac.sampleRate = kSampleRate;
    ac.channels = kChannels;
    ac.bitRate = file.audio.bitRate;
    if (!audio.Open(ac, error)) return false;

    // Rounds to whole pictures and keeps at least one: 3.0 s gives 75, and 0 s still gives 1.
    const int64_t frames =
        std::max<int64_t>(1, std::llround(options.seconds * kFrameRate.num / kFrameRate.den));
    // Derived from the picture count, not from the requested seconds, so both tracks end together:
    // 75 pictures give 144000 samples.
    const int64_t totalSamples = frames * kSampleRate * kFrameRate.den / kFrameRate.num;
    TestPattern pattern(options.width, options.height);
    ToneSource tone(kSampleRate);
    const int stride = options.width * 4;
    std::vector<uint8_t> rgba(static_cast<size_t>(stride) * options.height);
    std::vector<float> samples;

    // 0 means the encoder takes a block of any length, and each picture then gets its 1920 samples
    // in one call.
    const int fixed = audio.frameSize();
    int64_t audioDone = 0;
    for (int64_t i = 0; i < frames; ++i) {
        pattern.Render(static_cast<int>(i), static_cast<int>(frames), rgba.data(), stride);
        if (!video.EncodeRgba(rgba.data(), stride, i, error)) return false;
        // Audio up to the end of this picture, in the encoder's frame size when it has one.
        const int64_t until = (i + 1) * kSampleRate * kFrameRate.den / kFrameRate.num;
        // With a frame size of 1024, picture 0 allows one frame and leaves 896 samples waiting;
        // picture 1 raises the limit to 3840, which allows two more and brings audioDone to 3072.
        while (audioDone < until) {
            int64_t count = until - audioDone;
            if (fixed > 0) {
                // A partial frame waits for the next picture, because a fixed-size encoder accepts
                // a short frame only as its last one. On the last picture nothing more is coming,
                // so the rest goes out short.
                if (count < fixed && i + 1 < frames) break;
                // For 144000 samples in frames of 1024 this gives 140 full frames and a last one
                // of 640.
                count = std::min<int64_t>(fixed, totalSamples - audioDone);
            }
            samples.resize(static_cast<size_t>(count * kChannels));
            // The tone is rendered from its absolute sample position, so block sizes do not affect
            // where each block starts.
            tone.Render(audioDone, static_cast<int>(count), samples.data());
            if (!audio.Encode(samples.data(), static_cast<int>(count), audioDone, error))
                return false;
            audioDone += count;
        }
    }
    // Encoders hold pictures and audio back, so packets are complete only after both flushes;
    // moving the lists out earlier would lose the tail.
    if (!video.Flush(error) || !audio.Flush(error)) return false;
    out->video = std::move(video.packets());
    out->audio = std::move(audio.packets());
    out->videoExtradata = video.extradata();
    out->audioExtradata = audio.extradata();
    out->frames = frames;
    return true;
}

// Builds the track description from the table row and the encoded result. The tracks are described
// with the same constants EncodeClip used to set up the encoders.
FileDescription Describe(const DemoFile& file, const DemoOptions& options, const Encoded& e) {
    FileDescription d;
    d.container = file.container;
    d.hasVideo = d.hasAudio = true;
    VideoTrack& v = d.video;
    v.fourcc = file.video.fourcc;
    v.width = options.width;
    v.height = options.height;
    v.framerate = av_q2d(kFrameRate);
    int64_t bytes = 0;
    for (const EncodedPacket& p : e.video) bytes += static_cast<int64_t>(p.data.size());
    // Average rate: total bits times pictures per second, over the picture count. 3000000 bytes in
    // 75 pictures at 25 fps give 8000000 bits per second. The sum is done in double and capped
    // before the cast, so a huge clip cannot overflow the 32-bit field.
    v.bitrate = static_cast<int32_t>(std::min<double>(
        INT32_MAX, bytes * 8.0 * av_q2d(kFrameRate) / std::max<int64_t>(1, e.frames)));
    v.proresAlpha = file.video.proresAlpha;
    v.dnxProfile = file.video.dnxProfile;
    v.primaries = v.transfer = v.matrix = kColourBt709;
    // The extradata holds start-code units. Other unit types in it are skipped, and the sets are
    // copied, so nothing in the description points back into `e`.
    if (IsH264Fourcc(v.fourcc)) {
        ParameterSets sets;
        CollectParameterSets(SplitStartCodes(e.videoExtradata.data(), e.videoExtradata.size()),
                             &sets);
        v.sps = JoinParameterSets(sets.sps);
        v.pps = JoinParameterSets(sets.pps);
    }
    AudioTrack& a = d.audio;
    a.fourcc = file.audio.fourcc;
    a.samplerate = kSampleRate;
    a.channels = kChannels;
    a.bitsPerSample = file.audio.bitsPerSample;
    // For PCM the rate is exact: 48000 x 2 x 24 = 2304000 bits per second.
    a.bitrate = file.audio.bitRate > 0 ? static_cast<int32_t>(file.audio.bitRate)
                                       : kSampleRate * kChannels * file.audio.bitsPerSample;
    // For AAC the encoder's extradata is the AudioSpecificConfig, which a decoder needs because
    // the packets carry no headers of their own.
    if (file.audio.fourcc == MakeFourcc("AAC ")) a.config = e.audioExtradata;
    a.language = u"eng";
    return d;
}

// Hands the packets over in decoding-time order across the two tracks, as a host that
// interleaves its encoders' output does.
bool WriteClip(PluginFile& out, const DemoFile& file, Encoded& e, std::string* error) {
    size_t v = 0, a = 0;
    // At least 1, so every audio turn uses up a packet and the outer loop always ends.
    const size_t group = static_cast<size_t>(std::max(1, file.audio.framesPerSample));
    while (v < e.video.size() || a < e.audio.size()) {
        // Ties go to video, and once one track runs out the other is written to its end. Decoding
        // time is compared because B-frames put presentation times out of order.
        const bool takeVideo =
            a >= e.audio.size() || (v < e.video.size() && e.video[v].dts <= e.audio[a].dts);
        if (takeVideo) {
            EncodedPacket& p = e.video[v++];
            if (!out.WriteVideo(p.data.data(), static_cast<int32_t>(p.data.size()), p.pts, p.dts,
                                p.duration, p.key, error))
                return false;
            continue;
        }
        // Several audio frames end to end in one sample, described by frameSizes.
        std::vector<uint8_t> payload;
        std::vector<int32_t> sizes;
        // The sample takes the time of its first frame; the loop below advances `a`, so this is
        // read before it.
        const int64_t pts = e.audio[a].pts;
        int64_t duration = 0;
        // The plug-in spreads a sample's frames evenly over its duration, so only frames of
        // one length share a sample (the encoder's last frame is usually shorter).
        const int64_t frameDuration = e.audio[a].duration;
        for (size_t k = 0; k < group && a < e.audio.size(); ++k, ++a) {
            const EncodedPacket& p = e.audio[a];
            // The break leaves `a` on the odd frame, which then opens the next sample. The test is
            // skipped for k = 0, where the frame is compared with itself.
            if (k > 0 && p.duration != frameDuration) break;
            payload.insert(payload.end(), p.data.begin(), p.data.end());
            sizes.push_back(static_cast<int32_t>(p.data.size()));
            duration += p.duration;
        }
        if (!out.WriteAudio(payload.data(), sizes, pts, duration, error)) return false;
    }
    return true;
}

// Creates each parent in turn: "a/b/c" makes "a", then "a/b", then "a/b/c".
bool MakeDirectories(const std::string& path, std::string* error) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        partial = path.substr(0, i);
        // An absolute path starts with an empty piece before its first slash, which is no folder
        // to create.
        if (partial.empty()) continue;
        // EEXIST is accepted since parents usually exist already, but it is also what mkdir
        // reports for a plain file, hence the IsDirectory check after the loop.
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create the folder " + partial + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!IsDirectory(path)) {
        *error = path + " exists and is not a folder";
        return false;
    }
    return true;
}

// Cuts at the last dot, so the still for "dnxhr_hq_pcm16.mov" becomes "dnxhr_hq_pcm16.png".
std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

// Returns 0 only when every file was written, read back and matched. A failing file is counted and
// the next one still runs; only a missing folder or plug-in ends the run early.
int RunDemo(const CommonOptions& common, const DemoOptions& options) {
    std::string error;
    // Must come before LoadPlugin, whose default log lies inside this folder.
    if (!MakeDirectories(options.outDir, &error)) {
        PrintError(error);
        return 1;
    }
    // Declared before the plug-in pointer, so it is destroyed after it.
    PluginLog log;
    std::unique_ptr<PluginLibrary> plugin =
        LoadPlugin(common, options.outDir + "/vandry-host.log", "demo", &log);
    if (!plugin) return 1;

    const size_t count = sizeof kDemoFiles / sizeof kDemoFiles[0];
    std::printf("Vandry demo: %zu files, %.2f s of %dx%d at %d fps, into %s/\n", count,
                options.seconds, options.width, options.height, kFrameRate.num,
                options.outDir.c_str());
    std::printf("plug-in: %s\n", plugin->path().c_str());
    std::printf("plug-in log: %s\n\n", log.Where().c_str());

    int failures = 0;
    std::vector<FileReport> reports;
    for (size_t i = 0; i < count; ++i) {
        const DemoFile& file = kDemoFiles[i];
        const std::string path = options.outDir + "/" + file.name;
        std::printf("[%zu/%zu] %s, %s: ", i + 1, count, file.title, WriteModeName(file.mode));
        std::fflush(stdout);

        // Fresh for each file, so packets and extradata from one clip cannot reach the next.
        Encoded encoded;
        if (!EncodeClip(file, options, &encoded, &error)) {
            std::printf("FAILED\n");
            PrintError("encoding for " + path + ": " + error);
            ++failures;
            continue;
        }
        const FileDescription description = Describe(file, options, encoded);
        PluginFile out(*plugin, log, file.mode);
        if (!out.Open(path, description, &error) || !WriteClip(out, file, encoded, &error)) {
            // Closed before the unlink, so the writer is finished with the path when it is
            // removed.
            out.Close();
            ::unlink(path.c_str());  // nothing half-written stays behind
            std::printf("FAILED\n");
            PrintError(error);
            ++failures;
            continue;
        }
        // Closing comes before InspectFile, which has to read the finished file from disk.
        out.Close();
        std::printf("%s (%lld video samples, %lld audio samples handed over)\n", path.c_str(),
                    static_cast<long long>(out.videoSamples()),
                    static_cast<long long>(out.audioSamples()));

        FileReport report = InspectFile(path, options.outDir + "/" + Stem(file.name) + ".png");
        bool ok = report.Clean();
        std::string problem;
        const StreamReport* video = nullptr;
        const StreamReport* audio = nullptr;
        // Takes the first stream of each type. The pointers lead into report.streams, so they must
        // not be used after the report is moved into the list below.
        for (const StreamReport& s : report.streams) {
            if (s.type == "video" && !video) video = &s;
            if (s.type == "audio" && !audio) audio = &s;
        }
        if (video == nullptr || audio == nullptr) {
            ok = false;
            problem = "expected one video and one audio track";
        } else if (video->frames != encoded.frames) {
            ok = false;
            problem = "wrote " + std::to_string(encoded.frames) + " pictures, decoded " +
                      std::to_string(video->frames);
        } else if (report.still.empty()) {
            ok = false;
            problem = "no still saved";
        }
        // Adds to an error the report already has, separated by "; ", so neither message hides the
        // other.
        if (!problem.empty()) report.error += (report.error.empty() ? "" : "; ") + problem;
        // Files that failed earlier left the loop with `continue`, so each file counts at most
        // once.
        if (!ok) ++failures;
        reports.push_back(std::move(report));
    }

    std::printf("\nRead back with libavformat and decoded with libavcodec:\n\n");
    // Covers only files that reached the read-back; encoding and writing failures were printed
    // when they happened.
    for (const FileReport& r : reports) {
        PrintReport(r, stdout);
        std::printf("\n");
    }
    if (failures > 0) {
        std::printf("%d of %zu files failed%s\n", failures, count, log.Hint().c_str());
        return 1;
    }
    std::printf("All %zu files written and decoded without error.\n", count);
    return 0;
}

}  // namespace host
