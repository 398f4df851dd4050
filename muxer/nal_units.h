// Byte-level work on H.264 payloads: start-code and length-prefixed forms. Every function takes
// a pointer and a length and reads nothing outside them.
#pragma once

#include <cstdint>

// True when a 00 00 00 01 or 00 00 01 pattern begins at an offset from 0 to length - 5.
bool HasStartCode(const uint8_t* begin, const uint8_t* end);

// True when data is an exact chain of 4-byte big-endian length prefixes: every size positive
// and the last unit ending exactly at length.
bool IsLengthPrefixChain(const uint8_t* data, uint32_t length);

// Rewrites 4-byte big-endian length prefixes into 00 00 00 01 start codes in place. Returns 0
// at a prefix of 0 or less (those before it are already rewritten), 1 otherwise.
int32_t LengthPrefixesToStartCodes(uint8_t* data, uint32_t length);

// First position i (0 <= i, i + 4 <= count) holding 00 00 00 01, or null.
const uint8_t* FindStartCode4(const uint8_t* from, int32_t count);
