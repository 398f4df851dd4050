// remux: the encoded streams of an existing file, handed to the plug-in sample by sample as the
// host hands over what its encoders produce.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/bitstream.h"
#include "host/commands.h"
#include "host/encoder.h"
#include "host/progress.h"
#include "host/stream_mapping.h"
#include "host/video_timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace host {

namespace {

constexpr AVRational kHostClock{1, 10000000};
// How far to look for parameter sets or an ADTS header when the input has no configuration.
constexpr int kMaxProbePackets = 1000;
// Video packets that must all carry both times before the rest are trusted to as well (a
// demuxer that leaves decoding times out does so for at most the reorder depth, 16 pictures).
constexpr int64_t kTimeCheckPackets = 32;

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// Opens `path` for reading. `probe` also has FFmpeg work out what the container leaves unsaid
// (for some codecs by decoding a picture), which only the first look at the input needs.
bool OpenInput(const std::string& path, bool probe, InputPtr* out, std::string* error) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        *error = "out of memory for reading " + path;
        return false;
    }
    // Presentation times worked out where the demuxer can (from decoding times); times still
    // missing, as in a raw .h264 stream, are made up later.
    raw->flags |= AVFMT_FLAG_GENPTS;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        *error = "cannot read " + path + ": " + AvErrorText(r);
        return false;
    }
    out->reset(raw);
    r = probe ? avformat_find_stream_info(raw, nullptr) : 0;
    if (r < 0) {
        *error = "cannot read the streams of " + path + ": " + AvErrorText(r);
        return false;
    }
    return true;
}

bool IsQuickTime(const AVFormatContext* input) {
    return input->iformat != nullptr && std::strncmp(input->iformat->name, "mov,", 4) == 0;
}

// True when the stream's sample table steps from picture to picture by one frame at
// `framerate`, so that a time base of 1/fps holds every time exactly.
bool SteadyFrameRate(AVStream* st, double framerate) {
    const int n = avformat_index_get_entries_count(st);
    const AVIndexEntry* first = n >= 2 ? avformat_index_get_entry(st, 0) : nullptr;
    const AVIndexEntry* second = n >= 2 ? avformat_index_get_entry(st, 1) : nullptr;
    if (first == nullptr || second == nullptr || framerate <= 0) return false;
    const int64_t step = second->timestamp - first->timestamp;
    if (step <= 0 || std::fabs(step * av_q2d(st->time_base) * framerate - 1.0) > 1e-6) return false;
    int64_t previous = second->timestamp;
    for (int k = 2; k < n; ++k) {
        const AVIndexEntry* e = avformat_index_get_entry(st, k);
        if (e == nullptr || e->timestamp - previous != step) return false;
        previous = e->timestamp;
    }
    return true;
}

// Times of a packet in 100-ns ticks; a missing pts or dts borrows the other.
bool HostTimes(const AVPacket* p, AVRational timeBase, int64_t* pts, int64_t* dts,
               int64_t* duration) {
    int64_t sp = p->pts, sd = p->dts;
    if (sp == AV_NOPTS_VALUE) sp = sd;
    if (sd == AV_NOPTS_VALUE) sd = sp;
    if (sp == AV_NOPTS_VALUE) return false;
    *pts = av_rescale_q(sp, timeBase, kHostClock);
    *dts = av_rescale_q(sd, timeBase, kHostClock);
    *duration = p->duration > 0 ? av_rescale_q(p->duration, timeBase, kHostClock) : 0;
    return true;
}

struct Selection {
    int videoIndex = -1;
    int audioIndex = -1;
    VideoMapping video;
    AudioMapping audio;
};

