// The configuration blob parser behind WriteExtraDataMultiStream. Every blob lives in a heap
// block of exactly its own size, so a read one byte past the end trips AddressSanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "multistream/extra_data_blob.h"

namespace {

// A blob in a block of exactly its size.
class ExactBlob {
  public:
    explicit ExactBlob(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
        if (size_ > 0) {
            block_.reset(new uint8_t[size_]);
            std::memcpy(block_.get(), bytes.data(), size_);
        }
    }
    const uint8_t* data() const { return block_.get(); }
    int32_t size() const { return static_cast<int32_t>(size_); }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> block_;
};

void AppendLe32(std::vector<uint8_t>& out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Builds a blob from pieces: lengths as written (they may lie) and raw bytes.
struct Piece {
    bool isLength;
    int32_t length;
    std::vector<uint8_t> bytes;
};
Piece Len(int32_t v) {
    return {true, v, {}};
}
Piece Raw(std::vector<uint8_t> b) {
    return {false, 0, std::move(b)};
}

std::vector<uint8_t> Build(const std::vector<Piece>& pieces) {
    std::vector<uint8_t> out;
    for (const Piece& p : pieces) {
        if (p.isLength)
            AppendLe32(out, p.length);
        else
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
}

// What a part should be: absent, or `length` bytes starting at `offset` in the blob.
struct ExpectedPart {
    bool present;
    int64_t offset;
    int32_t length;
};
constexpr ExpectedPart kAbsent{false, 0, 0};
ExpectedPart At(int64_t offset, int32_t length) {
    return {true, offset, length};
}

void ExpectPart(const BlobPart& part, const ExpectedPart& expected, const ExactBlob& blob,
                const char* which) {
    SCOPED_TRACE(which);
    if (!expected.present) {
        EXPECT_EQ(part.data, nullptr);
        EXPECT_EQ(part.length, 0);
        return;
    }
    ASSERT_NE(part.data, nullptr);
    EXPECT_EQ(part.data - blob.data(), expected.offset);
    EXPECT_EQ(part.length, expected.length);
    // The whole part must lie inside the block; touching every byte lets ASan confirm it.
    ASSERT_LE(expected.offset + part.length, static_cast<int64_t>(blob.size()));
    volatile unsigned sum = 0;
    for (int32_t i = 0; i < part.length; ++i) sum = sum + part.data[i];
}

struct AudioCase {
    const char* name;
    std::vector<uint8_t> blob;
    ExpectedPart part;
};

TEST(ExtraDataBlob, AudioLayouts) {
    const AudioCase cases[] = {
        {"two config bytes", Build({Len(2), Raw(Bytes({0x12, 0x10}))}), At(4, 2)},
        {"trailing bytes after the part are ignored",
         Build({Len(2), Raw(Bytes({0x12, 0x10, 0xEE, 0xEE}))}), At(4, 2)},
        {"part filling the blob exactly", Build({Len(5), Raw(Bytes({1, 2, 3, 4, 5}))}), At(4, 5)},
        {"zero length with bytes after it", Build({Len(0), Raw(Bytes({9}))}), At(4, 0)},
        {"length field only (4 bytes)", Build({Len(0)}), kAbsent},
        {"length field only, claiming bytes", Build({Len(3)}), kAbsent},
        {"three bytes", Bytes({1, 0, 0}), kAbsent},
        {"one byte", Bytes({7}), kAbsent},
        {"empty", {}, kAbsent},
        {"negative length", Build({Len(-1), Raw(Bytes({1, 2, 3}))}), kAbsent},
        {"INT32_MIN length", Build({Len(INT32_MIN), Raw(Bytes({1, 2, 3}))}), kAbsent},
        {"length one past the end", Build({Len(4), Raw(Bytes({1, 2, 3}))}), kAbsent},
        {"INT32_MAX length", Build({Len(INT32_MAX), Raw(Bytes({1, 2, 3}))}), kAbsent},
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBlob blob(c.blob);
        ExpectPart(ParseAudioBlob(blob.data(), blob.size()), c.part, blob, "audio part");
    }
}

struct VideoCase {
    const char* name;
    std::vector<uint8_t> blob;
    ExpectedPart first;
    ExpectedPart second;
};

TEST(ExtraDataBlob, VideoLayouts) {
    const std::vector<uint8_t> pps = Bytes({0x68, 0xEE, 0x3C, 0x80});
    const std::vector<uint8_t> sps = Bytes({0x67, 0x64, 0x00, 0x1F, 0xAC});
    const VideoCase cases[] = {
        {"both parts", Build({Len(4), Raw(pps), Len(5), Raw(sps)}), At(4, 4), At(12, 5)},
        {"both parts, trailing bytes", Build({Len(4), Raw(pps), Len(5), Raw(sps), Raw({0})}),
         At(4, 4), At(12, 5)},
        // 4 + LA bytes: the first part only.
        {"no second part", Build({Len(4), Raw(pps)}), At(4, 4), kAbsent},
        {"second length cut short", Build({Len(4), Raw(pps), Raw(Bytes({5, 0}))}), At(4, 4),
         kAbsent},
        // Exactly LA + 8 bytes: the second length field with nothing after it.
        {"second length field only", Build({Len(4), Raw(pps), Len(0)}), At(4, 4), kAbsent},
        {"second part empty, byte after", Build({Len(4), Raw(pps), Len(0), Raw({1})}), At(4, 4),
         At(12, 0)},
        {"empty first part", Build({Len(0), Len(5), Raw(sps)}), At(4, 0), At(8, 5)},
        {"4 bytes", Build({Len(4)}), kAbsent, kAbsent},
        {"2 bytes", Bytes({4, 0}), kAbsent, kAbsent},
        {"empty", {}, kAbsent, kAbsent},
        {"second length negative", Build({Len(4), Raw(pps), Len(-5), Raw(sps)}), At(4, 4), kAbsent},
        {"second length one past the end", Build({Len(4), Raw(pps), Len(6), Raw(sps)}), At(4, 4),
         kAbsent},
        {"second length INT32_MAX", Build({Len(4), Raw(pps), Len(INT32_MAX), Raw(sps)}), At(4, 4),
         kAbsent},
        // Without a trustworthy first length there is no place for the second part.
        {"first length negative", Build({Len(-4), Raw(pps), Len(5), Raw(sps)}), kAbsent, kAbsent},
        {"first length -8 (would point at byte 0)", Build({Len(-8), Len(5), Raw(sps)}), kAbsent,
         kAbsent},
        {"first length past the end", Build({Len(100), Raw(pps), Len(5), Raw(sps)}), kAbsent,
         kAbsent},
        {"first length INT32_MAX", Build({Len(INT32_MAX), Raw(pps), Len(5), Raw(sps)}), kAbsent,
         kAbsent},
        {"first length INT32_MAX - 3", Build({Len(INT32_MAX - 3), Raw(pps), Len(1), Raw({1})}),
         kAbsent, kAbsent},
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ExactBlob blob(c.blob);
        const VideoBlobParts parts = ParseVideoBlob(blob.data(), blob.size());
        ExpectPart(parts.first, c.first, blob, "first part");
        ExpectPart(parts.second, c.second, blob, "second part");
    }
}

TEST(ExtraDataBlob, NullBlobOrNonPositiveSizeReadsNothing) {
    // A null pointer with any declared size, and a real block with a size of 0 or below.
    const int32_t sizes[] = {0, 4, 5, 100, INT32_MAX, -1, INT32_MIN};
    for (int32_t size : sizes) {
        SCOPED_TRACE("null blob, size " + std::to_string(size));
        const BlobPart audio = ParseAudioBlob(nullptr, size);
        EXPECT_EQ(audio.data, nullptr);
        EXPECT_EQ(audio.length, 0);
        const VideoBlobParts video = ParseVideoBlob(nullptr, size);
        EXPECT_EQ(video.first.data, nullptr);
        EXPECT_EQ(video.second.data, nullptr);
        EXPECT_EQ(video.first.length + video.second.length, 0);
    }
    const ExactBlob blob(Build({Len(1), Raw({1}), Len(1), Raw({2})}));
    for (int32_t size : {0, -1, -12, INT32_MIN}) {
        SCOPED_TRACE("declared size " + std::to_string(size));
        EXPECT_EQ(ParseAudioBlob(blob.data(), size).data, nullptr);
        const VideoBlobParts video = ParseVideoBlob(blob.data(), size);
        EXPECT_EQ(video.first.data, nullptr);
        EXPECT_EQ(video.second.data, nullptr);
    }
}

TEST(ExtraDataBlob, DeclaredSizeSmallerThanBlockIsTheLimit) {
    // The parser trusts only the size it is given: a part that would fit the block but not the
    // declared size is absent.
    const ExactBlob blob(Build({Len(3), Raw(Bytes({1, 2, 3})), Len(2), Raw(Bytes({4, 5}))}));
    EXPECT_EQ(ParseAudioBlob(blob.data(), 6).data, nullptr);
    EXPECT_EQ(ParseAudioBlob(blob.data(), 7).length, 3);
    const VideoBlobParts cut = ParseVideoBlob(blob.data(), 12);
    EXPECT_EQ(cut.first.length, 3);
    EXPECT_EQ(cut.second.data, nullptr);
    const VideoBlobParts whole = ParseVideoBlob(blob.data(), 13);
    EXPECT_EQ(whole.second.length, 2);
    EXPECT_EQ(whole.second.data, blob.data() + 11);
}

TEST(ExtraDataBlob, LengthsAreLittleEndian) {
    // 0x00000102 = 258 bytes; read big-endian it would be 0x02010000 and absent.
    std::vector<uint8_t> bytes = {0x02, 0x01, 0x00, 0x00};
    bytes.resize(4 + 258, 0xAB);
    const ExactBlob blob(bytes);
    const BlobPart part = ParseAudioBlob(blob.data(), blob.size());
    EXPECT_EQ(part.length, 258);
    EXPECT_EQ(part.data, blob.data() + 4);
}

}  // namespace
