#include "muxer/time_base_rules.h"

#include <cmath>

namespace {

constexpr double kTolerance = 0.001;

struct NtscRate {
    double rate;
    AVRational codec;
    AVRational counter;
};

// First match wins, so the order matters.
constexpr NtscRate kNtscRates[] = {
    {60000.0 / 1001.0, {1001, 60000}, {1001, 60000}},
    {30000.0 / 1001.0, {3003, 90000}, {1001, 30000}},
    {24000.0 / 1001.0, {1001, 24000}, {1001, 24000}},
    {8000.0 / 1001.0, {1001, 8000}, {1001, 8000}},
};

const NtscRate* FindNtscRate(double rate) {
    for (const NtscRate& row : kNtscRates) {
        if (CompareWithTolerance(rate, row.rate, kTolerance) == 0) return &row;
    }
    return nullptr;
}

// Truncates toward zero when the value fits a positive int32; 0 otherwise (also for NaN), so
// that a rate without a valid time base never reaches an undefined conversion.
int32_t TruncatePositive(double value) {
    if (!(value >= 1.0) || value >= 2147483648.0) return 0;
    return static_cast<int32_t>(value);
}

}  // namespace

int CompareWithTolerance(double a, double b, double tolerance) {
    const double d = a - b;
    if (d >= tolerance) return 1;
    if (-tolerance >= d) return -1;
    return 0;
}

AVRational CodecTimeBaseForRate(double rate) {
    // NaN compares as a match with every rate; it has no time base.
    if (std::isnan(rate)) return {0, 0};
    if (const NtscRate* row = FindNtscRate(rate)) return row->codec;
    if (!(rate > 0.0) || !std::isfinite(rate)) return {0, 0};
    const int32_t r = TruncatePositive(90000.0 / rate + 0.5);
    if (r == 0) return {0, 0};
    return {r, 90000};
}

void CounterTimeBaseForRate(double rate, AVRational* out) {
    if (out == nullptr) return;
    if (std::isnan(rate)) {
        *out = {0, 0};
        return;
    }
    if (const NtscRate* row = FindNtscRate(rate)) {
        *out = row->counter;
        return;
    }
    const int32_t d = std::isfinite(rate) ? TruncatePositive(rate * 1000.0) : 0;
    *out = d == 0 ? AVRational{0, 0} : AVRational{1000, d};
}

void ReduceFraction(int32_t* numerator, int32_t* denominator) {
    if (numerator == nullptr || denominator == nullptr) return;
    if (*numerator == 0 || *denominator == 0) return;
    // Euclid on signed values. The only quotient that overflows is INT32_MIN / -1, reachable
    // only through a gcd of 1 with INT32_MIN, so work in 64 bits.
    int64_t x = *denominator;
    int64_t y = *numerator;
    int64_t r = x % y;
    while (r != 0) {
        x = y;
        y = r;
        r = x % y;
    }
    *numerator = static_cast<int32_t>(*numerator / y);
    *denominator = static_cast<int32_t>(*denominator / y);
}