// Chooses the first video and the first audio stream the plug-in can take and lists the rest.
bool SelectStreams(AVFormatContext* input, const std::string& path, uint32_t h264Fourcc,
                   Selection* sel, std::string* error) {
    std::vector<std::string> skipped;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        const std::string what =
            "#" + std::to_string(i) + " " +
            (av_get_media_type_string(type) ? av_get_media_type_string(type) : "unknown") + " " +
            DescribeStream(st);
        std::string why;
        if (type == AVMEDIA_TYPE_VIDEO) {
            if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
                why = "cover art is not written";
            } else if (sel->videoIndex >= 0) {
                why = "the plug-in writes one video track";
            } else if (MapVideoStream(st, h264Fourcc, &sel->video, &why)) {
                sel->videoIndex = static_cast<int>(i);
                continue;
            }
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            if (sel->audioIndex >= 0) {
                why = "the plug-in writes one audio track";
            } else if (MapAudioStream(st, &sel->audio, &why)) {
                sel->audioIndex = static_cast<int>(i);
                continue;
            }
        } else {
            why = "the plug-in writes only video and audio";
        }
        skipped.push_back(what + ": " + why);
    }
    for (const std::string& s : skipped) std::printf("skipped stream %s\n", s.c_str());
    if (sel->videoIndex < 0 && sel->audioIndex < 0) {
        *error = path + " has no stream the plug-in can take";
        if (!skipped.empty()) *error += " (" + skipped.front() + ")";
        return false;
    }
    return true;
}

// Ctrl-C (SIGINT) or SIGTERM during a remux. The handler only notes the signal; the loops look
// at the note, so that the plug-in still closes its file and the partial one can be removed.
volatile std::sig_atomic_t gInterruptSignal = 0;

void NoteInterrupt(int signal) {
    gInterruptSignal = signal;
}

class InterruptCatcher {
  public:
    InterruptCatcher() {
        gInterruptSignal = 0;
        struct sigaction action {};
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigemptyset(&unblock_);
        for (size_t i = 0; i < kCount; ++i) {
            struct sigaction current {};
            // A signal ignored from the start (nohup, a background job) stays ignored.
            if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                continue;
            installed_[i] = ::sigaction(kSignals[i], &action, &previous_[i]) == 0;
            if (installed_[i]) sigaddset(&unblock_, kSignals[i]);
        }
    }
    // A parent may have left the signals blocked. Once a partial file exists they must get
    // through, so that it is not left behind; a signal that was held back arrives here.
    void UnblockForWriting() {
        if (!maskSaved_)
            maskSaved_ = ::pthread_sigmask(SIG_UNBLOCK, &unblock_, &previousMask_) == 0;
    }
    ~InterruptCatcher() {
        if (maskSaved_) ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        for (size_t i = 0; i < kCount; ++i)
            if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // The signal that arrived, or 0.
    static int signal() { return gInterruptSignal; }

  private:
    static constexpr size_t kCount = 2;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM};
    bool installed_[kCount] = {false, false};
    struct sigaction previous_[kCount] {};
    sigset_t unblock_{}, previousMask_{};
    bool maskSaved_ = false;
};

// A second look at the input before writing: parameter sets carried in the stream rather than
// in the configuration bytes, the configuration an ADTS header stands for, and whether the
// video packets carry their times. When some do not, every video packet's times are collected
// into `timeline`, read to the end.
bool ScanInput(const std::string& path, bool timesFromIndex, Selection* sel,
               VideoTimeline* timeline, std::string* error) {
    const bool hasVideo = sel->videoIndex >= 0;
    const bool wantSets = hasVideo && sel->video.needsInBandParameterSets;
    const bool wantAdts = sel->audioIndex >= 0 && sel->audio.adts;
    // The QuickTime demuxer times every packet from the sample tables, so its times need no
    // check.
    const bool checkTimes = hasVideo && !timesFromIndex;
    if (!checkTimes && !wantSets && !wantAdts) return true;
    InputPtr input;
    if (!OpenInput(path, false, &input, error)) return false;
    if (hasVideo && !timeline->Start(input->streams[sel->videoIndex], sel->video, error))
        return false;
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        *error = "out of memory for reading " + path;
        return false;
    }
    ParameterSets sets;
    bool haveSets = !wantSets, haveAdts = !wantAdts;
    bool checkingTimes = checkTimes;  // until the first packets prove to carry their times
    for (int n = 0;; ++n) {
        if (!checkingTimes && ((haveSets && haveAdts) || n >= kMaxProbePackets)) break;
        if (InterruptCatcher::signal() != 0) {
            *error = "interrupted";
            return false;
        }
        if (av_read_frame(input.get(), packet.get()) < 0) break;
        const size_t size = static_cast<size_t>(packet->size);
        if (checkingTimes && packet->stream_index == sel->videoIndex) {
            timeline->Add(packet.get());
            if (!timeline->incomplete() && timeline->count() >= kTimeCheckPackets)
                checkingTimes = false;
        }
        if (!haveSets && packet->stream_index == sel->videoIndex) {
            if (sel->video.h264Form == H264Form::kStartCodes) {
                CollectParameterSets(SplitStartCodes(packet->data, size), &sets);
            } else {
                std::vector<NalUnit> units;
                if (SplitLengthPrefixed(packet->data, size, sel->video.prefixBytes, &units))
                    CollectParameterSets(units, &sets);
            }
            haveSets = !sets.sps.empty() && !sets.pps.empty();
        }
        if (!haveAdts && packet->stream_index == sel->audioIndex) {
            AdtsHeader header;
            if (ParseAdtsHeader(packet->data, size, &header)) {
                sel->audio.track.config = AudioSpecificConfigFromAdts(header);
                haveAdts = true;
            }
        }
        av_packet_unref(packet.get());
    }
    if (!haveSets) {
        *error = "the H.264 stream of " + path + " carries no SPS and PPS";
        return false;
    }
    if (!haveAdts) {
        *error = "the AAC stream of " + path + " has neither configuration bytes nor ADTS headers";
        return false;
    }
    if (wantSets) {
        sel->video.track.sps = JoinParameterSets(sets.sps);
        sel->video.track.pps = JoinParameterSets(sets.pps);
    }
    return true;
}

