/*
 * Checks the rules that turn a frame rate into time bases. A rate goes through two of them side by
 * side: CodecTimeBaseForRate returns a fraction that ReduceFraction then shortens in place, and
 * CounterTimeBaseForRate writes its fraction through a pointer. CompareWithTolerance is tested at
 * its edges. Rates with no usable time base must give a fraction that IsValidTimeBase rejects.
 * Expected fractions are compared by numerator and denominator, not by quotient.
 */
#include "muxer/time_base_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct RateCase {
    double rate;
    AVRational codec;
    AVRational reduced;
    AVRational counter;
};

// The 1000/1001 family gets exact time bases; everything else falls back to 1/90000 units
// (codec) or 1000 / truncated milli-rate (counter).
const RateCase kRates[] = {
    {59.94, {1001, 60000}, {1001, 60000}, {1001, 60000}},
    {60, {1500, 90000}, {1, 60}, {1000, 60000}},
    {50, {1800, 90000}, {1, 50}, {1000, 50000}},
    {30, {3000, 90000}, {1, 30}, {1000, 30000}},
    {29.97, {3003, 90000}, {1001, 30000}, {1001, 30000}},
    {30000.0 / 1001.0, {3003, 90000}, {1001, 30000}, {1001, 30000}},
    {29.969, {3003, 90000}, {1001, 30000}, {1000, 29969}},
    {25, {3600, 90000}, {1, 25}, {1000, 25000}},
    {24, {3750, 90000}, {1, 24}, {1000, 24000}},
    {23.976, {1001, 24000}, {1001, 24000}, {1001, 24000}},
    {23.98, {3753, 90000}, {417, 10000}, {1000, 23980}},
    {14.985, {6006, 90000}, {1001, 15000}, {1000, 14985}},
    {12.5, {7200, 90000}, {2, 25}, {1000, 12500}},
    {7.992, {1001, 8000}, {1001, 8000}, {1001, 8000}},
    {1.005, {89552, 90000}, {5597, 5625}, {1000, 1004}},
};

// At 23.98 90000 / rate is 3753.1, so the codec base is 3753/90000, and dividing by 9 gives
// 417/10000; the counter base is 1000/23980. At 1.005 rate * 1000 comes out just under 1005 in
// binary and truncates to 1004.
TEST(TimeBaseRules, RateTable) {
    for (const RateCase& c : kRates) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        const AVRational codec = CodecTimeBaseForRate(c.rate);
        EXPECT_EQ(codec.num, c.codec.num);
        EXPECT_EQ(codec.den, c.codec.den);

        int32_t num = codec.num, den = codec.den;
        ReduceFraction(&num, &den);
        EXPECT_EQ(num, c.reduced.num);
        EXPECT_EQ(den, c.reduced.den);

        AVRational counter{-1, -1};
        CounterTimeBaseForRate(c.rate, &counter);
        EXPECT_EQ(counter.num, c.counter.num);
        EXPECT_EQ(counter.den, c.counter.den);
    }
}

TEST(TimeBaseRules, ToleranceBoundsAreExclusive) {
    const double ntsc = 30000.0 / 1001.0;
    // 30000/1001 is about 29.97003. 29.971 lies 0.00097 above it and matches; 29.969 lies 0.00103
    // below and does not, which is why the table gives 29.969 a counter base of 1000/29969.
    EXPECT_EQ(CompareWithTolerance(29.971, ntsc, 0.001), 0);
    EXPECT_EQ(CompareWithTolerance(29.969, ntsc, 0.001), -1);
    EXPECT_EQ(CompareWithTolerance(2.0, 1.0, 1.0), 1);   // d == tolerance: no match
    EXPECT_EQ(CompareWithTolerance(1.0, 2.0, 1.0), -1);  // d == -tolerance: no match
    EXPECT_EQ(CompareWithTolerance(1.5, 1.0, 1.0), 0);
}

// INT32_MIN has no positive counterpart in 32 bits, so a divisor cannot be found by negating it in
// int32_t. INT32_MIN over itself still has to reduce to 1/1.
TEST(TimeBaseRules, ReduceLeavesZeroPairsAlone) {
    struct {
        int32_t num, den, wantNum, wantDen;
    } cases[] = {
        {0, 90000, 0, 90000}, {90000, 0, 90000, 0},         {3003, 90000, 1001, 30000},
        {7, 13, 7, 13},       {INT32_MIN, 1, INT32_MIN, 1}, {INT32_MIN, INT32_MIN, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
        int32_t num = c.num, den = c.den;
        ReduceFraction(&num, &den);
        EXPECT_EQ(num, c.wantNum);
        EXPECT_EQ(den, c.wantDen);
    }
}

// Rates that have no time base give {0, 0}, never undefined behaviour (UBSan checks the
// float-to-int conversions).
TEST(TimeBaseRules, InvalidRatesGiveInvalidTimeBases) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {0.0,  -0.0, -25.0, std::nan(""), inf, -inf,
                            1e-9,  // 90000 / rate does not fit 32 bits
                            1e-4,  // rate * 1000 truncates to 0
                            5e6,   // 90000 / rate rounds to 0
                            3e6};  // rate * 1000 does not fit 32 bits
    for (double rate : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        const AVRational codec = CodecTimeBaseForRate(rate);
        AVRational counter{1, 1};
        CounterTimeBaseForRate(rate, &counter);
        // One invalid result of the two is enough: at 1e-4 90000 / rate is 900000000 and fits 32
        // bits, so just the counter rule fails. Rate 0 is checked below for each rule alone, from
        // a valid 1/1 that must be overwritten.
        EXPECT_FALSE(IsValidTimeBase(codec) && IsValidTimeBase(counter));
    }
    AVRational counter{1, 1};
    CounterTimeBaseForRate(0.0, &counter);
    EXPECT_FALSE(IsValidTimeBase(counter));
    EXPECT_FALSE(IsValidTimeBase(CodecTimeBaseForRate(0.0)));
}

}  // namespace
