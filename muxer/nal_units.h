// Byte-level work on H.264 payloads: start-code and length-prefixed forms. Every function takes
// a pointer and a length and reads nothing outside them.
#pragma once

#include <cstdint>

// The two ways a host may hand over an H.264 sample.
enum class H264Form : uint8_t {
    kUnknown,         // not known yet: no sample has settled it
    kStartCodes,      // every unit after 00 00 01 or 00 00 00 01
    kLengthPrefixed,  // every unit after its size as a 4-byte big-endian number
};

struct H264FormDecision {
    H264Form form = H264Form::kUnknown;
    // True when the bytes alone gave the form, so later samples may lean on it.
    bool settled = false;
    // True when the bytes are an exact chain of length prefixes, each before a valid NAL
    // header: the form the MOV/MP4 muxer stores.
    bool validChain = false;
};

// The form of one H.264 sample. A chain of 4-byte length prefixes counts as one only when it
// ends exactly at length and every unit it delimits begins with a valid NAL header (forbidden
// bit 0, type 1 to 23); start codes count when HasStartCode finds one. A valid chain that also
// opens with a start code and a valid header (a first unit of 256 to 511 bytes has the prefix
// 00 00 01 xx) reads both ways: the form that `established` names decides, and without one the
// chain. When neither reading holds, the answer is kLengthPrefixed unsettled: the prefixes are
// rewritten as far as they go.
H264FormDecision DecideH264Form(const uint8_t* data, uint32_t length, H264Form established);

// True when byte is a NAL header a sample may carry: forbidden bit 0 and a type from 1 to 23.
bool IsValidNalHeader(uint8_t byte);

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
