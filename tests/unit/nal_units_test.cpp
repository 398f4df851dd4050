// The byte-level H.264 helpers on their own: every buffer lives in a block of exactly its size,
// so that ASan catches any access past its end.
#include "muxer/nal_units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a malloc block instead of using the vector itself, since a vector may have spare capacity
// behind its last element, where an overrun could go unnoticed.
class ExactBuffer {
  public:
    // An empty input still gets a 1-byte block, because malloc(0) may return null. The size stays
    // 0, so data() equals end() and the functions see an empty range.
    explicit ExactBuffer(const Bytes& bytes)
        : size_(bytes.size()),
          data_(static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : size_))) {
        // Skipped for an empty vector, whose data() may be null; memcpy must not be given a null
        // pointer even for zero bytes.
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), size_);
    }
    ~ExactBuffer() { std::free(data_); }
    // Copying is disabled because two objects holding the same block would free it twice.
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    uint8_t* data() const { return data_; }
    uint8_t* end() const { return data_ + size_; }
    uint32_t size() const { return static_cast<uint32_t>(size_); }
    Bytes bytes() const { return Bytes(data_, data_ + size_); }

  private:
    // Must stay declared before data_: members are initialised in declaration order, and the
    // malloc for data_ reads size_.
    size_t size_;
    uint8_t* data_;
};

// Big-endian 4-byte length. 300 gives 00 00 01 2C, which contains a 3-byte start code, while 200
// gives 00 00 00 C8, which does not. Many cases below rest on this difference.
Bytes Prefix(uint32_t size) {
    return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The values run from 0x20 to 0xEF and then repeat, so filler never contains 00 or 01. A start
// code found in a test buffer therefore comes from its prefixes or from bytes written out in the
// case.
Bytes Filler(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x20 + i % 0xD0);
    return out;
}

const Bytes kStartCode = {0, 0, 0, 1};

// Shared by the next two tests; found is the expected answer, either "has a start code" or "is a
// chain".
struct ScanCase {
    const char* name;
    Bytes bytes;
    bool found;
};

// At least one byte must follow a 4-byte code, and two a 3-byte code. In AA 00 00 01 65 the code
// sits at offset 1, but 5 - 5 = 0 is the last offset tried; one more byte moves that limit to 1
// and the code is found. A true result does not prove start-code form, as the prefix of a 300-byte
// unit also matches.
TEST(NalUnits, HasStartCodeLooksAtOffsetsUpToLengthMinusFive) {
    const ScanCase cases[] = {
        {"empty", {}, false},
        {"4-byte code alone", {0, 0, 0, 1}, false},
        {"4-byte code and a byte", {0, 0, 0, 1, 0x65}, true},
        {"3-byte code at 0", {0, 0, 1, 0x65, 0x88}, true},
        {"3-byte code at 1 of 5 bytes", {0xAA, 0, 0, 1, 0x65}, false},
        {"3-byte code at 1 of 6 bytes", {0xAA, 0, 0, 1, 0x65, 0x88}, true},
        {"code only in the last 4 bytes", {0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 1}, false},
        {"code in the last 5 bytes", {0xAA, 0xBB, 0xCC, 0, 0, 0, 1, 0x65}, true},
        {"00 00 02", {0, 0, 2, 0, 0, 2, 0, 0, 2}, false},
        {"zero run then 01 at 4", {0, 0, 0, 0, 1}, false},
        {"zero run then 01 at 4 of 6", {0, 0, 0, 0, 1, 0x65}, true},
        {"length prefix of a 300-byte unit", Concat({Prefix(300), Filler(300)}), true},
        {"length prefix of a 200-byte unit", Concat({Prefix(200), Filler(200)}), false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.bytes);
        EXPECT_EQ(HasStartCode(buffer.data(), buffer.end()), c.found);
    }
    // A null pair is an empty range and gives false without being read.
    EXPECT_FALSE(HasStartCode(nullptr, nullptr));
}

