// Audio writing: one key packet per frame of a sample, spread evenly over its duration; files
// with ProRes video batch their audio in a queue.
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

// How many elements of frameSizes WriteAudioFrames reads for a payload of length bytes: the
// count, then every size up to and including the first one that does not fit.
int64_t ElementsRead(const int32_t* frameSizes, int32_t length) {
    const int32_t count = frameSizes[0];
    int64_t read = 1;
    int32_t offset = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t size = frameSizes[i + 1];
        ++read;
        if (!FrameFits(size, offset, length)) break;
        offset += size;
    }
    return read;
}

// (double)duration / count + 0.5, truncated; kept inside int64 for durations no host sends.
int64_t TimeStep(int64_t duration, int32_t count) {
    const double step = std::trunc(static_cast<double>(duration) / count + 0.5);
    constexpr double kLimit = 9.2233720368547748e18;  // largest double below 2^63
    if (step >= kLimit) return std::numeric_limits<int64_t>::max();
    if (step <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(step);
}

// pts + index * step with two's-complement wrap rather than signed overflow.
int64_t FrameTime(int64_t pts, int32_t index, int64_t step) {
    return static_cast<int64_t>(static_cast<uint64_t>(pts) +
                                static_cast<uint64_t>(index) * static_cast<uint64_t>(step));
}

int32_t AddWrapping(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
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

    const int64_t step = TimeStep(sample->duration, count);
    int32_t offset = 0;
    int32_t written = 0;  // bytes of the frames the muxer took
    for (int32_t i = 0; i < count; ++i) {
        const int32_t size = frameSizes != nullptr ? frameSizes[i + 1] : length;
        if (!FrameFits(size, offset, length)) break;

        AVPacket packet;
        InitBorrowedPacket(&packet);

        const int64_t t = FrameTime(sample->pts, i, step);
        const int64_t rescaled = av_rescale_q(t, kHostTimeBase, audioStream_->time_base);
        if (mode_ == 1) {
            packet.pts = rescaled;
            packet.dts = rescaled;
        }
        packet.flags = AV_PKT_FLAG_KEY;
        packet.stream_index = audioStream_->index;
        packet.data = sample->audio.data + offset;
        packet.size = size;
        if (size > 0 && SubmitPacket(&packet)) written += size;
        offset += size;
    }
    return written;
}

int32_t CFFMpegMuxer::QueueAudio(MediaSample* sample, int32_t* frameSizes) {
    if (audioStream_ == nullptr || sample == nullptr || sample->audio.length <= 0) return 0;

    // The copy is made before anything is flushed, so that running out of memory leaves the
    // queue and the file as they were.
    EntryGuard guard;
    guard.entry.sample = NewSampleCopy();
    if (guard.entry.sample == nullptr) throw std::bad_alloc();
    CopyMediaSample(guard.entry.sample, sample, 1);
    // Without an array the sample is one frame over the whole payload, and the copy goes without
    // one too. With one, only the elements the writer would read are copied.
    const int32_t count = FrameCount(frameSizes);
    if (frameSizes != nullptr) {
        const int64_t elements = ElementsRead(frameSizes, sample->audio.length);
        guard.entry.frameSizes = new int32_t[static_cast<size_t>(elements)];
        std::memcpy(guard.entry.frameSizes, frameSizes,
                    static_cast<size_t>(elements) * sizeof(int32_t));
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
    while (!audioQueue_.empty()) {
        QueuedAudio& entry = audioQueue_.front();
        sum = AddWrapping(sum, WriteAudioFrames(entry.sample, entry.frameSizes));
        ReleaseQueued(entry);
        audioQueue_.pop_front();
    }
    return sum;
}
