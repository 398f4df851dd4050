// Times for the video packets of an input that does not give them all: a raw H.264 stream
// carries none, and Matroska leaves the decoding time out on the first pictures of a stream
// with B-frames. The packets' times are collected in a first reading of the input; missing
// decoding times are rebuilt from the sorted presentation times, and missing presentation
// times from the frame rate and the order in which the pictures are shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/stream_mapping.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVCodecParserContext;
struct AVPacket;
struct AVStream;

namespace host {

// One packet's times in 100-ns ticks.
struct PacketTimes {
    int64_t pts = 0, dts = 0, duration = 0;
};

class VideoTimeline {
  public:
    VideoTimeline() = default;
    ~VideoTimeline();
    VideoTimeline(const VideoTimeline&) = delete;
    VideoTimeline& operator=(const VideoTimeline&) = delete;

    // For the stream `mapping` was made from. False when memory runs out.
    bool Start(const AVStream* stream, const VideoMapping& mapping, std::string* error);
    // Records the stream's next packet, in reading order.
    void Add(const AVPacket* packet);
    int64_t count() const { return static_cast<int64_t>(entries_.size()); }
    // Some packet so far lacks a presentation or a decoding time.
    bool incomplete() const { return missingPts_ || missingDts_; }
    // Some packet lacks a presentation time, so Finish makes them all from the frame rate.
    bool missingPts() const { return missingPts_; }

    // Works out every packet's times once all are in; `rate` is the frame rate for times that
    // must be made up. False with the reason when they cannot be.
    bool Finish(AVRational rate, std::string* error);
    const std::vector<PacketTimes>& times() const { return times_; }
    // What was made up, for a note.
    const std::string& how() const { return how_; }

  private:
    struct Entry {
        int64_t pts, dts, duration;  // the stream's time base; AV_NOPTS_VALUE when missing
        int64_t segment;             // pictures from one IDR picture to the next
        int order;                   // H.264 picture order count within the segment
    };

    AVRational timeBase_{1, 1};
    bool h264_ = false;
    H264Form form_ = H264Form::kNone;
    int prefixBytes_ = 4;
    AVCodecParserContext* parser_ = nullptr;
    AVCodecContext* parserContext_ = nullptr;
    int64_t segment_ = 0;
    std::vector<Entry> entries_;
    bool missingPts_ = false, missingDts_ = false;
    std::vector<PacketTimes> times_;
    std::string how_;
};

}  // namespace host
