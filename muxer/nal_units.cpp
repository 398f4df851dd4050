#include "muxer/nal_units.h"

#include <cstddef>
#include <cstring>

#include "muxer/byte_order.h"

namespace {

// The size of a length prefix, read as the host writes it: big-endian, top bit as sign.
int32_t ReadPrefix(const uint8_t* at) {
    return static_cast<int32_t>(ReadBe32(at));
}

bool IsStartCode4(const uint8_t* at) {
    return at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == 1;
}

bool IsStartCode3(const uint8_t* at) {
    return at[0] == 0 && at[1] == 0 && at[2] == 1;
}

// The first start code HasStartCode sees, as the position of the byte after it; null when none.
// Every start code ends in its 01 byte, and the first 01 after two zeros ends the first one, so
// memchr finds the candidates instead of a test at every offset (this runs over every byte of
// every H.264 sample).
const uint8_t* AfterFirstStartCode(const uint8_t* begin, const uint8_t* end) {
    if (begin == nullptr || end <= begin) return nullptr;
    const ptrdiff_t length = end - begin;
    for (const uint8_t* one = begin + 2; one < end; ++one) {
        one = static_cast<const uint8_t*>(std::memchr(one, 1, static_cast<size_t>(end - one)));
        if (one == nullptr) return nullptr;
        if (one[-1] != 0 || one[-2] != 0) continue;
        const ptrdiff_t at = one - begin;
        const ptrdiff_t start = at >= 3 && one[-3] == 0 ? at - 3 : at - 2;
        // Offsets 0 to length - 5 only: a pattern that begins in the last four bytes is not seen.
        return start + 4 < length ? one + 1 : nullptr;
    }
    return nullptr;
}

// An exact chain whose every unit begins with a valid NAL header.
bool IsValidNalChain(const uint8_t* data, uint32_t length) {
    if (!IsLengthPrefixChain(data, length)) return false;
    for (uint64_t offset = 0; offset < length;) {
        if (!IsValidNalHeader(data[offset + 4])) return false;
        offset += 4 + static_cast<uint64_t>(ReadPrefix(data + offset));
    }
    return true;
}

}  // namespace

bool IsValidNalHeader(uint8_t byte) {
    const int type = byte & 0x1F;
    return (byte & 0x80) == 0 && type >= 1 && type <= 23;
}

H264FormDecision DecideH264Form(const uint8_t* data, uint32_t length, H264Form established) {
    if (IsValidNalChain(data, length)) {
        // The chain is read both ways only when the sample also opens with a start code and a
        // valid header (a first unit of 256 to 511 bytes). Nothing else is scanned, so a chain
        // costs a walk over its prefixes alone.
        const uint8_t* afterCode = length >= 5 && IsStartCode4(data)   ? data + 4
                                   : length >= 5 && IsStartCode3(data) ? data + 3
                                                                       : nullptr;
        if (afterCode == nullptr || !IsValidNalHeader(*afterCode))
            return {H264Form::kLengthPrefixed, true, true};
        // Hosts keep one form for a whole stream.
        if (established == H264Form::kStartCodes) return {H264Form::kStartCodes, false, true};
        return {H264Form::kLengthPrefixed, false, true};
    }
    const uint8_t* afterCode = AfterFirstStartCode(data, data + length);
    if (afterCode != nullptr) return {H264Form::kStartCodes, IsValidNalHeader(*afterCode), false};
    return {H264Form::kLengthPrefixed, false, false};
}

bool HasStartCode(const uint8_t* begin, const uint8_t* end) {
    return AfterFirstStartCode(begin, end) != nullptr;
}

bool IsLengthPrefixChain(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return false;
    uint64_t offset = 0;
    while (offset < length) {
        if (length - offset < 4) return false;
        const int32_t size = ReadPrefix(data + offset);
        if (size <= 0) return false;
        offset += 4 + static_cast<uint64_t>(size);
    }
    return offset == length;
}

int32_t LengthPrefixesToStartCodes(uint8_t* data, uint32_t length) {
    if (length < 4) return 1;
    if (data == nullptr) return 0;
    uint64_t offset = 0;
    while (offset < length) {
        // A prefix cut off by the end of the buffer ends the rewrite, like a size that runs past
        // the end does.
        if (length - offset < 4) break;
        uint8_t* prefix = data + offset;
        const int32_t size = ReadPrefix(prefix);
        if (size <= 0) return 0;
        prefix[0] = 0;
        prefix[1] = 0;
        prefix[2] = 0;
        prefix[3] = 1;
        offset += 4 + static_cast<uint64_t>(size);
    }
    return 1;
}

const uint8_t* FindStartCode4(const uint8_t* from, int32_t count) {
    if (from == nullptr || count < 4) return nullptr;
    for (int32_t i = 0; i <= count - 4; ++i) {
        if (IsStartCode4(from + i)) return from + i;
    }
    return nullptr;
}
