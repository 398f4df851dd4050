// The write race: the same encoded samples written three ways, in turn, round after round, in
// one process. "plug-in" is qv_Vandry.so loaded and driven through its C callbacks as the host
// drives it; "direct" is a libavformat writer with the same container and stream set-up (for
// H.264 the way a remuxer writes it: avcC extradata and length-prefixed packets); "write()" puts
// the same bytes into a file with one write() per sample, the floor. Each run reports wall and
// CPU time, MB/s, samples/s, CPU per sample and the peak resident memory it added; the ratios
// are medians of the per-round ratios.
//
//   write_race [--rounds N] [--seconds S] [--dir DIR]... [--set prores|h264|both] [--tiny]
//   write_race --hour [--dir DIR]      an hour of 60 fps H.264 through the plug-in, memory logged
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/bitstream.h"
#include "host/encoder.h"
#include "host/media_records.h"
#include "host/plugin_library.h"
#include "host/plugin_log.h"
#include "host/plugin_writer.h"
#include "host/test_pattern.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

using host::Bytes;

// One sample as the host hands it over; times in 100-ns ticks.
struct Sample {
    // Also tells which payload list the index below refers to: the video payloads when true, the
    // audio payloads when false.
    bool video = true;
    size_t payload = 0;  // index into the workload's video or audio payloads
    int64_t pts = 0, dts = 0, duration = 0;
    bool key = false;
};

// Where the 4-byte prefixes of a length-prefixed payload sit, so that the plug-in's in-place
// rewrite to start codes can be undone with a few stores before the payload is handed over again.
struct Prefixes {
    // Pairs of the prefix's byte offset in the payload and the NAL unit's size, which is the value
    // the four bytes must hold again after a rewrite.
    std::vector<std::pair<size_t, uint32_t>> at;
};

// The input shared by the writers. Payloads are stored once and the schedule refers to them many
// times, so a long run needs little payload memory. Writers take it by non-const reference because
// the plug-in path alters video payloads; whoever does so must restore them before the next use.
struct Workload {
    std::string name;
    std::string extension;      // ".mov" or ".mp4"
    const char* muxer = "mov";  // libavformat's name, for the direct writer
    host::FileDescription desc;
    std::vector<Bytes> video, audio;
    std::vector<Prefixes> prefixes;  // H.264 only
    Bytes avcC;                      // H.264 only
    AVCodecID videoCodec = AV_CODEC_ID_NONE, audioCodec = AV_CODEC_ID_NONE;
    // Zero leaves the choice of tag to libavformat; only the ProRes workload sets it.
    uint32_t videoTag = 0;
    int bitsPerCodedSample = 0;
    // Read by the Make functions while they build the workload, so a different rate has to be set
    // before they are called, as Hour does.
    AVRational frameRate{25, 1};
    std::vector<Sample> schedule;  // decoding order across both tracks
    // Sum over the schedule, not over the stored payloads: a payload used ten times counts ten
    // times. This is the numerator of the MB/s figures.
    int64_t bytes = 0;
    int64_t videoSamples = 0, audioSamples = 0;
};

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;

// Rescales to 100-ns ticks, rounding to the nearest: one frame at 25 fps gives 400000, one at 60
// fps gives 166667, and 1024 samples at 48 kHz give 213333.
int64_t Ticks(int64_t value, AVRational base) {
    return av_rescale_q(value, base, AVRational{1, 10000000});
}

// Video packets cycled to `frames`, each cycle moved on by its length; audio packets, each
// `audioTicks` long, cycled in between so that both tracks advance together.
void BuildSchedule(Workload* w, const std::vector<host::EncodedPacket>& video, int64_t frames,
                   int64_t audioTicks) {
    const int64_t frameTicks = Ticks(1, av_inv_q(w->frameRate));
    // Added to the timestamps once per completed cycle, so they keep rising when the payloads
    // start over. With 50 packets at 25 fps a cycle is 20000000 ticks; frame 57 then uses packet 7
    // moved on by one cycle. The packets' own pts and dts must therefore already be in ticks.
    const int64_t cycleTicks = frameTicks * static_cast<int64_t>(video.size());
    int64_t audioPts = 0, audioIndex = 0;
    for (int64_t i = 0; i < frames; ++i) {
        const size_t k = static_cast<size_t>(i % static_cast<int64_t>(video.size()));
        const int64_t shift = (i / static_cast<int64_t>(video.size())) * cycleTicks;
        Sample s;
        s.payload = k;
        s.pts = video[k].pts + shift;
        s.dts = video[k].dts + shift;
        s.duration = frameTicks;
        s.key = video[k].key;
        // Audio goes in ahead of the picture until it reaches one frame beyond the picture's dts.
        // With 400000-tick frames and audio samples and a first dts of 0, the first picture is
        // preceded by audio at 0 and 400000, and each later picture by one more sample. The loop
        // ends only because audioTicks is positive; the emptiness test also guards the modulo
        // below.
        while (!w->audio.empty() && audioPts <= s.dts + frameTicks) {
            Sample a;
            a.video = false;
            a.payload = static_cast<size_t>(audioIndex % static_cast<int64_t>(w->audio.size()));
            a.pts = a.dts = audioPts;
            a.duration = audioTicks;
            w->schedule.push_back(a);
            w->bytes += static_cast<int64_t>(w->audio[a.payload].size());
            ++w->audioSamples;
            audioPts += audioTicks;
            ++audioIndex;
        }
        w->schedule.push_back(s);
        // The payload size is taken from the workload, since the callers have already moved the
        // data out of the packets passed in here.
        w->bytes += static_cast<int64_t>(w->video[k].size());
        ++w->videoSamples;
    }
}