bool Lists(const std::vector<uint32_t>& list, uint32_t fourcc) {
    for (uint32_t f : list)
        if (f == fourcc) return true;
    return false;
}

// The format rows say which codecs the closed host offers per container; the plug-in does not
// enforce them, so an unlisted codec is worth a note, not a refusal.
void NoteUnlisted(const PluginLibrary& plugin, const FileDescription& d, WriteMode mode) {
    const std::vector<uint32_t>* audio = nullptr;
    const std::vector<uint32_t>* video = nullptr;
    if (mode == WriteMode::kSingle) {
        const SingleStreamFormat* f = plugin.FindSingleStream(d.container);
        if (f) audio = &f->audioCodecs, video = &f->videoCodecs;
    } else {
        const MultiStreamFormat* f = plugin.FindMultiStream(d.container);
        if (f) audio = &f->audioCodecs, video = &f->videoCodecs;
    }
    if (video && d.hasVideo && !Lists(*video, d.video.fourcc))
        std::printf("note: the %s '%s' format does not list video '%s'; trying it anyway\n",
                    WriteModeName(mode), FourccText(d.container).c_str(),
                    FourccText(d.video.fourcc).c_str());
    if (audio && d.hasAudio && !Lists(*audio, d.audio.fourcc))
        std::printf("note: the %s '%s' format does not list audio '%s'; trying it anyway\n",
                    WriteModeName(mode), FourccText(d.container).c_str(),
                    FourccText(d.audio.fourcc).c_str());
}

// Whether an H.264 payload must be rewritten before the plug-in gets it. Length-prefixed samples
// go as they are, so that the plug-in's own rewrite to start codes is used; it knows 4-byte
// prefixes only, so shorter ones are converted here.
bool NeedsH264Conversion(const VideoMapping& m) {
    return m.h264Form != H264Form::kStartCodes && m.prefixBytes != 4;
}

bool ConvertH264(const VideoMapping& m, const uint8_t* data, size_t size, Bytes* out) {
    std::vector<NalUnit> units;
    if (!SplitLengthPrefixed(data, size, m.prefixBytes, &units)) return false;
    *out = JoinWithStartCodes(units);
    return true;
}

// Audio frames collected into one sample.
struct AudioGroup {
    Bytes payload;
    std::vector<int32_t> sizes;
    int64_t pts = 0, duration = 0, nextPts = 0, frameDuration = 0;
    bool empty() const { return sizes.empty(); }
};

bool FlushAudio(PluginFile& out, AudioGroup* g, std::string* error) {
    if (g->empty()) return true;
    const bool ok = out.WriteAudio(g->payload.data(), g->sizes, g->pts, g->duration, error);
    g->payload.clear();
    g->sizes.clear();
    g->duration = 0;
    return ok;
}

struct Counts {
    int tracks = 0;
    int64_t packets = 0, bytes = 0;
    int64_t discarded = 0;  // packets a reader is told not to show
    int64_t span = 0;       // from the first decoding time to the last, in 100-ns ticks
};

