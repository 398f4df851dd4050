// How a video stream describes its pictures to readers: the field order, the pixel aspect (and
// with it the display size), the colour description and the sample entry's compressor name,
// taken from the stream's own first picture where the host's description is silent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interface/media_info.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

// What to change; every field left at its default keeps what the stream set-up gave.
struct PictureDescription {
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
    AVRational sampleAspect = {0, 0};  // only ever a non-square one
    bool hasColour = false;            // the three codes below
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    const char* compressorName = nullptr;  // static text
};

// What the first sample of a ProRes or DNxHD/DNxHR stream says about its pictures; nothing
// (the defaults) when its header cannot be read. ProRes names its profile by the fourcc.
PictureDescription DescribeProresFrame(const uint8_t* data, size_t size, Fourcc fourcc);
PictureDescription DescribeDnxFrame(const uint8_t* data, size_t size);

// What an H.264 stream's sequence parameter set says: frame coding, the VUI's pixel aspect and
// colour. The SPS is the first one in the sample (start-code form), else the first one in
// `parameterSets` (start-code form too: the host's, installed as the stream's extradata).
PictureDescription DescribeH264Pictures(const uint8_t* sample, size_t sampleSize,
                                        const uint8_t* parameterSets, size_t parameterSetsSize);

// Puts the description into the stream where the MOV/MP4 muxer reads it when it writes the
// movie header (at the trailer): the codec parameters, the stream's own sample aspect (the MP4
// track width and the MOV "tapt" box follow it) and the "encoder" entry (the compressor name).
void ApplyPictureDescription(const PictureDescription& description, AVStream* stream);
