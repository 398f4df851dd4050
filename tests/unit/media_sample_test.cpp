// Deep copies of audio samples, as the audio queue keeps them.
#include "interface/media_sample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr release a copy through FreeSampleCopy, the counterpart of NewSampleCopy, instead
// of plain delete. unique_ptr skips its deleter for a null pointer, so this is never called with
// one.
struct CopyFree {
    void operator()(MediaSample* s) const { FreeSampleCopy(s); }
};
using CopyPtr = std::unique_ptr<MediaSample, CopyFree>;

// Uses EXPECT_NE rather than ASSERT_NE because the fatal gtest macros return void and cannot be
// used in a function that returns a value. A failed allocation is therefore reported here, but the
// test carries on with the null copy.
CopyPtr NewCopy() {
    CopyPtr copy(NewSampleCopy());
    EXPECT_NE(copy, nullptr);
    return copy;
}

// A host sample of kind 1 over `payload`, with recognisable times and reserved fields.
MediaSample HostSample(std::vector<uint8_t>& payload) {
    MediaSample s;
    // Zeroing first gives every field not set below a known value, so a test can tell a copied
    // field from a leftover one.
    std::memset(&s, 0, sizeof s);
    s.audio.kind = 1;
    s.audio.reservedA = 11;
    s.audio.reservedB = 22;
    s.audio.reservedC = 33;
    // The sample borrows the vector's storage. The payload must outlive the sample and must not be
    // resized while the sample is in use.
    s.audio.data = payload.data();
    s.audio.length = static_cast<int32_t>(payload.size());
    s.audio.capacity = 77;  // never read from a host record
    s.pts = 1000;
    s.dts = 900;
    s.duration = 213333;
    return s;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The cast wraps modulo 256. With seed 3 the bytes run 3, 10, 17 and so on, and index 37 gives
    // 3 + 259 = 262, stored as 6. Neighbouring bytes always differ, so a shifted copy shows up in
    // memcmp.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

TEST(SampleCopy, FreshCopyStartsEmptyWithKindOne) {
    CopyPtr copy = NewCopy();
    EXPECT_EQ(copy->audio.kind, 1);
    EXPECT_EQ(copy->audio.capacity, 0);
    EXPECT_EQ(copy->audio.length, 0);
    EXPECT_EQ(copy->audio.data, nullptr);
    EXPECT_EQ(copy->pts, 0);
    EXPECT_EQ(copy->duration, 0);
}

TEST(SampleCopy, CopiesPayloadTimesAndReservedFields) {
    std::vector<uint8_t> payload = Pattern(200, 3);
    MediaSample host = HostSample(payload);
    CopyPtr copy = NewCopy();
    // The last argument asks for the times as well; WithoutTimesKeepsTheDestinationTimes passes 0
    // for the other case.
    CopyMediaSample(copy.get(), &host, 1);

    EXPECT_EQ(copy->pts, 1000);
    EXPECT_EQ(copy->dts, 900);
    EXPECT_EQ(copy->duration, 213333);
    EXPECT_EQ(copy->audio.reservedA, 11);
    EXPECT_EQ(copy->audio.reservedB, 22);
    EXPECT_EQ(copy->audio.reservedC, 33);
    EXPECT_EQ(copy->audio.kind, 1);
    ASSERT_EQ(copy->audio.length, 200);
    // A new buffer gets 1024 bytes more than the payload needs, here 1224. The host's own capacity
    // of 77 must not appear.
    EXPECT_EQ(copy->audio.capacity, 200 + 1024);
    ASSERT_NE(copy->audio.data, payload.data());  // its own buffer, not the host's
    EXPECT_EQ(std::memcmp(copy->audio.data, payload.data(), payload.size()), 0);

    // The host may reuse its buffer at once.
    std::fill(payload.begin(), payload.end(), 0xEE);
    // Pattern(200, 3) starts with 3, so reading 0xEE here would mean that the copy still shares
    // the host's buffer.
    EXPECT_EQ(copy->audio.data[0], 3);
}

// The times are copied whatever the source kind, while the audio part is taken from a source of
// kind 1 only. For 0, 2 and -1 the copy keeps its fresh audio state, so reservedA stays 0 although
// the host holds 11.
TEST(SampleCopy, SourceOfAnotherKindGivesItsTimesOnly) {
    for (int32_t kind : {0, 2, -1}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        std::vector<uint8_t> payload = Pattern(64, 1);
        MediaSample host = HostSample(payload);
        host.audio.kind = kind;
        CopyPtr copy = NewCopy();
        CopyMediaSample(copy.get(), &host, 1);
        EXPECT_EQ(copy->pts, 1000);
        EXPECT_EQ(copy->dts, 900);
        EXPECT_EQ(copy->duration, 213333);
        EXPECT_EQ(copy->audio.length, 0);
        EXPECT_EQ(copy->audio.capacity, 0);
        EXPECT_EQ(copy->audio.data, nullptr);
        EXPECT_EQ(copy->audio.reservedA, 0);
        EXPECT_EQ(copy->audio.reservedC, 0);
    }
}

TEST(SampleCopy, DestinationOfAnotherKindKeepsItsPayload) {
    std::vector<uint8_t> first = Pattern(10, 5);
    MediaSample host = HostSample(first);
    CopyPtr copy = NewCopy();
    CopyMediaSample(copy.get(), &host, 1);
    // Changing the kind after a normal copy leaves a filled 10-byte payload in a destination that
    // no longer counts as audio.
    copy->audio.kind = 0;

    std::vector<uint8_t> second = Pattern(20, 9);
    MediaSample other = HostSample(second);
    other.pts = 5;
    // The source is a valid kind 1 sample, so only the destination's kind can hold the payload
    // back. The pts moves to 5, but length 10 and first byte 5 remain instead of 20 and 9.
    CopyMediaSample(copy.get(), &other, 1);
    EXPECT_EQ(copy->pts, 5);
    EXPECT_EQ(copy->audio.length, 10);
    EXPECT_EQ(copy->audio.data[0], 5);
}

TEST(SampleCopy, OneByteGetsAZeroFilled1025ByteBuffer) {
    std::vector<uint8_t> payload{0xAB};
    MediaSample host = HostSample(payload);
    CopyPtr copy = NewCopy();
    CopyMediaSample(copy.get(), &host, 1);
    ASSERT_EQ(copy->audio.capacity, 1025);
    ASSERT_EQ(copy->audio.length, 1);
    EXPECT_EQ(copy->audio.data[0], 0xAB);
    // Reading all 1025 bytes also proves (under ASan) that the block is that large.
    size_t nonZero = 0;
    // Starts at 1 to skip the payload byte, then counts the 1024 spare bytes that are not zero.
    for (int32_t i = 1; i < copy->audio.capacity; ++i) nonZero += copy->audio.data[i] != 0;
    EXPECT_EQ(nonZero, 0u);
}

// A copy whose buffer came from a 500-byte payload (capacity 1524) and then receives another
// payload: the buffer is kept up to its capacity and replaced only beyond it.
TEST(SampleCopy, BufferIsReusedUpToItsCapacity) {
    // The capacity here is the one expected after the second copy, not the one before it.
    struct Case {
        size_t second;
        bool reused;
        int32_t capacity;
    };
    // 1524 is the boundary: it fills the 500 + 1024 byte buffer exactly and still fits. One byte
    // more needs a new buffer of 1525 + 1024 = 2549.
    const Case cases[] = {
        {300, true, 1524}, {500, true, 1524}, {1524, true, 1524}, {1525, false, 2549}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "second payload " << c.second << " bytes");
        std::vector<uint8_t> first = Pattern(500, 1);
        MediaSample host = HostSample(first);
        CopyPtr copy = NewCopy();
        CopyMediaSample(copy.get(), &host, 1);
        ASSERT_EQ(copy->audio.capacity, 1524);
        // Kept only to compare addresses after the second copy. It must not be read through, since
        // the buffer may have been replaced by then.
        const uint8_t* buffer = copy->audio.data;

        std::vector<uint8_t> second = Pattern(c.second, 100);
        MediaSample next = HostSample(second);
        CopyMediaSample(copy.get(), &next, 1);
        EXPECT_EQ(copy->audio.capacity, c.capacity);
        EXPECT_EQ(copy->audio.data == buffer, c.reused);
        ASSERT_EQ(copy->audio.length, static_cast<int32_t>(c.second));
        EXPECT_EQ(std::memcmp(copy->audio.data, second.data(), second.size()), 0);
        if (c.second < first.size()) {
            // Bytes past the new length keep what the earlier payload left there.
            EXPECT_EQ(std::memcmp(copy->audio.data + c.second, first.data() + c.second,
                                  first.size() - c.second),
                      0);
        }
        // A replaced buffer is zero past its payload, unlike a reused one, so no bytes of the
        // earlier payload are carried over into the spare 1024.
        if (!c.reused) {
            size_t nonZero = 0;
            for (int32_t i = static_cast<int32_t>(c.second); i < copy->audio.capacity; ++i)
                nonZero += copy->audio.data[i] != 0;
            EXPECT_EQ(nonZero, 0u);
        }
    }
}