// Each size must be positive as a signed 32-bit number, and the last unit must end on the last
// byte. In the start code form, 00 00 00 01 reads as a unit of one byte, then 21 22 23 24 is taken
// as the next size and runs far past the end. The largest size, 0x7FFFFFFF, checks that adding it
// to a position does not wrap round into range.
TEST(NalUnits, LengthPrefixChainMustEndExactlyAtTheEnd) {
    const ScanCase cases[] = {
        {"one unit", Concat({Prefix(2), {0xAA, 0xBB}}), true},
        {"two units", Concat({Prefix(2), {0xAA, 0xBB}, Prefix(1), {0xCC}}), true},
        {"a unit of 300 bytes", Concat({Prefix(300), Filler(300)}), true},
        {"a unit of 256 bytes after one of 3",
         Concat({Prefix(3), Filler(3), Prefix(256), Filler(256)}), true},
        {"4 bytes 00 00 00 01", {0, 0, 0, 1}, false},
        {"start code form", Concat({kStartCode, Filler(7)}), false},
        {"size 0", Concat({Prefix(0), Filler(3)}), false},
        {"size 0 at the end", Concat({Prefix(1), {0xAA}, Prefix(0)}), false},
        {"negative size", Concat({{0x80, 0, 0, 2}, {0xAA, 0xBB}}), false},
        {"one byte short", Concat({Prefix(3), {0xAA, 0xBB}}), false},
        {"one byte over", Concat({Prefix(1), {0xAA, 0xBB}}), false},
        {"trailing bytes", Concat({Prefix(1), {0xAA}, {0, 0}}), false},
        {"empty", {}, false},
        {"3 bytes", {0, 0, 3}, false},
        {"largest size", Concat({{0x7F, 0xFF, 0xFF, 0xFF}, Filler(4)}), false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.bytes);
        EXPECT_EQ(IsLengthPrefixChain(buffer.data(), buffer.size()), c.found);
    }
    EXPECT_FALSE(IsLengthPrefixChain(nullptr, 0));
}

// A NAL unit of `size` bytes whose header byte is `header`.
Bytes Unit(uint8_t header, size_t size) {
    // The header replaces the first filler byte, so the total stays at size bytes; size must be at
    // least 1.
    Bytes unit = Filler(size);
    unit[0] = header;
    return unit;
}

// established is the form known from earlier samples, with kUnknown for no history. settled tells
// whether the sample alone decided the form.
struct FormCase {
    const char* name;
    Bytes bytes;
    H264Form established;
    H264Form form;
    bool settled;
};

// The decision is settled when exactly one reading holds. If both hold, the established form wins,
// and length prefixes win without history. If neither holds, the result is unsettled and ignores
// the history: an opening start code gives kStartCodes, anything else kLengthPrefixed.
TEST(NalUnits, FormDecisionWeighsBothReadings) {
    constexpr H264Form kNone = H264Form::kUnknown;
    constexpr H264Form kCodes = H264Form::kStartCodes;
    constexpr H264Form kPrefixed = H264Form::kLengthPrefixed;
    // 00 00 01 41 + 321 bytes reads as one unit of 0x141 bytes; it begins with 9B (forbidden
    // bit set), so only the start codes hold.
    const Bytes sliceAfter3ByteCode = Concat({{0, 0, 1, 0x41, 0x9B}, Filler(320)});
    // The same with 05 where the chain's unit begins: both readings hold.
    const Bytes bothValid = Concat({{0, 0, 1, 0x41, 0x05}, Filler(320)});
    // A unit of 300 bytes: its prefix 00 00 01 2C reads as a start code before header 2C.
    const Bytes prefixed300 = Concat({Prefix(300), Unit(0x0C, 300)});
    // A unit of 400 bytes: the start-code reading meets header 90, which is forbidden.
    const Bytes prefixed400 = Concat({Prefix(400), Unit(0x41, 400)});
    // Read as a chain, this is a 1-byte unit followed by the size 21 22 23 24, which runs past the
    // end, so only the start codes hold.
    const Bytes startCodes = Concat({kStartCode, Unit(0x65, 9), kStartCode, Unit(0x41, 5)});
    // The lengths add up, but header E5 has the forbidden top bit set, so the chain reading fails
    // as well.
    const Bytes chainInvalidHeader = Concat({Prefix(3), {0xE5, 1, 2}});
    const FormCase cases[] = {
        {"3-byte code, chain unit invalid", sliceAfter3ByteCode, kNone, kCodes, true},
        {"3-byte code, chain unit invalid, prefixed before", sliceAfter3ByteCode, kPrefixed, kCodes,
         true},
        {"both valid, no history", bothValid, kNone, kPrefixed, false},
        {"both valid, start codes before", bothValid, kCodes, kCodes, false},
        {"both valid, prefixes before", bothValid, kPrefixed, kPrefixed, false},
        {"300-byte unit, no history", prefixed300, kNone, kPrefixed, false},
        {"300-byte unit, prefixes before", prefixed300, kPrefixed, kPrefixed, false},
        {"300-byte unit, start codes before", prefixed300, kCodes, kCodes, false},
        {"400-byte unit, start codes before", prefixed400, kCodes, kPrefixed, true},
        // Only a start code that opens the sample makes a chain ambiguous.
        {"300-byte second unit, start codes before",
         Concat({Prefix(5), Unit(0x65, 5), Prefix(300), Unit(0x0C, 300)}), kCodes, kPrefixed, true},
        {"plain chain", Concat({Prefix(5), Unit(0x65, 5), Prefix(2), Unit(0x41, 2)}), kCodes,
         kPrefixed, true},
        {"plain start codes", startCodes, kPrefixed, kCodes, true},
        {"start code before a forbidden header", Concat({kStartCode, {0x80, 1, 2}}), kNone, kCodes,
         false},
        {"chain with a forbidden header, no code", chainInvalidHeader, kCodes, kPrefixed, false},
        {"chain with type 0", Concat({Prefix(2), {0x00, 0x11}}), kNone, kPrefixed, false},
        {"chain with type 24", Concat({Prefix(2), {0x18, 0x11}}), kNone, kPrefixed, false},
        {"neither: a size running past the end", Concat({Prefix(9), Unit(0x41, 5)}), kCodes,
         kPrefixed, false},
        {"3 bytes", {0, 0, 1}, kCodes, kPrefixed, false},
        {"empty", {}, kCodes, kPrefixed, false},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.bytes);
        const H264FormDecision d = DecideH264Form(buffer.data(), buffer.size(), c.established);
        EXPECT_EQ(d.form, c.form);
        EXPECT_EQ(d.settled, c.settled);
    }
}