// What the written file holds, per track type, from its sample tables as the QuickTime demuxer
// reads them (every packet it would return, with its size, time and flags), for a check against
// what was handed over. The last sample in the file is read too, so that a file cut short does
// not pass. Nothing else is read back: the payloads are what the plug-in was handed.
bool CountOutput(const std::string& path, Counts* video, Counts* audio, std::string* error) {
    InputPtr input;
    if (!OpenInput(path, false, &input, error)) return false;
    int64_t lastPos = -1, lastSize = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* st = input->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        Counts* c = type == AVMEDIA_TYPE_VIDEO   ? video
                    : type == AVMEDIA_TYPE_AUDIO ? audio
                                                 : nullptr;
        if (c == nullptr) continue;
        ++c->tracks;
        const int entries = avformat_index_get_entries_count(st);
        int64_t previous = INT64_MIN, first = 0;
        for (int k = 0; k < entries; ++k) {
            const AVIndexEntry* e = avformat_index_get_entry(st, k);
            if (e == nullptr) break;
            if (e->timestamp < previous) {
                *error = "the times of track " + std::to_string(i) + " go backwards at sample " +
                         std::to_string(k);
                return false;
            }
            if (k == 0) first = e->timestamp;
            previous = e->timestamp;
            c->span = av_rescale_q(previous - first, st->time_base, kHostClock);
            ++c->packets;
            c->bytes += e->size;
            if ((e->flags & AVINDEX_DISCARD_FRAME) != 0) ++c->discarded;
            if (e->pos + e->size > lastPos + lastSize) {
                lastPos = e->pos;
                lastSize = e->size;
            }
        }
    }
    if (lastPos >= 0 && lastSize > 0) {
        Bytes last(static_cast<size_t>(lastSize));
        if (avio_seek(input->pb, lastPos, SEEK_SET) != lastPos ||
            avio_read(input->pb, last.data(), static_cast<int>(lastSize)) != lastSize) {
            *error = "its last sample (" + std::to_string(lastSize) + " bytes at " +
                     std::to_string(lastPos) + ") is missing";
            return false;
        }
    }
    return true;
}

// "; FFmpeg said: ..." with FFmpeg's last error, when it reported one.
std::string FfmpegSaid() {
    const std::string text = PluginLog::TakeFfmpegError();
    return text.empty() ? std::string() : "; FFmpeg said: " + text;
}

std::string SameFileCheck(const std::string& a, const std::string& b) {
    char ra[PATH_MAX], rb[PATH_MAX];
    if (realpath(a.c_str(), ra) && realpath(b.c_str(), rb) && std::strcmp(ra, rb) == 0)
        return "the output would overwrite the input: " + b;
    return {};
}

// One remux, step by step. Every step prints its own failure and answers false.
class RemuxJob {
  public:
    RemuxJob(const CommonOptions& common, const RemuxOptions& options)
        : common_(common), options_(options) {}

    int Run() {
        InterruptCatcher interrupts;
        if (!CheckPaths() || !Prepare())
            return InterruptCatcher::signal() != 0 ? Interrupted(InterruptCatcher::signal()) : 1;
        PrintPlan();
        // Written under a temporary name and renamed at the end, so a failure never leaves a
        // half-written file where the output should be, nor destroys an earlier one.
        const std::string& outPath = options_.output;
        const size_t slash = outPath.rfind('/');
        const std::string base = slash == std::string::npos ? outPath : outPath.substr(slash + 1);
        partial_ = outDir_ + "/." + base + ".partial-" + std::to_string(::getpid()) + ext_;
        interrupts.UnblockForWriting();
        PluginFile out(*plugin_, log_, options_.mode);
        std::string error;
        if (!out.Open(partial_, desc_, &error, outPath)) return Fail(error);
        std::printf("writing %s (%s)\n", outPath.c_str(), WriteModeName(options_.mode));
        std::fflush(stdout);
        const bool copied = Copy(out, &error);
        out.Close();
        const std::string ffmpegSaid = FfmpegSaid();
        if (InterruptCatcher::signal() != 0) return Interrupted(InterruptCatcher::signal());
        if (!copied)
            return Fail(error + ffmpegSaid + "; nothing was written to " + outPath + log_.Hint());
        if (!Verify(out, ffmpegSaid)) return 1;
        if (InterruptCatcher::signal() != 0) return Interrupted(InterruptCatcher::signal());
        if (std::rename(partial_.c_str(), outPath.c_str()) != 0)
            return Fail("cannot move the result to " + outPath + ": " + std::strerror(errno));
        PrintSummary(out);
        return 0;
    }

