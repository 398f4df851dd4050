// The muxer behind one open output file: owns the FFmpeg format context, the codec context of
// each stream, its copy of the host's description and the audio queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "interface/media_info.h"
#include "interface/media_sample.h"
#include "muxer/ff_base_muxer.h"
#include "muxer/nal_units.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

// One queued audio sample: an owned copy of the host's sample and of its frameSizes array.
struct QueuedAudio {
    MediaSample* sample = nullptr;  // Owned; released with FreeSampleCopy.
    int32_t* frameSizes = nullptr;  // Owned (new[]); N + 1 integers.
};

// Where the file's audio track stands, in the audio stream's time base; kept by the audio writer.
struct AudioTrackState {
    bool started = false;    // a timed frame has gone to the muxer
    int64_t lastTime = 0;    // the time of the last frame handed over
    int64_t lastLength = 0;  // that frame's own length
    int64_t pcmEnd = 0;      // PCM: where the samples the muxer took end
    int64_t pcmSamples = 0;  // PCM: how many samples (per channel) it took
};

// What one run of OpenFile shares with the stream set-up.
struct OpenState {
    const char* formatName = "";  // name of the chosen output format ("mov", "mp4")
    AVDictionary* formatOptions = nullptr;
    AVDictionary* codecOptions = nullptr;
    int32_t movflagsValue = 0;
    void* errorHandle = nullptr;

    OpenState() = default;
    OpenState(const OpenState&) = delete;
    OpenState& operator=(const OpenState&) = delete;
    ~OpenState() {
        av_dict_free(&formatOptions);
        av_dict_free(&codecOptions);
    }
};

constexpr int32_t kMovflagWriteColr = 0x8000;
constexpr int32_t kMovflagUseMetadataTags = 0x20000;
constexpr int32_t kProresBatchFrames = 30;

// The buffer between the muxer and the output file, and so the size of its writes; the size
// FFmpeg's own file output writes in. Larger writes gain nothing on tmpfs, and on ext4 1 MiB
// writes were fast when the kernel found large free blocks for the page cache and up to four
// times slower when it had to make them, so their median was worse.
constexpr int kOutputBufferBytes = 256 * 1024;
// Room kept on the output's volume to finish the file when the volume fills: the header's
// fixed part, what the buffer may hold back, the largest sample, the index entries of the
// samples written so far and the queued audio.
constexpr int64_t kReserveFixedBytes = 256 * 1024;
constexpr int64_t kReservePerPacket = 64;

class OutputFile;

class CFFMpegMuxer : public FFBaseMuxer {
  public:
    CFFMpegMuxer();
    // Releases the muxer's own copies; an open file must be closed first (CloseFile), but
    // whatever a failed OpenFile left behind is released here too.
    ~CFFMpegMuxer() override;
    CFFMpegMuxer(const CFFMpegMuxer&) = delete;
    CFFMpegMuxer& operator=(const CFFMpegMuxer&) = delete;

    bool OpenFile(const char16_t* path, const MediaInfo* info, int32_t mode,
                  int64_t createParam) override;
    void CloseFile() override;
    int32_t WriteAudio(MediaSample* sample, int32_t* frameSizes) override;
    int32_t WriteAudioFrames(MediaSample* sample, int32_t* frameSizes) override;
    int32_t QueueAudio(MediaSample* sample, int32_t* frameSizes) override;
    int32_t WriteVideo(MediaSample* sample) override;
    void ReservedOpA(void*, int32_t) override {}
    void ReservedOpB(void*, int32_t, void*) override {}
    int32_t WriteVideoNalUnits(MediaSample* sample) override;
    int32_t IsNalSplitFourcc() override;

    // Writes and releases every queued audio entry, oldest first; returns the bytes written.
    int32_t FlushAudioQueue();

    // Read-only views for callers that inspect an open muxer.
    AVFormatContext* formatContext() const { return formatContext_; }
    AVStream* videoStream() const { return videoStream_; }
    AVStream* audioStream() const { return audioStream_; }
    AVCodecContext* videoCodecContext() const { return videoCodecContext_; }
    AVCodecContext* audioCodecContext() const { return audioCodecContext_; }
    const MediaInfo& mediaInfo() const { return mediaInfo_; }
    int32_t mode() const { return mode_; }
    AVRational videoTimeBase() const { return videoTimeBase_; }
    int32_t frameCounter() const { return frameCounter_; }
    size_t queuedEntries() const { return audioQueue_.size(); }
    int32_t queuedFrameTotal() const { return queuedFrameTotal_; }

