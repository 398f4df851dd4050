// The demo's synthetic source: a moving test picture and a tone, so the demo needs no input.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// 75% colour bars over a grey ramp, a box that travels across the picture, and the frame
// number drawn as a row of 16 blocks (white = 1, most significant first). The alpha channel is
// opaque except for a band on the right that fades out and a half-transparent box.
class TestPattern {
  public:
    TestPattern(int width, int height) : width_(width), height_(height) {}
    // Fills `rgba` (4 bytes per pixel, `stride` bytes per row) with picture `index` of `count`.
    void Render(int index, int count, uint8_t* rgba, int stride) const;

  private:
    int width_, height_;
};

// Stereo tone: 440 Hz left, 660 Hz right, at -12 dBFS, with a short 1 kHz blip at the start of
// every second so that lip-sync can be checked by ear.
class ToneSource {
  public:
    explicit ToneSource(int sampleRate) : rate_(sampleRate) {}
    // `count` interleaved stereo samples starting at sample `first`.
    void Render(int64_t first, int count, float* interleaved) const;

  private:
    int rate_;
};

}  // namespace host
