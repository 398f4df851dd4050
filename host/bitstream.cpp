/*
 * Converts H.264 units between start-code and length-prefixed layouts and decodes avcC and ADTS
 * headers. The split functions return pointers into the caller's buffer, so it must outlive the
 * units, while parameter sets are copied into vectors of their own. ParseAvcC and ParseAdtsHeader
 * fill a local result and assign it to the output only on success.
 */
#include "host/bitstream.h"

namespace host {

namespace {

// Big-endian: 01 2C gives 300. Four bytes are the most that fit the result.
uint32_t ReadBe(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Offset of the next 00 00 01 at or after `from`, or `size`.
size_t FindThreeByteStartCode(const uint8_t* data, size_t size, size_t from) {
    for (size_t i = from; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return size;
}

void AppendStartCode(Bytes* out) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStartCode, kStartCode + 4);
}

}  // namespace

// For 00 00 00 01 67 42 00 00 01 68 the matches are at 1 and 6, giving the units 67 42 and 68. An
// H.264 unit cannot end in a zero byte, so trimming zeros loses no payload.
std::vector<NalUnit> SplitStartCodes(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t start = FindThreeByteStartCode(data, size, 0);
    while (start < size) {
        const size_t begin = start + 3;
        const size_t next = FindThreeByteStartCode(data, size, begin);
        size_t end = next;
        // Zero bytes before the next start code belong to it (the 4-byte form, or padding).
        while (end > begin && data[end - 1] == 0) --end;
        if (end > begin) units.push_back(NalUnit{data + begin, end - begin});
        start = next;
    }
    return units;
}

bool SplitLengthPrefixed(const uint8_t* data, size_t size, int prefixBytes,
                         std::vector<NalUnit>* units) {
    units->clear();
    if (prefixBytes < 1 || prefixBytes > 4) return false;
    const size_t prefix = static_cast<size_t>(prefixBytes);
    size_t at = 0;
    while (at < size) {
        // `at` never exceeds `size`, so the subtraction cannot wrap, unlike a test on at + prefix
        // + length.
        if (size - at < prefix) return false;
        const size_t length = ReadBe(data + at, prefixBytes);
        at += prefix;
        if (length == 0 || length > size - at) return false;
        units->push_back(NalUnit{data + at, length});
        at += length;
    }
    return true;
}

Bytes JoinWithStartCodes(const std::vector<NalUnit>& units) {
    Bytes out;
    for (const NalUnit& u : units) {
        AppendStartCode(&out);
        out.insert(out.end(), u.data, u.data + u.size);
    }
    return out;
}

bool ParseAvcC(const uint8_t* data, size_t size, ParameterSets* out) {
    // version, profile, compatibility, level, 6 bits reserved + length size - 1, 3 bits
    // reserved + SPS count, then the SPS units, a PPS count and the PPS units.
    if (size < 7 || data[0] != 1) return false;
    ParameterSets sets;
    // A low-bits value of 3 means 4-byte prefixes.
    sets.prefixBytes = (data[4] & 3) + 1;
    size_t at = 5;
    // Pass 0 reads the SPS list, whose count is the low 5 bits (0xE1 gives 1); pass 1 reads the
    // PPS list, whose count is a whole byte. Bytes after the last PPS are ignored.
    for (int kind = 0; kind < 2; ++kind) {
        if (at >= size) return false;
        const int count = kind == 0 ? (data[at] & 0x1F) : data[at];
        ++at;
        for (int i = 0; i < count; ++i) {
            if (size - at < 2) return false;
            const size_t length = ReadBe(data + at, 2);
            at += 2;
            if (length == 0 || length > size - at) return false;
            (kind == 0 ? sets.sps : sets.pps).emplace_back(data + at, data + at + length);
            at += length;
        }
    }
    *out = std::move(sets);
    return true;
}

// Appends to the lists without clearing them, so calls can accumulate.
void CollectParameterSets(const std::vector<NalUnit>& units, ParameterSets* out) {
    for (const NalUnit& u : units) {
        const int type = NalTypeOf(u);
        if (type != kNalSps && type != kNalPps) continue;
        std::vector<Bytes>& list = type == kNalSps ? out->sps : out->pps;
        Bytes unit(u.data, u.data + u.size);
        bool seen = false;
        for (const Bytes& b : list) seen = seen || b == unit;
        if (!seen) list.push_back(std::move(unit));
    }
}

Bytes JoinParameterSets(const std::vector<Bytes>& units) {
    Bytes out;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i > 0) AppendStartCode(&out);
        out.insert(out.end(), units[i].begin(), units[i].end());
    }
    return out;
}

bool ParseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader* out) {
    // The mask skips the MPEG version and CRC bits, so F0, F1, F8 and F9 all pass as the second
    // byte.
    if (size < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return false;
    AdtsHeader h;
    const bool crc = (data[1] & 1) == 0;
    h.headerSize = crc ? 9 : 7;
    h.objectType = (data[2] >> 6) + 1;
    h.samplingIndex = (data[2] >> 2) & 0xF;
    h.channelConfig = ((data[2] & 1) << 2) | (data[3] >> 6);
    // The 13-bit length spans three bytes: 80 2E 7F gives 0 + 368 + 3 = 371.
    h.frameSize = ((data[3] & 3u) << 11) | (static_cast<size_t>(data[4]) << 3) | (data[5] >> 5);
    h.rawBlocks = (data[6] & 3) + 1;
    if (h.frameSize < h.headerSize || h.frameSize > size || h.samplingIndex > 12) return false;
    *out = h;
    return true;
}

// Packs 5 bits of object type, 4 of sampling index and 4 of channels from the top. Type 2, index 3
// and 2 channels give 0x1190, stored as 11 90.
Bytes AudioSpecificConfigFromAdts(const AdtsHeader& header) {
    const unsigned v = (static_cast<unsigned>(header.objectType) << 11) |
                       (static_cast<unsigned>(header.samplingIndex) << 7) |
                       (static_cast<unsigned>(header.channelConfig) << 3);
    return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

}  // namespace host