TEST(SampleCopy, WithoutTimesKeepsTheDestinationTimes) {
    std::vector<uint8_t> payload = Pattern(40, 2);
    MediaSample host = HostSample(payload);
    CopyPtr copy = NewCopy();
    // Negative times differ from both the fresh zeros and the host's values, so a reset and an
    // unwanted copy would each be noticed.
    copy->pts = -7;
    copy->dts = -8;
    copy->duration = -9;
    CopyMediaSample(copy.get(), &host, 0);
    EXPECT_EQ(copy->pts, -7);
    EXPECT_EQ(copy->dts, -8);
    EXPECT_EQ(copy->duration, -9);
    EXPECT_EQ(copy->audio.length, 40);
    EXPECT_EQ(copy->audio.reservedB, 22);
}

TEST(SampleCopy, NullPointersChangeNothing) {
    std::vector<uint8_t> payload = Pattern(8, 2);
    MediaSample host = HostSample(payload);
    // There is nothing to inspect after a null destination; returning without a crash is the whole
    // check.
    CopyMediaSample(nullptr, &host, 1);
    CopyPtr copy = NewCopy();
    CopyMediaSample(copy.get(), nullptr, 1);
    EXPECT_EQ(copy->audio.length, 0);
    EXPECT_EQ(copy->audio.data, nullptr);
    EXPECT_EQ(copy->pts, 0);
}

}  // namespace