// Renders, roughens and encodes the given number of pictures, then hands over the packets and the
// extradata. The grain argument is a bit mask: 0x3F lets the noise flip the low six bits of a
// colour byte, 0x0F the low four.
bool EncodeVideo(const host::VideoEncoderConfig& config, int frames, uint32_t grain,
                 std::vector<host::EncodedPacket>* out, Bytes* extradata, std::string* error) {
    // A fixed seed gives the same grain on every run, so the pictures fed to the encoder do not
    // vary between runs.
    uint32_t seed = 12345;
    host::VideoEncoder encoder;
    if (!encoder.Open(config, error)) return false;
    host::TestPattern pattern(config.width, config.height);
    const int stride = config.width * 4;
    std::vector<uint8_t> rgba(static_cast<size_t>(stride) * config.height);
    for (int i = 0; i < frames; ++i) {
        pattern.Render(i, frames, rgba.data(), stride);
        // Grain, so that the encoders spend what they would on camera pictures.
        for (size_t at = 0; at < rgba.size(); ++at) {
            // A linear congruential generator that relies on unsigned wrap-around. The noise is
            // taken from the top byte because the low bits of such a generator repeat after short
            // periods.
            seed = seed * 1664525u + 1013904223u;
            // Every fourth byte is alpha and stays as rendered.
            if (at % 4 != 3) rgba[at] = static_cast<uint8_t>(rgba[at] ^ ((seed >> 24) & grain));
        }
        if (!encoder.EncodeRgba(rgba.data(), stride, i, error)) return false;
    }
    // An encoder with B-frames holds pictures back, so the packet list is complete only after the
    // flush and must not be taken earlier.
    if (!encoder.Flush(error)) return false;
    *out = std::move(encoder.packets());
    *extradata = encoder.extradata();
    return true;
}

bool EncodeAudio(const host::AudioEncoderConfig& config, int samples,
                 std::vector<host::EncodedPacket>* out, Bytes* extradata, std::string* error) {
    host::AudioEncoder encoder;
    if (!encoder.Open(config, error)) return false;
    host::ToneSource tone(config.sampleRate);
    // An encoder with a fixed frame size is fed in chunks of that size; one that reports none gets
    // everything in a single call. With 1024-sample frames, 96000 samples take 94 calls, and the
    // last chunk is still full, so slightly more than was asked for is encoded.
    const int chunk = encoder.frameSize() > 0 ? encoder.frameSize() : samples;
    std::vector<float> pcm(static_cast<size_t>(chunk) * config.channels);
    for (int first = 0; first < samples; first += chunk) {
        tone.Render(first, chunk, pcm.data());
        if (!encoder.Encode(pcm.data(), chunk, first, error)) return false;
    }
    if (!encoder.Flush(error)) return false;
    *out = std::move(encoder.packets());
    *extradata = encoder.extradata();
    return true;
}

