// The interface behind every file handle that the single-stream callbacks hand to the host.
#pragma once

#include <cstdint>

#include "interface/media_info.h"
#include "interface/media_sample.h"

class FFBaseMuxer {
  public:
    virtual ~FFBaseMuxer() = default;

    // Opens the output described by info and writes its header. Returns true when the file is
    // open; on false the muxer keeps what it built until it is destroyed.
    virtual bool OpenFile(const char16_t* path, const MediaInfo* info, int32_t mode,
                          int64_t createParam) = 0;
    // Flushes queued audio, writes the trailer and releases every library object.
    virtual void CloseFile() = 0;
    // Each returns the payload bytes written (or queued-and-flushed), 0 when nothing was written.
    virtual int32_t WriteAudio(MediaSample* sample, int32_t* frameSizes) = 0;
    virtual int32_t WriteAudioFrames(MediaSample* sample, int32_t* frameSizes) = 0;
    virtual int32_t QueueAudio(MediaSample* sample, int32_t* frameSizes) = 0;
    virtual int32_t WriteVideo(MediaSample* sample) = 0;
    virtual void ReservedOpA(void* value, int32_t number) = 0;
    virtual void ReservedOpB(void* value, int32_t number, void* other) = 0;
    // Writes each slice NAL unit of a start-code buffer as a sample of its own; returns the
    // total size of the units written, prefixes included.
    virtual int32_t WriteVideoNalUnits(MediaSample* sample) = 0;
    // 1 when the file's video fourcc is one of the NAL-split H.264 fourccs, else 0.
    virtual int32_t IsNalSplitFourcc() = 0;
};