  private:
    static constexpr uint32_t kHostClockH264 = MakeFourcc("C264");

    uint32_t ChosenOr(uint32_t fallback) const {
        return options_.h264Fourcc != 0 ? options_.h264Fourcc : fallback;
    }

    int Fail(const std::string& message) {
        if (!partial_.empty()) ::unlink(partial_.c_str());
        PrintError(message);
        return 1;
    }

    // The shell's convention: 128 + the signal, 130 for Ctrl-C.
    int Interrupted(int signal) {
        if (!partial_.empty()) ::unlink(partial_.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "vandry-host: interrupted; nothing was written to %s\n",
                     options_.output.c_str());
        return 128 + signal;
    }

    bool CheckPaths() {
        const std::string& in = options_.input;
        const std::string& out = options_.output;
        if (!IsRegularFile(in))
            return !Fail(::access(in.c_str(), F_OK) == 0 ? "the input is not a file: " + in
                                                         : "input file not found: " + in);
        ext_ = Extension(out);
        if (ext_ == ".mov") {
            desc_.container = kContainerMov;
        } else if (ext_ == ".mp4") {
            desc_.container = kContainerMp4;
        } else {
            return !Fail("the output must end in .mov or .mp4: " + out);
        }
        outDir_ = DirectoryOf(out);
        if (!IsDirectory(outDir_)) return !Fail("the output folder does not exist: " + outDir_);
        if (IsDirectory(out)) return !Fail("the output is a folder: " + out);
        const std::string same = SameFileCheck(in, out);
        if (!same.empty()) return !Fail(same);
        return true;
    }

    bool Prepare() {
        plugin_ = LoadPlugin(common_, outDir_ + "/vandry-host.log",
                             "remux " + options_.input + " " + options_.output, &log_);
        if (!plugin_) return false;
        std::string error;
        if (!OpenInput(options_.input, true, &input_, &error) ||
            !SelectStreams(input_.get(), options_.input, ChosenOr(kHostClockH264), &sel_, &error) ||
            !ScanInput(options_.input, IsQuickTime(input_.get()), &sel_, &timeline_, &error))
            return InterruptCatcher::signal() == 0 && !Fail(error);
        const bool ownRate = options_.rate.num > 0 && options_.rate.den > 0;
        if (sel_.videoIndex >= 0 && timeline_.incomplete()) {
            const AVStream* st = input_->streams[sel_.videoIndex];
            AVRational rate = options_.rate;
            if (!ownRate) rate = st->r_frame_rate.num > 0 ? st->r_frame_rate : st->avg_frame_rate;
            if (!timeline_.Finish(rate, &error))
                return !Fail("the video of " + options_.input + ": " + error);
            useTimeline_ = true;
            if (timeline_.missingPts()) {
                sel_.video.track.framerate = av_q2d(rate);
                rateUsed_ = true;
            }
        }
        if (sel_.videoIndex >= 0 && IsH264Fourcc(sel_.video.track.fourcc) &&
            options_.h264Fourcc == 0) {
            // Times the host made from the rate are whole frames by construction.
            const bool steady = rateUsed_ || (!useTimeline_ && IsQuickTime(input_.get()) &&
                                              SteadyFrameRate(input_->streams[sel_.videoIndex],
                                                              sel_.video.track.framerate));
            sel_.video.track.fourcc = steady ? MakeFourcc("VT64") : kHostClockH264;
        }
        if (ownRate && !rateUsed_)
            std::printf("note: --rate is not used: the video of %s has its own time stamps\n",
                        options_.input.c_str());
        desc_.hasVideo = sel_.videoIndex >= 0;
        desc_.hasAudio = sel_.audioIndex >= 0;
        if (desc_.hasVideo) desc_.video = sel_.video.track;
        if (desc_.hasAudio) desc_.audio = sel_.audio.track;
        desc_.videoInIndex = sel_.videoIndex;
        desc_.audioInIndex = sel_.audioIndex;
        return true;
    }

