// Encoded video for the multi-stream write tests: ProRes pictures and H.264 access units from
// libavcodec, with the parameter sets a host hands over as configuration bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {
namespace multi {

struct VideoFrame {
    std::vector<uint8_t> data;               // one picture; H.264 in start-code form
    int64_t pts = 0, dts = 0, duration = 0;  // 100-ns ticks
    bool key = false;
};

struct EncodedVideo {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    std::vector<uint8_t> sps, pps;   // H.264 only, without start codes
    std::vector<VideoFrame> frames;  // in decoding order
};

// `frames` moving test pictures at fpsNum/fpsDen frames per second. ProRes uses "prores_ks"
// with the given profile (3 = HQ); H.264 uses libx264 with global headers and no B-frames.
EncodedVideo EncodeProres(int width, int height, int frames, int fpsNum, int fpsDen,
                          int profile = 3);
EncodedVideo EncodeH264(int width, int height, int frames, int fpsNum, int fpsDen);

// The NAL units of a start-code buffer, start codes removed.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& bytes);

}  // namespace multi
}  // namespace vtest