// ProRes 422 HQ with 24-bit stereo PCM in MOV, one PCM sample per picture.
bool MakeProres(int width, int height, int64_t frames, Workload* w, std::string* error) {
    w->name = "ProRes 422 HQ " + std::to_string(width) + "x" + std::to_string(height) + " + PCM";
    w->extension = ".mov";
    w->muxer = "mov";
    host::VideoEncoderConfig vc;
    vc.encoder = "prores_ks";
    vc.pixelFormat = AV_PIX_FMT_YUV422P10LE;
    vc.width = width;
    vc.height = height;
    vc.frameRate = w->frameRate;
    vc.options = {{"profile", "hq"}};
    std::vector<host::EncodedPacket> video;
    Bytes extradata;
    // Eight pictures are enough because each ProRes picture is coded on its own, so the cycle can
    // restart at any point. The extradata is not used for this workload.
    if (!EncodeVideo(vc, 8, 0x3F, &video, &extradata, error)) return false;
    // Only the data is moved out; the packets keep their timestamps and key flags, which
    // BuildSchedule reads further down.
    for (auto& p : video) w->video.push_back(std::move(p.data));

    // 1920 samples, which is the length of one picture at the workload's default of 25 fps.
    const int perFrame = kSampleRate / 25;
    // Sample rate and channel count stay at the configuration's defaults. The slicing below and
    // the stream descriptions count with kSampleRate and kChannels, so the two have to agree.
    host::AudioEncoderConfig ac;
    ac.encoder = "pcm_s24le";
    // FFmpeg's 24-bit PCM encoder takes 32-bit input and writes packed three-byte samples, hence
    // the factor 3 in the sample size below.
    ac.sampleFormat = AV_SAMPLE_FMT_S32;
    std::vector<host::EncodedPacket> audio;
    Bytes none;
    if (!EncodeAudio(ac, perFrame * 8, &audio, &none, error)) return false;
    // The PCM encoder hands back one packet per call: cut it into one sample per picture.
    const size_t sampleBytes = static_cast<size_t>(perFrame) * kChannels * 3;
    // Each slice is 1920 x 2 x 3 = 11520 bytes, so the eight pictures' worth of sound gives eight
    // payloads. A tail shorter than a slice is left out.
    for (const auto& p : audio)
        for (size_t at = 0; at + sampleBytes <= p.data.size(); at += sampleBytes)
            w->audio.emplace_back(p.data.begin() + at, p.data.begin() + at + sampleBytes);

    w->videoCodec = AV_CODEC_ID_PRORES;
    w->videoTag = host::MakeFourcc("apch");
    w->audioCodec = AV_CODEC_ID_PCM_S24LE;
    w->bitsPerCodedSample = 24;
    host::FileDescription& d = w->desc;
    d.container = host::kContainerMov;
    d.hasVideo = d.hasAudio = true;
    d.video.fourcc = host::MakeFourcc("apch");
    d.video.width = width;
    d.video.height = height;
    d.video.framerate = av_q2d(w->frameRate);
    // Estimated from the first picture: 1000000 bytes at 25 fps give 200000000 bits per second.
    // The product is formed in double and capped before the cast, since a large enough picture
    // would exceed the 32-bit field.
    d.video.bitrate = static_cast<int32_t>(
        std::min<double>(INT32_MAX, w->video[0].size() * 8.0 * av_q2d(w->frameRate)));
    d.audio.fourcc = host::MakeFourcc("PCMB");
    d.audio.samplerate = kSampleRate;
    d.audio.channels = kChannels;
    d.audio.bitsPerSample = 24;
    d.audio.bitrate = kSampleRate * kChannels * 24;
    for (host::EncodedPacket& p : video) p.duration = 0;
    BuildSchedule(w, video, frames, Ticks(perFrame, AVRational{1, kSampleRate}));
    return true;
}

// The avcC record a remuxer hands libavformat: version 1, profile, compatibility and level from
// the SPS, 4-byte lengths, one SPS and one PPS.
Bytes AvcCOf(const Bytes& sps, const Bytes& pps) {
    // The SPS must come without a start code and hold at least four bytes: byte 0 is the NAL
    // header, bytes 1 to 3 are profile, compatibility and level. 0xFF is six reserved one bits
    // plus length size minus one, here 3; 0xE1 is three reserved one bits plus an SPS count of 1.
    Bytes b = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    // Parameter set sizes are 16-bit big-endian in this record, unlike the 4-byte prefixes in the
    // packets.
    b.push_back(static_cast<uint8_t>(sps.size() >> 8));
    b.push_back(static_cast<uint8_t>(sps.size()));
    b.insert(b.end(), sps.begin(), sps.end());
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(pps.size() >> 8));
    b.push_back(static_cast<uint8_t>(pps.size()));
    b.insert(b.end(), pps.begin(), pps.end());
    return b;
}

