// libFuzzer target for the configuration blob parser of WriteExtraDataMultiStream. The blob is
// copied into a block of exactly its size, so ASan flags any read past it; every part returned
// must lie inside the declared size and is read whole.
// Focus: multistream/extra_data_blob.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "multistream/extra_data_blob.h"

namespace {

uint8_t Touch(const BlobPart& part, const uint8_t* blob, size_t size) {
    if (part.data == nullptr) {
        if (part.length != 0) std::abort();
        return 0;
    }
    if (part.length < 0 || part.data < blob ||
        static_cast<size_t>(part.data - blob) + static_cast<size_t>(part.length) > size)
        std::abort();
    uint8_t sum = 0;
    for (int32_t i = 0; i < part.length; ++i) sum = static_cast<uint8_t>(sum + part.data[i]);
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    // The first byte says how the host lies about the blob: a null pointer with its size, or a
    // declared size (from the next two bytes) of its own that is negative or short of the block.
    const uint8_t mode = size > 0 ? data[0] : 0;
    size_t skip = size > 0 ? 1 : 0;
    int32_t declared = 0;
    if ((mode & 2) != 0 && size >= 3) {
        declared = static_cast<int16_t>(data[1] | data[2] << 8);
        skip = 3;
    }
    const size_t held = size - skip;
    if ((mode & 2) == 0 || declared > static_cast<int32_t>(held))
        declared = static_cast<int32_t>(held);
    std::unique_ptr<uint8_t[]> blob(new uint8_t[held == 0 ? 1 : held]);
    if (held > 0) std::memcpy(blob.get(), data + skip, held);
    const uint8_t* at = held == 0 || (mode & 1) != 0 ? nullptr : blob.get();
    const size_t readable = declared > 0 && at != nullptr ? static_cast<size_t>(declared) : 0;
    volatile uint8_t sink = 0;
    sink = sink + Touch(ParseAudioBlob(at, declared), at, readable);
    const VideoBlobParts video = ParseVideoBlob(at, declared);
    sink = sink + Touch(video.first, at, readable);
    sink = sink + Touch(video.second, at, readable);
    // The second part never starts before the end of the first.
    if (video.second.data != nullptr &&
        (video.first.data == nullptr || video.second.data < video.first.data + video.first.length))
        std::abort();
    return 0;
}
