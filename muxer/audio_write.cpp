// Audio writing: one key packet per frame of a sample, spread evenly over its duration; files
// with ProRes video batch their audio in a queue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "muxer/borrowed_packet.h"
#include "muxer/ffmpeg_muxer.h"
#include "muxer/fourcc_groups.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

int32_t FrameCount(const int32_t* frameSizes) {
    return frameSizes != nullptr ? frameSizes[0] : 1;
}

// True when a frame of size bytes can be taken at offset of a length-byte payload. The sizes
// come from the host; one that is negative or runs past the payload ends the sample, so nothing
// is read outside it.
bool FrameFits(int32_t size, int32_t offset, int32_t length) {
    return size >= 0 && size <= length - offset;
}

// What the walk over a sample's frames read of the host's buffers.
struct FrameWalk {
    int64_t elementsRead = 0;  // of frameSizes: the count and every size looked at; 0 without one
    int32_t bytesCovered = 0;  // of the payload: the frames that fit, end to end
};

// The one walk over the frames of a sample of length bytes: frame i of size bytes at offset,
// for each frame up to (not including) the first that does not fit. Without an array the sample
// is one frame over the whole payload. Both the queue's copy and the writing go by it, so the
// copy always holds what the writing reads.
template <typename Visit>
FrameWalk WalkFrames(const int32_t* frameSizes, int32_t length, Visit&& visit) {
    FrameWalk walk;
    if (frameSizes != nullptr) walk.elementsRead = 1;
    const int32_t count = FrameCount(frameSizes);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t size = frameSizes != nullptr ? frameSizes[i + 1] : length;
        if (frameSizes != nullptr) ++walk.elementsRead;
        if (!FrameFits(size, walk.bytesCovered, length)) break;
        visit(i, walk.bytesCovered, size);
        walk.bytesCovered += size;
    }
    return walk;
}

