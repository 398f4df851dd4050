// Turning the host's double frame rates into exact integer time bases.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// 1 when a - b >= tolerance, -1 when -tolerance >= a - b, otherwise 0 (a match).
int CompareWithTolerance(double a, double b, double tolerance);

// Codec time base for a frame rate: exact for the 1000/1001 family, else R/90000. Returns
// {0, 0} for a rate that has no valid time base (zero, negative, NaN, infinite, or out of
// 32-bit range); see IsValidTimeBase.
AVRational CodecTimeBaseForRate(double rate);

// Time base that counts frames: exact for the 1000/1001 family, else 1000/(rate*1000
// truncated). Writes {0, 0} for a rate that has none.
void CounterTimeBaseForRate(double rate, AVRational* out);

// Divides both by their greatest common divisor; leaves the pair alone when either is 0.
void ReduceFraction(int32_t* numerator, int32_t* denominator);

inline bool IsValidTimeBase(AVRational r) {
    return r.num > 0 && r.den > 0;
}