// H.264 (libx264, B-frames) with AAC in MP4, the samples length-prefixed as hosts deliver them.
bool MakeH264(int width, int height, int64_t frames, Workload* w, std::string* error) {
    w->name = "H.264 " + std::to_string(width) + "x" + std::to_string(height) + " + AAC";
    w->extension = ".mp4";
    w->muxer = "mp4";
    host::VideoEncoderConfig vc;
    vc.encoder = "libx264";
    vc.pixelFormat = AV_PIX_FMT_YUV420P;
    vc.width = width;
    vc.height = height;
    vc.frameRate = w->frameRate;
    // The parameter sets are collected from the extradata below, so the encoder has to put them
    // there.
    vc.globalHeader = true;
    // The GOP length equals the 50 pictures encoded below, so the cycle is one GOP that opens with
    // a key frame and can follow itself. The bit rate grows with the picture: 1920x1080 asks for
    // 20736000 bits per second, 320x180 for 576000.
    vc.options = {{"preset", "veryfast"},
                  {"bf", "3"},
                  {"g", "50"},
                  {"b", std::to_string(width * height * 10)}};
    std::vector<host::EncodedPacket> video;
    Bytes extradata;
    if (!EncodeVideo(vc, 50, 0x0F, &video, &extradata, error)) return false;
    host::ParameterSets sets;
    host::CollectParameterSets(host::SplitStartCodes(extradata.data(), extradata.size()), &sets);
    // Both lists must have an entry, because the avcC record is built from the front of each.
    if (sets.sps.empty() || sets.pps.empty()) {
        *error = "libx264 gave no parameter sets";
        return false;
    }
    for (const auto& p : video) {
        Bytes prefixed;
        Prefixes where;
        // Turns a start-code access unit into length-prefixed form and notes where each prefix
        // lands. The offset has to be taken before the prefix is appended.
        for (const host::NalUnit& u : host::SplitStartCodes(p.data.data(), p.data.size())) {
            const uint32_t n = static_cast<uint32_t>(u.size);
            where.at.emplace_back(prefixed.size(), n);
            // Most significant byte first: a unit of 1000 bytes gets 00 00 03 E8.
            for (int s = 24; s >= 0; s -= 8) prefixed.push_back(static_cast<uint8_t>(n >> s));
            prefixed.insert(prefixed.end(), u.data, u.data + u.size);
        }
        w->video.push_back(std::move(prefixed));
        w->prefixes.push_back(std::move(where));
    }
    // The record carries just the first SPS and PPS, while the plug-in's description below
    // receives the complete lists.
    w->avcC = AvcCOf(sets.sps.front(), sets.pps.front());

    host::AudioEncoderConfig ac;
    ac.encoder = "aac";
    ac.sampleFormat = AV_SAMPLE_FMT_FLTP;
    ac.bitRate = 128000;
    std::vector<host::EncodedPacket> audio;
    Bytes asc;
    // Two seconds of tone, whose packets are then cycled for as long as the video lasts.
    if (!EncodeAudio(ac, kSampleRate * 2, &audio, &asc, error)) return false;
    for (auto& p : audio) w->audio.push_back(std::move(p.data));

    w->videoCodec = AV_CODEC_ID_H264;
    w->audioCodec = AV_CODEC_ID_AAC;
    host::FileDescription& d = w->desc;
    d.container = host::kContainerMp4;
    d.hasVideo = d.hasAudio = true;
    d.video.fourcc = host::MakeFourcc("VT64");
    d.video.width = width;
    d.video.height = height;
    d.video.framerate = av_q2d(w->frameRate);
    // The same figure as the encoder's target above; change them together.
    d.video.bitrate = width * height * 10;
    d.video.sps = host::JoinParameterSets(sets.sps);
    d.video.pps = host::JoinParameterSets(sets.pps);
    d.audio.fourcc = host::MakeFourcc("AAC ");
    d.audio.samplerate = kSampleRate;
    d.audio.channels = kChannels;
    d.audio.bitrate = 128000;
    // The audio configuration serves both sides: the plug-in gets it in the description and
    // WriteDirect copies it into the stream's extradata.
    d.audio.config = asc;
    BuildSchedule(w, video, frames, Ticks(1024, AVRational{1, kSampleRate}));
    return true;
}

// ---- the three writers ----

using Writer = std::function<bool(Workload&, const std::string&, std::string*)>;

// Opens the output through the plug-in, hands over the schedule in order and closes. The whole of
// this is timed, along with the few stores that restore the prefixes.
bool WriteThroughPlugin(const host::PluginLibrary& plugin, const host::PluginLog& log, Workload& w,
                        const std::string& path, std::string* error) {
    host::PluginFile out(plugin, log, host::WriteMode::kSingle);
    if (!out.Open(path, w.desc, error)) return false;
    // Only the H.264 workload records prefixes; ProRes payloads need no repair.
    const bool h264 = !w.prefixes.empty();
    for (const Sample& s : w.schedule) {
        if (s.video) {
            Bytes& payload = w.video[s.payload];
            if (!out.WriteVideo(payload.data(), static_cast<int32_t>(payload.size()), s.pts, s.dts,
                                s.duration, s.key, error))
                return false;
            // The plug-in leaves the host's buffer in start-code form; the next cycle needs it
            // length-prefixed again, which touches only the prefixes.
            if (h264)
                for (const auto& [at, n] : w.prefixes[s.payload].at)
                    for (int b = 0; b < 4; ++b)
                        payload[at + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
        } else {
            Bytes& payload = w.audio[s.payload];
            if (!out.WriteAudio(payload.data(), {static_cast<int32_t>(payload.size())}, s.pts,
                                s.duration, error))
                return false;
        }
    }
    // Closing happens inside the timed writer, so finishing the file counts towards the plug-in's
    // figures just as the trailer counts towards the direct writer's.
    out.Close();
    return true;
}

// Releases the output on every return path of WriteDirect. Freeing the format context does not
// close its I/O context, so that comes first; a null pb means it was not opened or has already
// been released.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// An output of our own over a file descriptor, for trying other write-buffer sizes: the file
// protocol of FFmpeg 5.1 writes in blocks of 256 KiB at most and refuses larger ones.
struct FdOutput {
    int fd = -1;
    // write() may accept less than it was given, so the loop goes on from where it stopped. A
    // result of zero counts as an error too, which keeps the loop from spinning.
    static int Write(void* opaque, uint8_t* data, int size) {
        const int fd = static_cast<FdOutput*>(opaque)->fd;
        for (int done = 0; done < size;) {
            const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
            if (n <= 0) return AVERROR(EIO);
            done += static_cast<int>(n);
        }
        return size;
    }
    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        const int fd = static_cast<FdOutput*>(opaque)->fd;
        // libavformat uses this value to ask for the size, not to move. Finding the end does move
        // the descriptor, so the old position is put back afterwards.
        if (whence == AVSEEK_SIZE) {
            const off_t here = ::lseek(fd, 0, SEEK_CUR), end = ::lseek(fd, 0, SEEK_END);
            ::lseek(fd, here, SEEK_SET);
            return end;
        }
        // AVSEEK_FORCE is a flag that can be combined with whence and means nothing to lseek, so
        // it is masked off.
        const off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
        return r < 0 ? AVERROR(errno) : r;
    }
};

