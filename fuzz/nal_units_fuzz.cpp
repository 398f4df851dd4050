// libFuzzer target for the H.264 byte helpers and the NAL-unit splitter. The input is copied
// into a writable block of exactly its size, so ASan flags any access past it; the results are
// checked against what the rewrite may and may not do.
// Focus: muxer/nal_units.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "muxer/ffmpeg_muxer.h"
#include "muxer/nal_units.h"

namespace {

uint32_t ReadBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void Require(bool condition) {
    if (!condition) std::abort();
}

// After a successful rewrite of a chain, every prefix is 00 00 00 01 and nothing else moved.
void CheckChainRewrite(const uint8_t* before, const uint8_t* after, uint32_t size) {
    uint64_t next = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (i == next) {
            Require(std::memcmp(after + i, "\0\0\0\1", 4) == 0);
            next = i + 4 + static_cast<uint64_t>(ReadBe32(before + i));
            i += 3;
            continue;
        }
        Require(after[i] == before[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    const auto length = static_cast<uint32_t>(size);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(buffer.get(), data, size);
    uint8_t* const begin = buffer.get();

    const bool startCode = HasStartCode(begin, begin + size);
    const uint8_t* first = FindStartCode4(begin, static_cast<int32_t>(length));
    if (first != nullptr) {
        Require(first >= begin && first + 4 <= begin + size);
        Require(std::memcmp(first, "\0\0\0\1", 4) == 0);
        // A 4-byte code that starts early enough is one the scan sees.
        if (first + 4 < begin + size) Require(startCode);
    }

    const bool chain = IsLengthPrefixChain(begin, length);
    const int32_t result = LengthPrefixesToStartCodes(begin, length);
    Require(result == 0 || result == 1);
    if (length < 4) Require(result == 1 && (size == 0 || std::memcmp(begin, data, size) == 0));
    if (chain) {
        Require(result == 1);
        CheckChainRewrite(data, begin, length);
    }

    // The splitter on a muxer that has no stream: it walks and rewrites the buffer all the same,
    // and never counts more than the buffer holds.
    if (size > 0) {
        static CFFMpegMuxer* muxer = new CFFMpegMuxer();
        std::memcpy(begin, data, size);
        MediaSample sample;
        std::memset(&sample, 0, sizeof sample);
        sample.video.data = begin;
        sample.video.length = static_cast<int32_t>(length);
        sample.duration = 1;
        const int32_t total = muxer->WriteVideoNalUnits(&sample);
        Require(total >= 0 && static_cast<uint32_t>(total) <= length);
    }
    return 0;
}
