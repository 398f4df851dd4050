#include "muxer/picture_headers.h"

#include "muxer/byte_order.h"

namespace {

// ProRes: frame atom (size, "icpf"), then the frame header: size 2, version 2, creator 4,
// width 2, height 2, flags (interlace mode in bits 3..2), aspect ratio (high nibble) and
// frame rate code, colour codes.
constexpr size_t kProresAtomBytes = 8;
constexpr size_t kProresFlags = 12;   // in the frame header
constexpr size_t kProresAspect = 13;  // in the frame header
constexpr size_t kProresHeaderMinimum = kProresAspect + 1;
constexpr uint32_t kIcpf = 0x69637066;  // "icpf"

constexpr FieldCoding kProresInterlaceModes[4] = {
    FieldCoding::kProgressive, FieldCoding::kTopFieldFirst, FieldCoding::kBottomFieldFirst,
    FieldCoding::kUnknown,  // reserved
};

// DNxHD/DNxHR: a 5-byte header prefix, then the field byte (bit 1 interlaced, bit 0 the field
// this picture holds: 0 for the top one), the compression id at 0x28.
constexpr size_t kDnxFields = 5;
constexpr size_t kDnxCid = 0x28;
constexpr size_t kDnxHeaderMinimum = kDnxCid + 4;

// The prefixes of DNxHD (00 00 02 80 01), its 4:4:4 form (00 00 02 80 02) and DNxHR
// (00 00 then the data offset, 03), the offset a multiple of 4 from 0x280 to 0x2170.
bool IsDnxHeaderPrefix(const uint8_t* p) {
    if (p[0] != 0 || p[1] != 0) return false;
    const uint16_t offset = ReadBe16(p + 2);
    if (offset == 0x0280 && (p[4] == 0x01 || p[4] == 0x02)) return true;
    return p[4] == 0x03 && offset >= 0x0280 && offset <= 0x2170 && offset % 4 == 0;
}

}  // namespace

bool ReadProresFrameHeader(const uint8_t* data, size_t size, ProresFrameInfo* out) {
    if (data == nullptr || size < kProresAtomBytes + kProresHeaderMinimum) return false;
    if (ReadBe32(data + 4) != kIcpf) return false;
    const uint8_t* header = data + kProresAtomBytes;
    const uint16_t headerSize = ReadBe16(header);
    if (headerSize < kProresHeaderMinimum || headerSize > size - kProresAtomBytes) return false;

    ProresFrameInfo info;
    info.width = ReadBe16(header + 8);
    info.height = ReadBe16(header + 10);
    info.fields = kProresInterlaceModes[(header[kProresFlags] >> 2) & 3];
    const uint8_t aspect = header[kProresAspect] >> 4;
    info.aspect = aspect <= static_cast<uint8_t>(ProresAspect::kDisplay16x9)
                      ? static_cast<ProresAspect>(aspect)
                      : ProresAspect::kUnknown;
    *out = info;
    return true;
}

bool ReadDnxFrameHeader(const uint8_t* data, size_t size, DnxFrameInfo* out) {
    if (data == nullptr || size < kDnxHeaderMinimum || !IsDnxHeaderPrefix(data)) return false;
    DnxFrameInfo info;
    const uint8_t fields = data[kDnxFields];
    if ((fields & 2) == 0) {
        info.fields = FieldCoding::kProgressive;
    } else {
        info.fields =
            (fields & 1) == 0 ? FieldCoding::kTopFieldFirst : FieldCoding::kBottomFieldFirst;
    }
    info.cid = ReadBe32(data + kDnxCid);
    *out = info;
    return true;
}