  private:
    // The one place a packet goes to the muxer: every write path hands its packets here, and
    // what it returns (true when the muxer took the packet) decides what the write reports.
    // False when the muxer refused the packet (only that packet is lost) or the output has
    // failed; after an output failure every later call returns false and writes nothing. Each
    // kind of failure is logged once per file, with FFmpeg's text.
    bool SubmitPacket(AVPacket* packet);
    // One log line: format holds one %s, which receives FFmpeg's text for code.
    static void LogFFmpegError(const char16_t* format, int code);
    // Submits one timed audio frame at time, or right after the previous frame when time is not
    // after it, lasting duration (its own length when that is not positive). pcmSamples counts
    // what a PCM frame adds to the track. Returns what SubmitPacket returned.
    bool SubmitAudioFrame(AVPacket* packet, int64_t time, int64_t duration, int64_t ownLength,
                          int64_t pcmSamples);
    // PCM: fills the track with silence up to start when start lies more than frameLength after
    // where the track ends.
    void FillPcmGap(int64_t start, int64_t frameLength);
    // Gives the format context an I/O context over the output file, which is not opened yet;
    // false when memory runs out.
    bool AttachOutput(const std::string& utf8Path);
    // The reserve the output should hold now.
    int64_t ReserveTarget() const;
    // The volume is full: later samples are refused; logged once.
    void NoteDiskFull();
    // False once the output failed or its volume filled: a new sample is refused at once.
    bool TakesSamples() const;
    // Stream set-up for OpenFile; each returns false on failure and leaves what it built in
    // the muxer for ReleaseOutput.
    bool SetupVideoStream(const MediaInfo& info, OpenState& state);
    bool SetupAudioStream(const MediaInfo& info, OpenState& state);
    // Describes the pictures (field order, pixel aspect, colour, compressor name) from what the
    // first video sample says about itself; the movie header, written at the trailer, shows it.
    void DescribeVideoStream(const uint8_t* data, int32_t length);
    // The stream's extradata as the header is written: the avcC record when H.264 passes
    // through, none while the first sample may bring its own parameter sets.
    void SetHeaderExtradata();
    // H.264 without the host's parameter sets: before the first packet, the stream gets the
    // SPS and PPS that sample (start-code form) carries, else the encoder's.
    void InstallFirstSampleExtradata(const uint8_t* data, int32_t length);
    // Points the packet at an H.264 sample in the form the muxer keeps. Without pass-through
    // that is start-code form, in place in the host's buffer; with it, length-prefixed: a valid
    // chain as the host gave it (*rewriteAfter: into start codes once written), anything else
    // put into start-code form as without, then converted into muxerUnits_. False when the
    // sample cannot be written.
    bool PrepareH264Packet(uint8_t* data, int32_t length, AVPacket* packet, bool* rewriteAfter);
    // Closes the codecs and the output and frees the format context; writes the trailer first
    // when asked (only a written header has one).
    void ReleaseOutput(bool writeTrailer);
    // After the trailer: the XMP text as a top-level uuid box, for a file whose muxer kept it
    // out of the movie's user data. A box that cannot be added leaves the file as it was.
    void AppendXmpBoxIfNeeded();
    void ReleaseRetainedCopy();
    static void ReleaseQueued(QueuedAudio& entry);

    int32_t mode_ = 0;
    AVRational videoTimeBase_ = {0, 0};
    AVFormatContext* formatContext_ = nullptr;  // Owned.
    AVStream* audioStream_ = nullptr;           // Owned by formatContext_.
    AVStream* videoStream_ = nullptr;           // Owned by formatContext_.
    MediaInfo mediaInfo_;
    int32_t frameCounter_ = 0;
    std::deque<QueuedAudio> audioQueue_;  // Entries owned.
    int32_t queuedFrameTotal_ = 0;
    AudioTrackState audioTrack_;

    AVCodecContext* videoCodecContext_ = nullptr;  // Owned.
    AVCodecContext* audioCodecContext_ = nullptr;  // Owned.
    ByteBuffer* retainedCopy_ = nullptr;           // Owned deep copy of extras.retainedBuffer.
    bool headerWritten_ = false;
    bool outputFailed_ = false;   // an I/O error was seen: nothing more goes to the output
    bool refusalLogged_ = false;  // a refused packet has been logged for this file
    H264Form h264Form_ = H264Form::kUnknown;  // the form this file's H.264 samples settled
    std::string xmpText_;         // the "xmp" entry set at open, kept until the output is released
    bool xmpInUserData_ = false;  // the muxer writes xmpText_ itself, as udta/XMP_
    std::string outputPath_;      // the file avio_open2 opened; empty without one
    std::unique_ptr<OutputFile> output_;  // Owned; the sink of formatContext_->pb.
    bool diskFull_ = false;               // the volume filled: no more samples from the host
    bool writingQueued_ = false;          // FlushAudioQueue is writing what the queue took earlier
    int64_t largestPacket_ = 0;
    int64_t packetsWritten_ = 0;
    // The stream's extradata waits for the first H.264 packet, which may bring better.
    bool extradataPending_ = false;
    // The host's parameter sets make an avcC record that the muxer takes as it is: every H.264
    // packet then goes to it length-prefixed, as it stores them.
    bool h264PassThrough_ = false;
    std::vector<uint8_t> headerAvcc_;  // until the header is written
    std::vector<uint8_t>
        muxerUnits_;  // a start-code sample converted, reused from sample to sample
};
