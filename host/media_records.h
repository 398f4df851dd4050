// Host-side construction of the records that cross the boundary: media descriptions with the
// host's defaults, filled from a plain description of the tracks, and sample records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_abi.h"

namespace host {

// H.273 code points, as FFmpeg numbers them too.
enum ColourCode : int32_t {
    kColourBt709 = 1,
    kColourUnspecified = 2,
};

// What the host knows about the video track it is about to write.
struct VideoTrack {
    uint32_t fourcc = 0;
    int32_t width = 0;
    int32_t height = 0;
    double framerate = 0.0;
    int32_t bitrate = 0;
    int32_t rotation = 0;     // 0, 90, 180 or 270, in the plug-in's sense
    int32_t proresAlpha = 0;  // ProRes 4444/XQ only
    int32_t dnxProfile = 0;   // 0 DNxHD, 1..5 DNxHR LB, SQ, HQ, HQX, 444
    int32_t primaries = kColourBt709;
    int32_t transfer = kColourBt709;
    int32_t matrix = kColourBt709;
    // H.264 parameter sets in raw NAL form (no start code or length); several units of one
    // kind are joined with 4-byte start codes.
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};

struct AudioTrack {
    uint32_t fourcc = 0;
    int32_t samplerate = 0;
    int32_t channels = 0;
    int32_t bitrate = 0;
    int32_t bitsPerSample = 16;
    std::vector<uint8_t> config;  // AAC AudioSpecificConfig; empty for PCM
    std::u16string language;      // at most 9 units
};

bool IsProresFourcc(uint32_t fourcc);
bool IsDnxFourcc(uint32_t fourcc);
bool IsH264Fourcc(uint32_t fourcc);

// A media description holding the host's defaults. At 71 KB it lives on the heap.
class MediaInfoRecord {
  public:
    MediaInfoRecord();
    MediaInfoRecord(const MediaInfoRecord&) = delete;
    MediaInfoRecord& operator=(const MediaInfoRecord&) = delete;

    HostMediaInfo* get() { return info_.get(); }
    const HostMediaInfo* get() const { return info_.get(); }
    HostMediaInfo* operator->() { return info_.get(); }

    void SetVideo(const VideoTrack& video);  // also clears noVideo
    void SetAudio(const AudioTrack& audio);  // also clears noAudio
    void SetVideoCodecInt(size_t viewOffset, int32_t value);
    int32_t VideoCodecInt(size_t viewOffset) const;

  private:
    std::unique_ptr<HostMediaInfo> info_;
};

// Zeroed sample records with the fields the write callbacks read.
HostVideoSample MakeVideoSample(uint8_t* data, int32_t length, int64_t pts, int64_t dts,
                                int64_t duration, bool keyFrame);
HostAudioSample MakeAudioSample(uint8_t* data, int32_t length, int64_t pts, int64_t duration);

// UTF-8 to the UTF-16 the plug-in takes for paths; false on malformed input.
bool Utf8ToUtf16(const std::string& text, std::u16string* out);

}  // namespace host
