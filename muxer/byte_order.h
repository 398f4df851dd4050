// Big-endian reads and writes of the fields in H.264 prefixes, frame headers and boxes. The
// caller has checked that the bytes are there.
#pragma once

#include <cstdint>

inline uint16_t ReadBe16(const uint8_t* at) {
    return static_cast<uint16_t>(static_cast<uint32_t>(at[0]) << 8 | at[1]);
}

inline uint32_t ReadBe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | static_cast<uint32_t>(at[3]);
}

inline void WriteBe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
