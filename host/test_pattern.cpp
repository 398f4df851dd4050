/*
 * Computes synthetic pictures and sound directly from a frame index or sample position. Neither
 * renderer keeps state between calls, so frames and sample ranges can be asked for in any order. A
 * picture is painted in layers that replace what lies beneath, and the fading alpha band comes
 * last because it must override the alpha of all the others.
 */
#include "host/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace host {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// 75% bars: white, yellow, cyan, green, magenta, red, blue.
constexpr Rgb kBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                          {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

// Covers x0 to x1 and y0 to y1, ends excluded, and does no clipping, so callers must keep the
// rectangle inside the picture. Alpha is stored, not blended.
void Fill(uint8_t* rgba, int stride, int x0, int y0, int x1, int y1, Rgb c, uint8_t a) {
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = rgba + static_cast<std::ptrdiff_t>(y) * stride + x0 * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = a;
        }
    }
}

}  // namespace

void TestPattern::Render(int index, int count, uint8_t* rgba, int stride) const {
    const int barsBottom = height_ * 2 / 3;
    // Multiplying before dividing makes each bar start where the last one ended: at width 1920 the
    // edges are 0, 274, 548 and so on to exactly 1920.
    for (int i = 0; i < 7; ++i)
        Fill(rgba, stride, width_ * i / 7, 0, width_ * (i + 1) / 7, barsBottom, kBars[i], 255);
    for (int x = 0; x < width_; ++x) {
        // Runs from 16 at the left to 235 in the last column; the max avoids a division by zero at
        // width 1.
        const uint8_t v = static_cast<uint8_t>(16 + (219 * x) / std::max(1, width_ - 1));
        Fill(rgba, stride, x, barsBottom, x + 1, height_, Rgb{v, v, v}, 255);
    }

    // The box crosses the picture once over the clip, bobbing up and down.
    const int box = std::max(8, height_ / 6);
    // Reaches 1 on the last frame, when the box touches the right edge; a single-frame clip stays
    // at 0.
    const double phase = count > 1 ? static_cast<double>(index) / (count - 1) : 0.0;
    const int bx = static_cast<int>(phase * (width_ - box));
    const int by = barsBottom / 2 - box / 2 + static_cast<int>(std::sin(phase * 6.283) * box);
    Fill(rgba, stride, bx, std::max(0, by), bx + box, std::min(height_, by + box),
         Rgb{235, 235, 235}, 128);

    // Frame counter: 16 blocks along the bottom.
    const int cell = std::max(2, width_ / 24);
    const int y0 = height_ - cell - cell / 2;
    for (int bit = 0; bit < 16; ++bit) {
        // Index 5 lights blocks 13 and 15.
        const bool on = (index >> (15 - bit)) & 1;
        const int x0 = cell / 2 + bit * cell;
        if (x0 + cell > width_) break;
        Fill(rgba, stride, x0 + 1, y0, x0 + cell - 1, y0 + cell,
             on ? Rgb{235, 235, 235} : Rgb{16, 16, 16}, 255);
    }

    // A band at the right edge that fades to transparent, for the formats that keep alpha.
    const int band = width_ / 16;
    for (int y = 0; y < height_; ++y) {
        uint8_t* p = rgba + static_cast<std::ptrdiff_t>(y) * stride + (width_ - band) * 4;
        // Changes alpha only. A band of 120 pixels goes from 255 down to 3, and a width under 16
        // gives no band and no division.
        for (int x = 0; x < band; ++x, p += 4) p[3] = static_cast<uint8_t>(255 - 255 * x / band);
    }
}

void ToneSource::Render(int64_t first, int count, float* interleaved) const {
    constexpr double kLevel = 0.25;  // -12 dBFS
    constexpr double kTwoPi = 6.283185307179586;
    for (int i = 0; i < count; ++i) {
        const int64_t n = first + i;
        const double t = static_cast<double>(n) / rate_;
        // At 48000 Hz this covers the first 2400 samples of each second. In that twentieth the
        // tones complete 50, 22 and 33 whole cycles, so the switch makes no jump.
        const bool blip = (n % rate_) < rate_ / 20;
        const double left = blip ? std::sin(kTwoPi * 1000 * t) : std::sin(kTwoPi * 440 * t);
        const double right = blip ? std::sin(kTwoPi * 1000 * t) : std::sin(kTwoPi * 660 * t);
        interleaved[2 * i] = static_cast<float>(kLevel * left);
        interleaved[2 * i + 1] = static_cast<float>(kLevel * right);
    }
}

}  // namespace host