// ioBuffer 0: avio_open2 and the file protocol, as the plug-in opens its output; otherwise an
// FdOutput with a buffer of that many bytes.
bool WriteDirect(Workload& w, const std::string& path, int ioBuffer, std::string* error) {
    // Declared before the format context's owner so that it is destroyed after it: the I/O context
    // keeps a pointer to this object.
    FdOutput fdOutput;
    AVFormatContext* raw = nullptr;
    // The muxer is chosen by name, so the file extension does not decide it.
    if (avformat_alloc_output_context2(&raw, nullptr, w.muxer, path.c_str()) < 0) {
        *error = "no muxer";
        return false;
    }
    std::unique_ptr<AVFormatContext, OutputCloser> out(raw);
    AVStream* video = avformat_new_stream(raw, nullptr);
    AVStream* audio = avformat_new_stream(raw, nullptr);
    if (!video || !audio) return false;
    AVCodecParameters* v = video->codecpar;
    v->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codec_id = w.videoCodec;
    v->codec_tag = w.videoTag;
    v->width = w.desc.video.width;
    v->height = w.desc.video.height;
    v->format = w.videoCodec == AV_CODEC_ID_PRORES ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P;
    v->bit_rate = w.desc.video.bitrate;
    video->time_base = av_inv_q(w.frameRate);
    video->avg_frame_rate = w.frameRate;
    AVDictionary* options = nullptr;
    // Extradata in avcC form tells the muxer that the packets are already length-prefixed, so it
    // stores them without converting start codes.
    if (!w.avcC.empty()) {
        // The stream parameters own this block and release it with libavformat's allocator, so it
        // must come from av_mallocz. The zeroed padding is required because FFmpeg's parsers may
        // read past the end.
        v->extradata =
            static_cast<uint8_t*>(av_mallocz(w.avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!v->extradata) return false;
        std::memcpy(v->extradata, w.avcC.data(), w.avcC.size());
        v->extradata_size = static_cast<int>(w.avcC.size());
    } else {
        av_dict_set(&options, "movflags", "write_colr", 0);
        // For 25/1 the track timescale becomes 25, so a picture lasts exactly one unit.
        av_dict_set_int(&options, "video_track_timescale", w.frameRate.num, 0);
    }
    AVCodecParameters* a = audio->codecpar;
    a->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codec_id = w.audioCodec;
    a->sample_rate = kSampleRate;
    av_channel_layout_default(&a->ch_layout, kChannels);
    a->bit_rate = w.desc.audio.bitrate;
    a->bits_per_coded_sample = w.bitsPerCodedSample;
    // The AAC packets are bare frames without their own headers, so a reader depends on the
    // configuration stored here. PCM needs neither this nor a frame size.
    if (w.audioCodec == AV_CODEC_ID_AAC) {
        a->frame_size = 1024;
        const Bytes& asc = w.desc.audio.config;
        a->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!a->extradata) return false;
        std::memcpy(a->extradata, asc.data(), asc.size());
        a->extradata_size = static_cast<int>(asc.size());
    }
    audio->time_base = AVRational{1, kSampleRate};
    if (ioBuffer == 0) {
        if (avio_open2(&raw->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
            *error = "cannot open " + path;
            return false;
        }
    } else {
        fdOutput.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Allocated with av_malloc because libavformat may free or replace the buffer of an I/O
        // context.
        auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(ioBuffer)));
        if (fdOutput.fd < 0 || !buffer) return false;
        raw->pb = avio_alloc_context(buffer, ioBuffer, 1, &fdOutput, nullptr, FdOutput::Write,
                                     FdOutput::Seek);
        if (!raw->pb) return false;
    }
    const int header = avformat_write_header(raw, &options);
    // The header call leaves unused entries in the dictionary, so it is freed here, before the
    // result is checked, to cover both outcomes.
    av_dict_free(&options);
    if (header < 0) {
        *error = "the header was refused";
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    const AVRational ticks{1, 10000000};
    bool ok = true;
    for (const Sample& s : w.schedule) {
        Bytes& payload = s.video ? w.video[s.payload] : w.audio[s.payload];
        AVStream* st = s.video ? video : audio;
        // The packet merely borrows the payload. Without a buffer reference libavformat does not
        // own the bytes, and the same payload can be sent again in the next cycle.
        packet->data = payload.data();
        packet->size = static_cast<int>(payload.size());
        packet->stream_index = st->index;
        // The time base is read from the stream each time because writing the header may have
        // replaced the one requested. At 1/25, a pts of 800000 ticks becomes 2.
        packet->pts = av_rescale_q(s.pts, ticks, st->time_base);
        packet->dts = av_rescale_q(s.dts, ticks, st->time_base);
        packet->duration = av_rescale_q(s.duration, ticks, st->time_base);
        // Every audio packet counts as a key packet; for video the encoder's flag decides.
        packet->flags = s.key || !s.video ? AV_PKT_FLAG_KEY : 0;
        // This call writes in the order given and does no interleaving of its own; the schedule
        // already has both tracks interleaved with rising dts.
        const int r = av_write_frame(raw, packet);
        if (r < 0) {
            *error = "a packet was refused: " + host::AvErrorText(r);
            ok = false;
            break;
        }
    }
    packet->data = nullptr;
    av_packet_free(&packet);
    // Runs after a refused packet as well, since it also releases what the muxer set up with the
    // header. It flushes the I/O context, so the descriptor can be closed afterwards.
    if (av_write_trailer(raw) < 0) ok = false;
    if (ioBuffer != 0) {
        // The current buffer is freed through the context, not through the local pointer, as it
        // may have been replaced. Freeing the context sets pb to null, which keeps OutputCloser
        // from closing it again.
        av_freep(&raw->pb->buffer);
        avio_context_free(&raw->pb);
        if (::close(fdOutput.fd) != 0) ok = false;
    }
    return ok;
}

