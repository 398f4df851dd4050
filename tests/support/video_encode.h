// Real encoded video for the write-path tests: a few moving test pictures encoded with one of
// libavcodec's encoders ("libx264", "prores", "prores_ks", "dnxhd"), with what a host would hand
// over (packets, parameter sets) and what the encoder's own output decodes to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

namespace vtest {

struct EncodedVideoPacket {
    std::vector<uint8_t> data;               // as the encoder made it (H.264: start-code form)
    int64_t pts = 0, dts = 0, duration = 0;  // in EncodedVideo::timeBase
    bool key = false;
};

struct EncodedVideo {
    bool ok = false;
    std::string error;
    std::string encoder;  // the encoder's name
    int codecId = 0;
    uint32_t codecTag = 0;  // as the encoder left it (ProRes: the profile's tag)
    int width = 0, height = 0;
    int pixFmt = -1;
    int profile = -99;  // the context's profile after the open
    int64_t bitRate = 0;
    AVRational timeBase{0, 1};
    std::vector<uint8_t> extradata;  // libx264 with a global header: SPS and PPS in start-code form
    std::vector<uint8_t> sps, pps;   // H.264: the first SPS and PPS, without start codes
    std::vector<EncodedVideoPacket> packets;  // decoding order
    // HashVideoFrame (media_probe.h) of every frame the packets decode to, in output order: what
    // a file carrying these packets must decode to.
    std::vector<uint64_t> frameHashes;

    // The payloads alone, in decoding order.
    std::vector<std::vector<uint8_t>> Payloads() const;
};

struct VideoEncodeSettings {
    std::string encoder = "libx264";
    int width = 64, height = 64;
    AVRational frameRate{25, 1};  // the time base is its inverse
    AVPixelFormat pixFmt = AV_PIX_FMT_YUV420P;
    int64_t bitRate = 0;
    int profile = -99;  // the context's profile (FF_PROFILE_*); -99 leaves it to the encoder
    int frames = 5;
    int maxBFrames = 0;  // libx264: B-frames are then forced (b-adapt 0), so pts != dts
    bool globalHeader = true;
    // Private options of the encoder, e.g. {"profile", "4444"} for prores_ks or {"profile", "3"}
    // for dnxhd.
    std::vector<std::pair<std::string, std::string>> options;
};

// Encodes settings.frames test pictures (a pattern that moves from frame to frame; alpha, when
// the format has it, too) and flushes the encoder. ok is false with error set when the encoder is
// missing or refuses the settings.
EncodedVideo EncodeTestPictures(const VideoEncodeSettings& settings);

// H.264 from libx264 with a global header (so the parameter sets are out of band, as a host
// delivers them), maxBFrames B-frames between references.
EncodedVideo EncodeH264(int width, int height, int frames, int maxBFrames,
                        AVRational frameRate = {25, 1});

// The NAL units of a start-code buffer (3- or 4-byte start codes), without their start codes.
std::vector<std::vector<uint8_t>> SplitStartCodeUnits(const std::vector<uint8_t>& data);
// The same units each after a 4-byte big-endian size: the length-prefixed form.
std::vector<uint8_t> ToLengthPrefixed(const std::vector<std::vector<uint8_t>>& units);
// The same units each after 00 00 00 01.
std::vector<uint8_t> ToStartCodes(const std::vector<std::vector<uint8_t>>& units);

// A time in `timeBase` as 100-ns host ticks (rounded to nearest).
int64_t ToHostTicks(int64_t time, AVRational timeBase);

}  // namespace vtest
