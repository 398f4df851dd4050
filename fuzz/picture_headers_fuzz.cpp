// libFuzzer target for the readers of ProRes and DNxHD/DNxHR frame headers and the picture
// descriptions built on them and on H.264 parameter sets. The input is copied into a block of
// exactly its size, so ASan flags any read past it; what they report is checked against what the
// bytes can say.
// Focus: muxer/picture_headers.cpp muxer/picture_description.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "muxer/picture_description.h"
#include "muxer/picture_headers.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// A described pixel aspect is reduced, positive and never square.
void CheckAspect(AVRational sar) {
    if (sar.den == 0) {
        Require(sar.num == 0);
        return;
    }
    Require(sar.num > 0 && sar.den > 0 && sar.num != sar.den);
    Require(av_gcd(sar.num, sar.den) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(block.get(), data, size);
    const uint8_t* bytes = block.get();

    ProresFrameInfo prores;
    if (ReadProresFrameHeader(bytes, size, &prores)) Require(size >= 22);
    DnxFrameInfo dnx;
    if (ReadDnxFrameHeader(bytes, size, &dnx)) Require(size >= 0x2C);

    for (const Fourcc fourcc : {MakeFourcc("apch"), MakeFourcc("ap4x"), MakeFourcc("H264")}) {
        const PictureDescription d = DescribeProresFrame(bytes, size, fourcc);
        CheckAspect(d.sampleAspect);
        Require(!d.hasColour);
    }
    const PictureDescription d = DescribeDnxFrame(bytes, size);
    CheckAspect(d.sampleAspect);
    Require(d.sampleAspect.den == 0);

    // The same bytes as a first H.264 sample, as the host's parameter sets, and split between
    // the two.
    const size_t half = size / 2;
    for (const PictureDescription& h :
         {DescribeH264Pictures(bytes, size, nullptr, 0),
          DescribeH264Pictures(nullptr, 0, bytes, size),
          DescribeH264Pictures(bytes, half, bytes + half, size - half)}) {
        CheckAspect(h.sampleAspect);
        Require(h.compressorName != nullptr);
    }
    return 0;
}