// Runs through all 256 values. 0x65 has type 5 and passes, 0xE5 has the same type but the top bit
// set, and 0x18 is type 24, one above the accepted range.
TEST(NalUnits, ValidNalHeaders) {
    for (int byte = 0; byte < 256; ++byte) {
        const int type = byte & 0x1F;
        EXPECT_EQ(IsValidNalHeader(static_cast<uint8_t>(byte)),
                  byte < 0x80 && type >= 1 && type <= 23)
            << byte;
    }
}

// output is the whole buffer after the call, for refused inputs too, since a refusal can come
// after some prefixes have been rewritten.
struct RewriteCase {
    const char* name;
    Bytes input;
    int32_t result;
    Bytes output;
};

// Prefix and start code are both 4 bytes, so the rewrite moves no data. A size that is zero or
// negative stops it with 0, and units already converted stay converted. A size past the end still
// becomes a start code and returns 1, so success does not prove a well-formed chain;
// IsLengthPrefixChain is the strict test.
TEST(NalUnits, LengthPrefixesBecomeStartCodesInPlace) {
    const Bytes five = Filler(5), three = Filler(3);
    const RewriteCase cases[] = {
        {"two units", Concat({Prefix(5), five, Prefix(3), three}), 1,
         Concat({kStartCode, five, kStartCode, three})},
        {"empty", {}, 1, {}},
        {"3 bytes", {0, 0, 5}, 1, {0, 0, 5}},
        {"4 bytes 00 00 00 01", {0, 0, 0, 1}, 1, {0, 0, 0, 1}},
        {"4 bytes of a larger size", {0, 0, 0, 9}, 1, {0, 0, 0, 1}},
        {"size 0", Concat({Prefix(0), five}), 0, Concat({Prefix(0), five})},
        {"top bit set", Concat({{0x80, 0, 0, 0}, five}), 0, Concat({{0x80, 0, 0, 0}, five})},
        {"all ones", Concat({{0xFF, 0xFF, 0xFF, 0xFF}, five}), 0,
         Concat({{0xFF, 0xFF, 0xFF, 0xFF}, five})},
        {"refused after a good one", Concat({Prefix(1), {0xAA}, {0x80, 0, 0, 1}, {0xBB}}), 0,
         Concat({kStartCode, {0xAA}, {0x80, 0, 0, 1}, {0xBB}})},
        {"size past the end", Concat({Prefix(9), five}), 1, Concat({kStartCode, five})},
        {"largest size", Concat({{0x7F, 0xFF, 0xFF, 0xFF}, five}), 1, Concat({kStartCode, five})},
        // A prefix cut off by the end is not read: the rewrite ends there, successfully.
        {"prefix of 1 byte at the end", Concat({Prefix(1), {0xAA}, {0}}), 1,
         Concat({kStartCode, {0xAA}, {0}})},
        {"prefix of 3 bytes at the end", Concat({Prefix(1), {0xAA}, {0, 0, 0}}), 1,
         Concat({kStartCode, {0xAA}, {0, 0, 0}})},
        {"prefix of 4 bytes at the end", Concat({Prefix(1), {0xAA}, {0, 0, 0, 7}}), 1,
         Concat({kStartCode, {0xAA}, kStartCode})},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.input);
        EXPECT_EQ(LengthPrefixesToStartCodes(buffer.data(), buffer.size()), c.result);
        EXPECT_EQ(buffer.bytes(), c.output);
    }
}