    void PrintPlan() const {
        const VideoTrack& v = desc_.video;
        if (desc_.hasVideo) {
            const AVStream* st = input_->streams[sel_.videoIndex];
            bool exact = true;
            PluginRotation(st, &exact);
            std::printf("video #%d %s -> '%s' %dx%d %.3f fps", sel_.videoIndex,
                        DescribeStream(st).c_str(), FourccText(v.fourcc).c_str(), v.width, v.height,
                        v.framerate);
            if (IsDnxFourcc(v.fourcc)) std::printf(" dnxProfile %d", v.dnxProfile);
            if (IsDnxFourcc(v.fourcc) && v.dnxProfile == 0)
                std::printf(" at %d Mb/s", v.bitrate / 1000000);
            if (v.proresAlpha) std::printf(" with alpha");
            if (v.rotation) std::printf(" rotation %d", v.rotation);
            std::printf("\n");
            if (!exact) std::printf("note: the display rotation is not a multiple of 90 degrees\n");
        }
        if (desc_.hasAudio) {
            const AVStream* st = input_->streams[sel_.audioIndex];
            std::printf("audio #%d %s -> '%s' %d bits\n", sel_.audioIndex,
                        DescribeStream(st).c_str(), FourccText(desc_.audio.fourcc).c_str(),
                        desc_.audio.bitsPerSample);
            if (sel_.audio.swapBytes != 0)
                std::printf(
                    "note: the %s samples are handed over as %s: the bytes of every sample are "
                    "swapped, which loses nothing\n",
                    avcodec_get_name(st->codecpar->codec_id), sel_.audio.swappedTo);
        }
        if (useTimeline_)
            std::printf("note: the video packets of %s do not all carry their times: %s\n",
                        options_.input.c_str(), timeline_.how().c_str());
        NoteUnlisted(*plugin_, desc_, options_.mode);
    }

    // The packet's own buffer goes to the plug-in (which may rewrite H.264 in place), made
    // writable first in case the demuxer shares it.
    bool CopyVideo(PluginFile& out, AVPacket* packet, int64_t pts, int64_t dts, int64_t duration,
                   std::string* error) {
        uint8_t* data = nullptr;
        size_t size = 0;
        if (IsH264Fourcc(desc_.video.fourcc) && NeedsH264Conversion(sel_.video)) {
            if (!ConvertH264(sel_.video, packet->data, static_cast<size_t>(packet->size),
                             &payload_)) {
                *error = "a damaged H.264 packet at " + std::to_string(pts / 1e7) + " s";
                return false;
            }
            ++converted_;
            data = payload_.data();
            size = payload_.size();
        } else {
            const int r = av_packet_make_writable(packet);
            if (r < 0) {
                *error = "out of memory for a video packet: " + AvErrorText(r);
                return false;
            }
            data = packet->data;
            size = static_cast<size_t>(packet->size);
        }
        if ((packet->flags & AV_PKT_FLAG_DISCARD) != 0) ++inputDiscarded_;
        videoBytes_ += static_cast<int64_t>(size);
        return out.WriteVideo(data, static_cast<int32_t>(size), pts, dts, duration,
                              (packet->flags & AV_PKT_FLAG_KEY) != 0, error);
    }

    bool CopyAudio(PluginFile& out, const AVPacket* packet, int64_t pts, int64_t duration,
                   std::string* error) {
        const uint8_t* data = packet->data;
        size_t size = static_cast<size_t>(packet->size);
        AdtsHeader header;
        if (sel_.audio.adts && ParseAdtsHeader(data, size, &header)) {
            data += header.headerSize;
            size = header.frameSize - header.headerSize;
        }
        if (sel_.audio.swapBytes != 0) {
            swapped_.assign(data, data + size);
            if (!SwapSampleBytes(swapped_.data(), size, sel_.audio.swapBytes)) {
                *error = "a PCM packet of " + std::to_string(size) + " bytes at " +
                         std::to_string(pts / 1e7) + " s is not whole " +
                         std::to_string(sel_.audio.swapBytes) + "-byte samples";
                return false;
            }
            data = swapped_.data();
        }
        // Frames join a group only while they follow one another without a gap and last
        // equally long: the plug-in spreads a sample's frames evenly over its duration.
        const int groupSize = std::max(1, options_.audioFramesPerSample);
        if (!group_.empty() && (pts != group_.nextPts || duration != group_.frameDuration ||
                                static_cast<int>(group_.sizes.size()) >= groupSize)) {
            if (!FlushAudio(out, &group_, error)) return false;
        }
        if (group_.empty()) {
            group_.pts = pts;
            group_.frameDuration = duration;
        }
        group_.payload.insert(group_.payload.end(), data, data + size);
        group_.sizes.push_back(static_cast<int32_t>(size));
        group_.duration += duration;
        group_.nextPts = pts + duration;
        audioBytes_ += static_cast<int64_t>(size);
        return true;
    }

