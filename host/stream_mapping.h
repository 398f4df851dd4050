// From an input stream's codec parameters to the track description the plug-in takes: the
// fourcc by codec and profile, sizes, rates, colour codes, rotation and configuration bytes.
#pragma once

#include <string>

#include "host/bitstream.h"
#include "host/media_records.h"

struct AVStream;

namespace host {

// How the input carries an H.264 stream's units.
enum class H264Form { kNone, kLengthPrefixed, kStartCodes };

struct VideoMapping {
    VideoTrack track;
    H264Form h264Form = H264Form::kNone;
    int prefixBytes = 4;
    bool needsInBandParameterSets = false;  // H.264 without configuration bytes
};

struct AudioMapping {
    AudioTrack track;
    bool adts = false;  // AAC with ADTS headers on every packet (no configuration bytes)
    // PCM in the other byte order than the plug-in's: the width of a sample whose bytes are
    // reversed before handing it over (2, 3 or 4), and the codec that makes; 0 otherwise.
    int swapBytes = 0;
    const char* swappedTo = "";
};

// Reverses the byte order of every `width`-byte sample of `data` in place; false when `size`
// is not whole samples.
bool SwapSampleBytes(uint8_t* data, size_t size, int width);

// False with the reason when the plug-in cannot take the stream. H.264 gets `h264Fourcc`.
bool MapVideoStream(const AVStream* stream, uint32_t h264Fourcc, VideoMapping* out,
                    std::string* why);
bool MapAudioStream(const AVStream* stream, AudioMapping* out, std::string* why);

// "h264 (High) 1280x720" or "aac 48000 Hz 2 ch", for listings.
std::string DescribeStream(const AVStream* stream);

// Display rotation in the plug-in's sense (a plug-in rotation of 90 reads back as -90) from the
// stream's display matrix; 0 without one. `exact` is false when the angle is not a multiple of
// 90 degrees.
int PluginRotation(const AVStream* stream, bool* exact);

}  // namespace host
