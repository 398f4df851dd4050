// Byte-level helpers for the codec configuration the host hands over: H.264 NAL units in
// start-code or length-prefixed form, avcC records and ADTS headers. Each takes a pointer and a
// length and checks every read against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

using Bytes = std::vector<uint8_t>;

struct NalUnit {
    const uint8_t* data;  // first byte is the NAL header
    size_t size;
};

enum NalType : int {
    kNalSlice = 1,
    kNalIdr = 5,
    kNalSps = 7,
    kNalPps = 8,
};

inline int NalTypeOf(const NalUnit& u) {
    return u.size > 0 ? (u.data[0] & 0x1F) : -1;
}

// Units of a start-code buffer; bytes before the first start code are ignored.
std::vector<NalUnit> SplitStartCodes(const uint8_t* data, size_t size);
// Units of a length-prefixed buffer (prefixes of 1 to 4 bytes); false when a prefix runs past
// the end or a unit is empty.
bool SplitLengthPrefixed(const uint8_t* data, size_t size, int prefixBytes,
                         std::vector<NalUnit>* units);

// Every unit behind a 4-byte start code.
Bytes JoinWithStartCodes(const std::vector<NalUnit>& units);

struct ParameterSets {
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;
    int prefixBytes = 4;  // NAL length size of the samples, from avcC
};

// An avcC record (AVCDecoderConfigurationRecord).
bool ParseAvcC(const uint8_t* data, size_t size, ParameterSets* out);
// SPS and PPS units found among `units`, appended without duplicates.
void CollectParameterSets(const std::vector<NalUnit>& units, ParameterSets* out);
// Several units of one kind as one blob: the first raw, the rest behind 4-byte start codes, so
// that the plug-in's "00 00 00 01 + blob" gives start-code form for all of them.
Bytes JoinParameterSets(const std::vector<Bytes>& units);

struct AdtsHeader {
    size_t headerSize = 0;  // 7, or 9 with a CRC
    size_t frameSize = 0;   // header included
    int objectType = 0;     // profile + 1
    int samplingIndex = 0;
    int channelConfig = 0;
    int rawBlocks = 1;
};

bool ParseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader* out);
// The two-byte AudioSpecificConfig an ADTS header stands for.
Bytes AudioSpecificConfigFromAdts(const AdtsHeader& header);

}  // namespace host
