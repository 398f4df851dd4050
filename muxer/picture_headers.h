// What a coded picture's own header says about it: field coding, aspect ratio, the codec's
// variant. Each reader takes a pointer and a length, reads nothing outside them, and returns
// false (leaving *out as it was) when the bytes do not begin with a header it knows.
#pragma once

#include <cstddef>
#include <cstdint>

enum class FieldCoding : uint8_t { kUnknown, kProgressive, kTopFieldFirst, kBottomFieldFirst };

// The ProRes frame header's aspect_ratio_information: square pixels, or the display aspect of
// the whole frame.
enum class ProresAspect : uint8_t {
    kUnknown = 0,
    kSquarePixels = 1,
    kDisplay4x3 = 2,
    kDisplay16x9 = 3
};

struct ProresFrameInfo {
    uint16_t width = 0;
    uint16_t height = 0;
    FieldCoding fields = FieldCoding::kUnknown;
    ProresAspect aspect = ProresAspect::kUnknown;  // reserved codes read as unknown
};

// A ProRes frame: its 8-byte "icpf" frame atom and the frame header after it.
bool ReadProresFrameHeader(const uint8_t* data, size_t size, ProresFrameInfo* out);

struct DnxFrameInfo {
    FieldCoding fields = FieldCoding::kUnknown;
    uint32_t cid = 0;  // compression id: the DNxHD format or the DNxHR profile
};

// A DNxHD/DNxHR (VC-3) frame, whose first picture header starts the sample.
bool ReadDnxFrameHeader(const uint8_t* data, size_t size, DnxFrameInfo* out);
