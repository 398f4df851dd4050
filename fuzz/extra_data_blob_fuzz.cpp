// libFuzzer target for the configuration blob parser of WriteExtraDataMultiStream. The input
// is copied into a block of exactly its size, so ASan flags any read past the blob; every part
// returned must lie inside it and is read whole.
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
    std::unique_ptr<uint8_t[]> blob(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(blob.get(), data, size);
    const uint8_t* at = size == 0 ? nullptr : blob.get();
    const auto declared = static_cast<int32_t>(size);
    volatile uint8_t sink = 0;
    sink = sink + Touch(ParseAudioBlob(at, declared), at, size);
    const VideoBlobParts video = ParseVideoBlob(at, declared);
    sink = sink + Touch(video.first, at, size);
    sink = sink + Touch(video.second, at, size);
    // The second part never starts before the end of the first.
    if (video.second.data != nullptr &&
        (video.first.data == nullptr || video.second.data < video.first.data + video.first.length))
        std::abort();
    return 0;
}