// The whole 4-byte code has to lie within count, even if the buffer goes on: AA 00 00 00 01 is
// found with count 5 but not with 4. In a run of five zeros before the 01, the match is at offset
// 2, where the last three zeros begin.
TEST(NalUnits, FindStartCode4StaysWithinCount) {
    const struct {
        const char* name;
        Bytes bytes;
        int32_t count;
        int found;  // offset, -1 for none
    } cases[] = {
        {"at 0", {0, 0, 0, 1}, 4, 0},
        {"count 3", {0, 0, 0, 1}, 3, -1},
        {"count 0", {0, 0, 0, 1}, 0, -1},
        {"negative count", {0, 0, 0, 1}, -4, -1},
        {"at 1 with count 4", {0xAA, 0, 0, 0, 1}, 4, -1},
        {"at 1 with count 5", {0xAA, 0, 0, 0, 1}, 5, 1},
        {"3-byte codes are not seen", {0, 0, 1, 0xAA, 0, 0, 1, 0xBB}, 8, -1},
        {"the first of two", Concat({{0xAA}, kStartCode, {0xBB}, kStartCode}), 10, 1},
        {"in a zero run", {0, 0, 0, 0, 0, 1, 0x65}, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuffer buffer(c.bytes);
        const uint8_t* at = FindStartCode4(buffer.data(), c.count);
        // A miss must be null, not a pointer to the end of the range.
        if (c.found < 0) {
            EXPECT_EQ(at, nullptr);
        } else {
            EXPECT_EQ(at, buffer.data() + c.found);
        }
    }
    EXPECT_EQ(FindStartCode4(nullptr, 16), nullptr);
}

// Units of any size, 256 to 511 bytes included, laid out with length prefixes form a chain and
// rewrite into exactly the start-code layout.
TEST(NalUnits, AnyLengthPrefixedLayoutRewritesIntoStartCodes) {
    // The fixed seed yields the same sequence on each run, so a failing round can be repeated by
    // its number.
    std::mt19937 random(2024);
    for (int round = 0; round < 2000; ++round) {
        SCOPED_TRACE(round);
        Bytes prefixed, startCodes;
        const int units = 1 + static_cast<int>(random() % 4);
        for (int u = 0; u < units; ++u) {
            // Sizes go from 1 to 700. Zero is left out because the chain test and the rewrite both
            // refuse it.
            const uint32_t size = 1 + random() % 700;
            const Bytes body = Filler(size);
            prefixed = Concat({prefixed, Prefix(size), body});
            startCodes = Concat({startCodes, kStartCode, body});
        }
        ExactBuffer buffer(prefixed);
        // Has to come before the rewrite, which overwrites the prefixes this test reads.
        ASSERT_TRUE(IsLengthPrefixChain(buffer.data(), buffer.size()));
        ASSERT_EQ(LengthPrefixesToStartCodes(buffer.data(), buffer.size()), 1);
        ASSERT_EQ(buffer.bytes(), startCodes);
    }
}

// Arbitrary bytes: no function touches anything outside the buffer (ASan), and the chain test
// agrees with a walk of the prefixes.
TEST(NalUnits, ArbitraryBytesStayInBounds) {
    std::mt19937 random(99);
    // Zeros fill 4 of the 11 places and ones 2, so start codes and small sizes turn up often.
    // Evenly spread bytes would almost never form either. 0x80 and 0xFF supply negative sizes.
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 2, 3, 0x80, 0xFF, 0x65};
    for (int round = 0; round < 50000; ++round) {
        // Lengths from 0 to 23 include the empty buffer and those too short for a prefix.
        Bytes bytes(random() % 24);
        for (uint8_t& b : bytes) b = alphabet[random() % sizeof alphabet];
        ExactBuffer buffer(bytes);
        // The results of these two calls are dropped on purpose; they run only so that ASan can
        // watch their reads.
        HasStartCode(buffer.data(), buffer.end());
        FindStartCode4(buffer.data(), static_cast<int32_t>(buffer.size()));
        const bool chain = IsLengthPrefixChain(buffer.data(), buffer.size());
        const int32_t result = LengthPrefixesToStartCodes(buffer.data(), buffer.size());
        // The implication goes one way only. A chain must rewrite successfully, but 00 00 00 01
        // alone also returns 1 without being a chain, so nothing is asserted for the other
        // buffers.
        if (chain) {
            ASSERT_EQ(result, 1);
        }
    }
}

}  // namespace