    // Every packet of the chosen streams, in the input's order.
    bool Copy(PluginFile& out, std::string* error) {
        terminal_ = options_.progress && ::isatty(STDERR_FILENO);
        const int64_t inputSize = input_->pb ? avio_size(input_->pb) : 0;
        Progress progress(terminal_ ? stderr : stdout, terminal_,
                          options_.progress ? inputSize : 0);
        PacketPtr packet(av_packet_alloc());
        if (!packet) {
            *error = "out of memory for reading " + options_.input;
            return false;
        }
        int64_t read = 0, videoPackets = 0;
        int r;
        while ((r = av_read_frame(input_.get(), packet.get())) >= 0) {
            if (InterruptCatcher::signal() != 0) {
                *error = "interrupted";
                return EndLine(false);
            }
            const int index = packet->stream_index;
            if (index == sel_.videoIndex || index == sel_.audioIndex) {
                const AVStream* st = input_->streams[index];
                int64_t pts, dts, duration;
                if (index == sel_.videoIndex && useTimeline_) {
                    if (videoPackets >= timeline_.count()) {
                        *error = "the video of " + options_.input +
                                 " has more packets than on the first reading";
                        return EndLine(false);
                    }
                    const PacketTimes& t = timeline_.times()[static_cast<size_t>(videoPackets)];
                    pts = t.pts;
                    dts = t.dts;
                    duration = t.duration;
                } else if (!HostTimes(packet.get(), st->time_base, &pts, &dts, &duration)) {
                    *error = "a packet of stream #" + std::to_string(index) + " has no time stamp";
                    return EndLine(false);
                }
                if (index == sel_.videoIndex) {
                    if (videoPackets == 0) firstVideoDts_ = dts;
                    lastVideoDts_ = dts;
                    longestFrame_ = std::max(longestFrame_, duration);
                    ++videoPackets;
                }
                const bool ok = index == sel_.videoIndex
                                    ? CopyVideo(out, packet.get(), pts, dts, duration, error)
                                    : CopyAudio(out, packet.get(), pts, duration, error);
                if (!ok) return EndLine(false);
                read += packet->size;
                progress.Update(input_->pb ? avio_tell(input_->pb) : 0, read);
            }
            av_packet_unref(packet.get());
        }
        if (r != AVERROR_EOF) {
            *error = "reading " + options_.input + " stopped: " + AvErrorText(r);
            return EndLine(false);
        }
        if (useTimeline_ && videoPackets != timeline_.count()) {
            *error =
                "the video of " + options_.input + " has fewer packets than on the first reading";
            return EndLine(false);
        }
        if (!FlushAudio(out, &group_, error)) return EndLine(false);
        progress.Finish(read);
        return true;
    }

    // Ends a progress bar left mid-line.
    bool EndLine(bool result) const {
        if (terminal_) std::fputc('\n', stderr);
        return result;
    }