// (double)duration / count + 0.5, truncated; kept inside int64 for durations no host sends.
int64_t TimeStep(int64_t duration, int32_t count) {
    const double step = std::trunc(static_cast<double>(duration) / count + 0.5);
    constexpr double kLimit = 9.2233720368547748e18;  // largest double below 2^63
    if (step >= kLimit) return std::numeric_limits<int64_t>::max();
    if (step <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(step);
}

// Sums and products of host times wrap (two's complement) rather than overflow.
int64_t AddWrapping64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// pts + index * step.
int64_t FrameTime(int64_t pts, int32_t index, int64_t step) {
    return AddWrapping64(
        pts, static_cast<int64_t>(static_cast<uint64_t>(index) * static_cast<uint64_t>(step)));
}

int32_t AddWrapping(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Every coded audio frame the plug-in writes (AAC) holds this many samples per channel.
constexpr int64_t kCodedFrameSamples = 1024;

// The most samples a MOV track can count (its sample counts are 32-bit).
constexpr int64_t kMostTrackSamples = 0xFFFFFFFFll;

// The most silence one gap in the host's PCM becomes.
constexpr int64_t kMostGapSeconds = 60;
constexpr int64_t kMostGapBytes = int64_t{256} << 20;

// What the writer needs to know of the audio stream's format.
struct AudioFormat {
    AVRational timeBase{0, 1};
    AVRational sampleTime{0, 1};  // one sample: 1 / sample rate
    int32_t pcmBlockAlign = 0;    // PCM: bytes of one sample in all channels; 0 for coded audio

    static AudioFormat Of(const AVStream* stream) {
        AudioFormat f;
        const AVCodecParameters* par = stream->codecpar;
        f.timeBase = stream->time_base;
        if (par->sample_rate > 0) f.sampleTime = AVRational{1, par->sample_rate};
        const int bytesPerSample = av_get_bits_per_sample(par->codec_id) / 8;
        if (bytesPerSample > 0 && par->ch_layout.nb_channels > 0 &&
            par->ch_layout.nb_channels <= std::numeric_limits<int32_t>::max() / bytesPerSample) {
            f.pcmBlockAlign = bytesPerSample * par->ch_layout.nb_channels;
        }
        return f;
    }
    bool IsPcm() const { return pcmBlockAlign > 0; }
    // Samples per channel in size bytes of PCM.
    int64_t PcmSamples(int32_t size) const { return size / pcmBlockAlign; }
    // In the stream's time base; at least one tick, so that a time after a frame is after it.
    int64_t SamplesToStream(int64_t samples) const {
        if (sampleTime.num == 0 || timeBase.num <= 0) return 1;
        return std::max<int64_t>(av_rescale_q(samples, sampleTime, timeBase), 1);
    }
    // A frame's own length: PCM by its bytes, coded audio by its fixed sample count.
    int64_t FrameLength(int32_t size) const {
        return SamplesToStream(IsPcm() ? PcmSamples(size) : kCodedFrameSamples);
    }
};

// Zero bytes are silence in each PCM format the plug-in writes (signed integers and floats).
constexpr int32_t kSilenceBytes = 1 << 16;
uint8_t* SilenceBytes() {
    static uint8_t silence[kSilenceBytes] = {};
    return silence;
}

// Owns a queue entry until it is handed over to the queue.
struct EntryGuard {
    QueuedAudio entry;
    ~EntryGuard() {
        FreeSampleCopy(entry.sample);
        delete[] entry.frameSizes;
    }
    QueuedAudio Release() {
        QueuedAudio out = entry;
        entry = QueuedAudio{};
        return out;
    }
};

}  // namespace

int32_t CFFMpegMuxer::WriteAudio(MediaSample* sample, int32_t* frameSizes) {
    if (fourcc_groups::IsProres(mediaInfo_.video.fourcc)) return QueueAudio(sample, frameSizes);
    return WriteAudioFrames(sample, frameSizes);
}

int32_t CFFMpegMuxer::WriteAudioFrames(MediaSample* sample, int32_t* frameSizes) {
    if (audioStream_ == nullptr || sample == nullptr) return 0;
    const int32_t length = sample->audio.length;
    if (length <= 0) return 0;
    const int32_t count = FrameCount(frameSizes);
    if (count <= 0) return 0;

    const AudioFormat format = AudioFormat::Of(audioStream_);
    const int64_t step = TimeStep(sample->duration, count);
    const int64_t sampleEnd = AddWrapping64(sample->pts, sample->duration);
    auto toStream = [&](int64_t ticks) {
        return av_rescale_q(ticks, kHostTimeBase, audioStream_->time_base);
    };
    int32_t accepted = 0;
    bool firstPacket = true;
    WalkFrames(frameSizes, length, [&](int32_t i, int32_t offset, int32_t size) {
        if (size == 0) return;  // keeps its share of the time, but makes no packet
        AVPacket packet;
        InitBorrowedPacket(&packet);
        packet.flags = AV_PKT_FLAG_KEY;
        packet.stream_index = audioStream_->index;
        packet.data = sample->audio.data + offset;
        packet.size = size;
        bool taken = false;
        if (mode_ == 1) {
            const int64_t start = toStream(FrameTime(sample->pts, i, step));
            const int64_t end =
                toStream(i + 1 < count ? FrameTime(sample->pts, i + 1, step) : sampleEnd);
            const int64_t own = format.FrameLength(size);
            if (firstPacket && format.IsPcm()) FillPcmGap(start, own);
            // MOV counts PCM by its bytes, so a PCM frame lasts what its bytes hold; coded
            // frames last what the spread gives them, the last one up to the sample's end.
            taken = SubmitAudioFrame(&packet, start, format.IsPcm() ? own : end - start, own,
                                     format.IsPcm() ? format.PcmSamples(size) : 0);
        } else {
            taken = SubmitPacket(&packet);
        }
        if (taken) accepted += size;
        firstPacket = false;
    });
    return accepted;
}

bool CFFMpegMuxer::SubmitAudioFrame(AVPacket* packet, int64_t time, int64_t duration,
                                    int64_t ownLength, int64_t pcmSamples) {
    // The muxer refuses a time that is not after the last one: such a frame follows the
    // previous one, which lasts its own length.
    if (audioTrack_.started && time <= audioTrack_.lastTime) {
        time = AddWrapping64(audioTrack_.lastTime, audioTrack_.lastLength);
        duration = ownLength;
    }
    if (duration <= 0) duration = ownLength;
    packet->pts = time;
    packet->dts = time;
    packet->duration = duration;
    audioTrack_.started = true;
    audioTrack_.lastTime = time;
    audioTrack_.lastLength = ownLength;

    const bool taken = SubmitPacket(packet);
    if (taken && pcmSamples > 0) {
        if (audioTrack_.pcmSamples == 0) audioTrack_.pcmEnd = time;
        audioTrack_.pcmEnd = AddWrapping64(audioTrack_.pcmEnd, ownLength);
        audioTrack_.pcmSamples += pcmSamples;
    }
    return taken;
}

void CFFMpegMuxer::FillPcmGap(int64_t start, int64_t frameLength) {
    if (audioTrack_.pcmSamples == 0) return;  // the first audio starts where the host says
    const AudioFormat format = AudioFormat::Of(audioStream_);
    const int64_t gap = static_cast<int64_t>(static_cast<uint64_t>(start) -
                                             static_cast<uint64_t>(audioTrack_.pcmEnd));
    // Overlaps and jitter of up to a frame stay as the host sent them.
    if (gap <= frameLength || format.sampleTime.num == 0) return;
    int64_t samples = av_rescale_q(gap, format.timeBase, format.sampleTime);
    samples = std::min(samples, kMostTrackSamples - audioTrack_.pcmSamples);
    // A pause becomes at most a minute of silence (and never more than kMostGapBytes): a time
    // further ahead is a jump of the host's clock, and filling it would write gigabytes.
    samples = std::min(samples, kMostGapSeconds * format.sampleTime.den);
    samples = std::min(samples, kMostGapBytes / format.pcmBlockAlign);
    const int64_t chunk = kSilenceBytes / format.pcmBlockAlign;
    while (samples > 0 && chunk > 0) {
        const int64_t n = std::min(samples, chunk);
        AVPacket packet;
        InitBorrowedPacket(&packet);
        packet.flags = AV_PKT_FLAG_KEY;
        packet.stream_index = audioStream_->index;
        packet.data = SilenceBytes();
        packet.size = static_cast<int>(n * format.pcmBlockAlign);
        const int64_t length = format.SamplesToStream(n);
        if (!SubmitAudioFrame(&packet, audioTrack_.pcmEnd, length, length, n)) break;
        samples -= n;
    }
}

int32_t CFFMpegMuxer::QueueAudio(MediaSample* sample, int32_t* frameSizes) {
    if (audioStream_ == nullptr || sample == nullptr || sample->audio.length <= 0) return 0;
    if (!TakesSamples()) return 0;  // a file that cannot grow queues nothing more

    // The copy holds what writing will read: the elements of the array up to the first frame
    // that does not fit, and the payload bytes of the frames before it.
    const FrameWalk walk =
        WalkFrames(frameSizes, sample->audio.length, [](int32_t, int32_t, int32_t) {});
    MediaSample covered = *sample;
    covered.audio.length = walk.bytesCovered;

    // The copy is made before anything is flushed, so that running out of memory leaves the
    // queue and the file as they were.
    EntryGuard guard;
    guard.entry.sample = NewSampleCopy();
    if (guard.entry.sample == nullptr) throw std::bad_alloc();
    CopyMediaSample(guard.entry.sample, &covered, 1);
    // Without an array the sample is one frame over the whole payload, and the copy goes without
    // one too.
    const int32_t count = FrameCount(frameSizes);
    if (frameSizes != nullptr) {
        guard.entry.frameSizes = new int32_t[static_cast<size_t>(walk.elementsRead)];
        std::memcpy(guard.entry.frameSizes, frameSizes,
                    static_cast<size_t>(walk.elementsRead) * sizeof(int32_t));
    }

    int32_t result = 0;
    if (queuedFrameTotal_ >= kProresBatchFrames) {
        result = FlushAudioQueue();
        queuedFrameTotal_ = 0;
    }
    try {
        audioQueue_.push_back(guard.entry);
    } catch (const std::bad_alloc&) {
        // What was flushed is in the file; the new sample is lost either way.
        if (result > 0) return result;
        throw;
    }
    guard.Release();
    queuedFrameTotal_ = AddWrapping(queuedFrameTotal_, count);
    return result;
}

int32_t CFFMpegMuxer::FlushAudioQueue() {
    int32_t sum = 0;
    writingQueued_ = true;
    while (!audioQueue_.empty()) {
        QueuedAudio& entry = audioQueue_.front();
        sum = AddWrapping(sum, WriteAudioFrames(entry.sample, entry.frameSizes));
        ReleaseQueued(entry);
        audioQueue_.pop_front();
    }
    writingQueued_ = false;
    return sum;
}