// Sends the payloads in schedule order with no container around them. A short write is treated as
// a failure rather than continued, so a successful run has exactly one call per sample.
bool WritePlain(Workload& w, const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        *error = "cannot open " + path;
        return false;
    }
    bool ok = true;
    for (const Sample& s : w.schedule) {
        const Bytes& payload = s.video ? w.video[s.payload] : w.audio[s.payload];
        if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
            *error = "write() failed";
            ok = false;
            break;
        }
    }
    // The close stands first in the expression so that it also runs after a failed write.
    return ::close(fd) == 0 && ok;
}

// ---- measurement ----

struct Figures {
    // CPU time covers user and system time of the whole process, so with several threads at work
    // it can exceed the wall time.
    double wall = 0, cpu = 0;  // seconds
    double peakMiB = 0;        // resident memory added at the peak
};

// Returns the number after a label such as "VmRSS:". The label must include the colon, since
// parsing starts right after it; atol skips the blanks and stops at the unit. An unreadable file
// or an absent label gives 0.
long StatusKiB(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long value = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
    std::fclose(f);
    return value;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The kernel's peak-RSS mark is reset before each run, so each run's peak stands on its own.
void ResetPeak() {
    // Hands free heap pages back to the kernel first; otherwise a run could reuse memory left
    // resident by the one before and seem to need none.
    malloc_trim(0);
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
        // Writing 5 to clear_refs resets the VmHWM mark to the current resident size. If the file
        // cannot be opened, the older and possibly higher mark stays.
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Runs one writer once on a fresh file. Removing the file, resetting the peak and reading the
// memory figures stay outside the wall-clock interval.
bool Measure(const Writer& writer, Workload& w, const std::string& path, Figures* out,
             std::string* error) {
    ::unlink(path.c_str());
    ResetPeak();
    // Has to follow the reset, so that the baseline and the peak mark start from the same state.
    const long rssBefore = StatusKiB("VmRSS:");
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = writer(w, path, error);
    const auto t1 = std::chrono::steady_clock::now();
    out->cpu = CpuSeconds() - cpu0;
    out->wall = std::chrono::duration<double>(t1 - t0).count();
    // The two readings come from separate moments, so a negative difference is clamped to 0.
    out->peakMiB = std::max(0L, StatusKiB("VmHWM:") - rssBefore) / 1024.0;
    ::unlink(path.c_str());
    return ok;
}

// Takes a copy because it sorts. An even count gives the mean of the middle pair: 1, 2, 4, 10
// yields 3. An empty list yields 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Contender {
    std::string name;
    Writer write;
    // Entry r belongs to counted round r for each contender, which is what lets Race pair the runs
    // by index.
    std::vector<Figures> runs;
};

bool Race(Workload& w, const std::string& dir, int rounds, std::vector<Contender>& contenders) {
    const std::string path = dir + "/write-race-" + std::to_string(::getpid()) + w.extension;
    // The contenders are reused for each workload and directory, so results from the previous race
    // must go first.
    for (Contender& c : contenders) c.runs.clear();
    for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms the caches and is not counted
        for (size_t k = 0; k < contenders.size(); ++k) {
            // Each round starts with another contender, so none always runs first.
            Contender& c = contenders[(k + static_cast<size_t>(r)) % contenders.size()];
            Figures f;
            std::string error;
            if (!Measure(c.write, w, path, &f, &error)) {
                std::fprintf(stderr, "write_race: %s failed: %s\n", c.name.c_str(), error.c_str());
                return false;
            }
            // Round 0 is run and measured like the others but dropped here, leaving exactly as
            // many entries as the requested rounds.
            if (r > 0) c.runs.push_back(f);
        }
    }
    std::printf("\n%s on %s: %lld video + %lld audio samples, %.1f MB, %d rounds\n", w.name.c_str(),
                dir.c_str(), static_cast<long long>(w.videoSamples),
                static_cast<long long>(w.audioSamples), w.bytes / 1e6, rounds);
    std::printf("  %-22s %9s %9s %10s %12s %12s %10s\n", "writer", "wall s", "cpu s", "MB/s",
                "samples/s", "cpu us/smp", "peak MiB");
    const double samples = static_cast<double>(w.schedule.size());
    for (const Contender& c : contenders) {
        std::vector<double> wall, cpu, peak;
        for (const Figures& f : c.runs) {
            wall.push_back(f.wall);
            cpu.push_back(f.cpu);
            peak.push_back(f.peakMiB);
        }
        // Times are medians, so a single disturbed round hardly shows; the peak printed below is
        // the highest of the counted runs instead.
        const double mw = Median(wall), mc = Median(cpu);
        std::printf("  %-22s %9.3f %9.3f %10.0f %12.0f %12.2f %10.1f\n", c.name.c_str(), mw, mc,
                    w.bytes / 1e6 / mw, samples / mw, mc * 1e6 / samples,
                    *std::max_element(peak.begin(), peak.end()));
    }
    // The first contender is divided by each of the others, so a ratio above 1 means it took
    // longer. Dividing within a round before taking the median cancels slow drifts of the machine
    // that affect both runs.
    for (size_t k = 1; k < contenders.size(); ++k) {
        std::vector<double> wall, cpu;
        for (int r = 0; r < rounds; ++r) {
            wall.push_back(contenders[0].runs[r].wall / contenders[k].runs[r].wall);
            cpu.push_back(contenders[0].runs[r].cpu / contenders[k].runs[r].cpu);
        }
        std::printf("  ratio %s / %s: wall %.3f (%.3f to %.3f), cpu %.3f\n",
                    contenders[0].name.c_str(), contenders[k].name.c_str(), Median(wall),
                    *std::min_element(wall.begin(), wall.end()),
                    *std::max_element(wall.begin(), wall.end()), Median(cpu));
    }
    std::fflush(stdout);
    return true;
}