    // The plug-in's write results say little once audio is batched, so the file's sample tables
    // are checked against what was handed over. `ffmpegSaid` quotes FFmpeg's last error while
    // writing.
    bool Verify(const PluginFile& out, const std::string& ffmpegSaid) {
        std::string error;
        if (!CountOutput(partial_, &videoOut_, &audioOut_, &error))
            return !Fail("the plug-in wrote a file that cannot be read back: " + error +
                         ffmpegSaid + log_.Hint());
        std::string mismatch;
        const int videoTracks = desc_.hasVideo ? 1 : 0, audioTracks = desc_.hasAudio ? 1 : 0;
        if (videoOut_.tracks != videoTracks || audioOut_.tracks != audioTracks)
            mismatch = "handed over " + std::to_string(videoTracks) + " video and " +
                       std::to_string(audioTracks) + " audio track(s), the file holds " +
                       std::to_string(videoOut_.tracks) + " and " +
                       std::to_string(audioOut_.tracks) + "; ";
        // H.264 may change size on the way (start codes of 3 bytes become 4-byte lengths); the
        // other codecs are written byte for byte.
        if (desc_.hasVideo && !IsH264Fourcc(desc_.video.fourcc) && videoOut_.bytes != videoBytes_)
            mismatch += "handed over " + std::to_string(videoBytes_) +
                        " video bytes, the file holds " + std::to_string(videoOut_.bytes) + "; ";
        if (!mismatch.empty()) mismatch.resize(mismatch.size() - 2);
        if (desc_.hasVideo && videoOut_.packets != out.videoSamples())
            mismatch += (mismatch.empty() ? "" : "; ") + std::string("handed over ") +
                        std::to_string(out.videoSamples()) + " video samples, the file holds " +
                        std::to_string(videoOut_.packets);
        // The plug-in fills gaps in PCM with silence, so a PCM track may hold more than it got.
        const bool pcm = desc_.audio.fourcc == MakeFourcc("PCMB");
        if (desc_.hasAudio &&
            (pcm ? audioOut_.bytes < audioBytes_ : audioOut_.bytes != audioBytes_))
            mismatch += (mismatch.empty() ? "" : "; ") + std::string("handed over ") +
                        std::to_string(audioBytes_) + " audio bytes, the file holds " +
                        std::to_string(audioOut_.bytes);
        // The times: the decoding times must span what was handed over, to within the longest
        // picture (times are rescaled into the track's time base).
        const int64_t handedSpan = lastVideoDts_ - firstVideoDts_;
        const int64_t slack = std::max<int64_t>(longestFrame_, 10000);
        if (desc_.hasVideo && std::llabs(videoOut_.span - handedSpan) > slack)
            mismatch += (mismatch.empty() ? "" : "; ") +
                        std::string("the video handed over spans ") +
                        std::to_string(handedSpan / 1e7) + " s, the file's " +
                        std::to_string(videoOut_.span / 1e7) + " s";
        if (!mismatch.empty())
            return !Fail("the written file is incomplete: " + mismatch + ffmpegSaid + log_.Hint());
        return true;
    }

    void PrintSummary(const PluginFile& out) const {
        std::printf("wrote %s: ", options_.output.c_str());
        if (desc_.hasVideo)
            std::printf("%lld video samples (%.2f MB)", static_cast<long long>(out.videoSamples()),
                        videoBytes_ / 1e6);
        if (desc_.hasVideo && desc_.hasAudio) std::printf(", ");
        if (desc_.hasAudio)
            std::printf("%lld audio frames in %lld samples (%.2f MB)",
                        static_cast<long long>(out.audioFrames()),
                        static_cast<long long>(out.audioSamples()), audioBytes_ / 1e6);
        std::printf("\n");
        if (videoOut_.discarded > inputDiscarded_) {
            std::printf(
                "note: %lld picture(s) of %s fall outside the track's edit list, so readers "
                "built on FFmpeg will not show them\n",
                static_cast<long long>(videoOut_.discarded - inputDiscarded_),
                options_.output.c_str());
        }
        if (converted_ > 0)
            std::printf(
                "note: %lld H.264 samples with %d-byte length prefixes were handed over "
                "in start-code form\n",
                static_cast<long long>(converted_), sel_.video.prefixBytes);
    }

    const CommonOptions& common_;
    const RemuxOptions& options_;
    std::string ext_, outDir_, partial_;
    PluginLog log_;
    std::unique_ptr<PluginLibrary> plugin_;
    InputPtr input_;
    Selection sel_;
    FileDescription desc_;
    VideoTimeline timeline_;
    bool useTimeline_ = false, rateUsed_ = false;
    Bytes payload_, swapped_;
    AudioGroup group_;
    bool terminal_ = false;
    int64_t converted_ = 0, videoBytes_ = 0, audioBytes_ = 0, inputDiscarded_ = 0;
    int64_t firstVideoDts_ = 0, lastVideoDts_ = 0, longestFrame_ = 0;
    Counts videoOut_, audioOut_;
};

}  // namespace

int RunRemux(const CommonOptions& common, const RemuxOptions& options) {
    return RemuxJob(common, options).Run();
}

}  // namespace host
