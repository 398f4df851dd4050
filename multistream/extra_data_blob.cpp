#include "multistream/extra_data_blob.h"

namespace {

int32_t ReadLe32(const uint8_t* at) {
    const uint32_t v = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                       static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    return static_cast<int32_t>(v);
}

// The part whose length field starts at offset. The field is read only when the blob reaches
// past it (a blob that ends right after the field carries no part), and the part is taken only
// when its declared length fits in what is left. 64-bit arithmetic throughout.
BlobPart ReadPart(const uint8_t* blob, int32_t size, int64_t offset) {
    BlobPart part;
    if (blob == nullptr || offset < 0) return part;
    const int64_t total = size;
    const int64_t start = offset + 4;
    if (total <= start) return part;
    const int32_t length = ReadLe32(blob + offset);
    if (length < 0 || static_cast<int64_t>(length) > total - start) return part;
    part.data = blob + start;
    part.length = length;
    return part;
}

}  // namespace

BlobPart ParseAudioBlob(const uint8_t* blob, int32_t size) {
    return ReadPart(blob, size, 0);
}

VideoBlobParts ParseVideoBlob(const uint8_t* blob, int32_t size) {
    VideoBlobParts parts;
    parts.first = ReadPart(blob, size, 0);
    // When the first length cannot be trusted nobody knows where the second part starts, so it
    // is absent too. A blob too short for the first part is too short for the second anyway.
    if (parts.first.data != nullptr)
        parts.second = ReadPart(blob, size, 4 + static_cast<int64_t>(parts.first.length));
    return parts;
}