// Heap in use, large blocks (which malloc maps on their own) included.
size_t HeapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// An hour of 60 fps H.264 (small pictures, so the file stays small) through the plug-in, the
// heap in use and the resident memory printed every ten minutes of media time.
int Hour(const host::PluginLibrary& plugin, const host::PluginLog& log, const std::string& dir,
         double minutes) {
    // The rate must be in place before MakeH264, which derives the encoder settings and the
    // schedule from it.
    Workload w;
    w.frameRate = AVRational{60, 1};
    std::string error;
    // Minutes times 60 seconds times 60 frames: 60 minutes give 216000 pictures.
    const int64_t frames = static_cast<int64_t>(minutes * 60 * 60);
    if (!MakeH264(320, 180, frames, &w, &error)) {
        std::fprintf(stderr, "write_race: %s\n", error.c_str());
        return 1;
    }
    const std::string path = dir + "/write-race-hour-" + std::to_string(::getpid()) + ".mp4";
    host::PluginFile out(plugin, log, host::WriteMode::kSingle);
    if (!out.Open(path, w.desc, &error)) {
        std::fprintf(stderr, "write_race: %s\n", error.c_str());
        return 1;
    }
    std::printf("%.0f minutes of 60 fps H.264 + AAC through the plug-in into %s\n", minutes,
                path.c_str());
    std::printf("  %8s %10s %12s %10s %14s\n", "minute", "samples", "heap MiB", "RSS MiB",
                "heap B/sample");
    // Taken after the workload is built and the file is open, so that the growth reported is what
    // the writing itself adds.
    const size_t heap0 = HeapBytes();
    // Ten minutes of media time in pictures: 36000 at 60 fps.
    const int64_t step = 10 * 60 * 60;
    int64_t written = 0, videoDone = 0;
    // 3600 pictures make a minute at 60 fps. The heap difference is formed in double because the
    // heap may also shrink, which would wrap in size_t; before the first sample the per-sample
    // figure is printed as 0.
    const auto report = [&]() {
        const size_t heap = HeapBytes();
        std::printf("  %8.0f %10lld %12.1f %10.1f %14.1f\n", videoDone / 3600.0,
                    static_cast<long long>(written), heap / 1048576.0, StatusKiB("VmRSS:") / 1024.0,
                    written ? (static_cast<double>(heap) - heap0) / written : 0.0);
        std::fflush(stdout);
    };
    report();
    for (const Sample& s : w.schedule) {
        Bytes& payload = s.video ? w.video[s.payload] : w.audio[s.payload];
        const bool ok = s.video
                            ? out.WriteVideo(payload.data(), static_cast<int32_t>(payload.size()),
                                             s.pts, s.dts, s.duration, s.key, &error)
                            : out.WriteAudio(payload.data(), {static_cast<int32_t>(payload.size())},
                                             s.pts, s.duration, &error);
        if (!ok) {
            std::fprintf(stderr, "write_race: %s\n", error.c_str());
            return 1;
        }
        // The same repair as in WriteThroughPlugin: the 50 stored payloads come round again and
        // again, and each must be length-prefixed when handed over.
        if (s.video)
            for (const auto& [at, n] : w.prefixes[s.payload].at)
                for (int b = 0; b < 4; ++b)
                    payload[at + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
        ++written;
        // The counter moves only for video, and the modulo sees the new value, so the first report
        // in the loop follows picture 36000.
        if (s.video && ++videoDone % step == 0) report();
    }
    // The close is timed on its own, apart from the per-sample writes. The peak printed with it
    // covers the process since its start, as nothing resets the mark in this mode.
    const auto t0 = std::chrono::steady_clock::now();
    out.Close();
    std::printf("  closed in %.2f s; peak RSS %.1f MiB\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                StatusKiB("VmHWM:") / 1024.0);
    ::unlink(path.c_str());
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: write_race [--rounds N] [--seconds S] [--dir DIR]... "
                 "[--set prores|h264|both] [--io] [--tiny]\n"
                 "       write_race --hour [--minutes M] [--dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    double seconds = 12, minutes = 60;
    std::vector<std::string> dirs;
    std::string set = "both";
    bool tiny = false, hour = false, io = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails its test below and ends in the usage
        // text instead of reading past the arguments.
        const bool more = i + 1 < argc;
        if (a == "--rounds" && more) {
            // At least one round is kept, since Race takes the minimum and maximum of the counted
            // runs. Text that is not a number parses as 0 and becomes 1.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && more) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--minutes" && more) {
            minutes = std::atof(argv[++i]);
        } else if (a == "--dir" && more) {
            dirs.push_back(argv[++i]);
        } else if (a == "--set" && more) {
            set = argv[++i];
        } else if (a == "--tiny") {
            tiny = true;
        } else if (a == "--hour") {
            hour = true;
        } else if (a == "--io") {
            io = true;  // also the direct writer with write buffers of other sizes
        } else {
            return Usage();
        }
    }
    if (dirs.empty()) dirs.push_back(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");

    host::PluginLog log;
    log.Configure("", "", "write_race");
    log.CaptureFfmpegMessages();  // keeps av_dump_format and the like off the terminal
    std::string error;
    std::unique_ptr<host::PluginLibrary> plugin =
        host::PluginLibrary::Load(host::DefaultPluginPath(), &error);
    if (!plugin) {
        std::fprintf(stderr, "write_race: %s\n", error.c_str());
        return 1;
    }
    // This mode uses just the first directory. With --tiny it covers half a minute, or 1800
    // pictures, so only the starting report appears before the closing line.
    if (hour) return Hour(*plugin, log, dirs.front(), tiny ? 0.5 : minutes);

    const int width = tiny ? 64 : 1920, height = tiny ? 64 : 1080;
    // The default 12 seconds give 300 pictures at 25 fps; --tiny gives 12, the half being cut off.
    const int64_t frames = static_cast<int64_t>((tiny ? 0.5 : seconds) * 25);
    // Applied after parsing, so it overrides --rounds wherever that stood on the command line.
    if (tiny) rounds = 1;
    std::vector<Workload> workloads;
    if (set == "prores" || set == "both") {
        workloads.emplace_back();
        if (!MakeProres(width, height, frames, &workloads.back(), &error)) {
            std::fprintf(stderr, "write_race: ProRes: %s\n", error.c_str());
            return 1;
        }
    }
    if (set == "h264" || set == "both") {
        workloads.emplace_back();
        if (!MakeH264(width, height, frames, &workloads.back(), &error)) {
            std::fprintf(stderr, "write_race: H.264: %s\n", error.c_str());
            return 1;
        }
    }
    // An unknown --set value matches neither branch above and is caught here.
    if (workloads.empty()) return Usage();

    // The plug-in must stay first, because Race uses entry 0 as the numerator of its ratios. Its
    // lambda refers to the library and the log by reference; both outlive this list.
    std::vector<Contender> contenders = {
        {"plug-in",
         [&](Workload& w, const std::string& p, std::string* e) {
             return WriteThroughPlugin(*plugin, log, w, p, e);
         },
         {}},
        // The plug-in's own output set-up: avio_open2 and the file protocol.
        {"direct libavformat",
         [](Workload& w, const std::string& p, std::string* e) { return WriteDirect(w, p, 0, e); },
         {}},
        {"write()", WritePlain, {}},
    };
    // The extra writers run the same direct path over an FdOutput, with buffers from 65536 to
    // 4194304 bytes.
    if (io) {
        for (int kib : {64, 256, 1024, 4096})
            contenders.push_back({"direct, " + std::to_string(kib) + " KiB buffer",
                                  [kib](Workload& w, const std::string& p, std::string* e) {
                                      return WriteDirect(w, p, kib << 10, e);
                                  },
                                  {}});
    }
    // Each workload is raced in each directory, and the first failure ends the program with status
    // 1.
    for (Workload& w : workloads)
        for (const std::string& dir : dirs)
            if (!Race(w, dir, rounds, contenders)) return 1;
    return 0;
}
