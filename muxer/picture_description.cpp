#include "muxer/picture_description.h"

#include <climits>

#include "muxer/h264_sps.h"
#include "muxer/picture_headers.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Both fields travel in one sample and decode into one interleaved frame: the MOV field box
// says 2/9 (top first) or 2/14 (bottom first), which FFmpeg names TB and BT, as it reads them.
struct FieldRow {
    FieldCoding coding;
    AVFieldOrder order;
};

constexpr FieldRow kFieldOrders[] = {
    {FieldCoding::kProgressive, AV_FIELD_PROGRESSIVE},
    {FieldCoding::kTopFieldFirst, AV_FIELD_TB},
    {FieldCoding::kBottomFieldFirst, AV_FIELD_BT},
};

AVFieldOrder FieldOrderOf(FieldCoding coding) {
    for (const FieldRow& row : kFieldOrders) {
        if (row.coding == coding) return row.order;
    }
    return AV_FIELD_UNKNOWN;
}

struct DisplayAspectRow {
    ProresAspect code;
    AVRational display;
};

constexpr DisplayAspectRow kProresDisplayAspects[] = {
    {ProresAspect::kDisplay4x3, {4, 3}},
    {ProresAspect::kDisplay16x9, {16, 9}},
};

// The pixel aspect that shows a width x height frame at `display`; 0/0 for square pixels or a
// frame without a size, so that those keep what the set-up gave.
AVRational SampleAspectFor(AVRational display, int64_t width, int64_t height) {
    AVRational sar{0, 0};
    if (width <= 0 || height <= 0) return sar;
    av_reduce(&sar.num, &sar.den, display.num * height, display.den * width, INT_MAX);
    if (sar.num == sar.den) return AVRational{0, 0};
    return sar;
}

struct ProresNameRow {
    Fourcc fourcc;
    const char* name;
};

// The names Apple's writers give the profiles in the sample entry.
constexpr ProresNameRow kProresNames[] = {
    {MakeFourcc("apco"), "Apple ProRes 422 Proxy"}, {MakeFourcc("apcs"), "Apple ProRes 422 LT"},
    {MakeFourcc("apcn"), "Apple ProRes 422"},       {MakeFourcc("apch"), "Apple ProRes 422 HQ"},
    {MakeFourcc("ap4h"), "Apple ProRes 4444"},      {MakeFourcc("ap4x"), "Apple ProRes 4444 XQ"},
};

struct DnxNameRow {
    uint32_t cid;
    const char* name;
};

// DNxHR profiles by compression id; every other id is one of the DNxHD formats.
constexpr DnxNameRow kDnxhrNames[] = {
    {1270, "DNxHR 444"}, {1271, "DNxHR HQX"}, {1272, "DNxHR HQ"},
    {1273, "DNxHR SQ"},  {1274, "DNxHR LB"},
};
constexpr const char* kDnxhdName = "DNxHD";
constexpr const char* kH264Name = "H.264";

// The first SPS of a start-code buffer that parses.
bool FirstSps(const uint8_t* data, size_t size, H264Sps* out) {
    if (data == nullptr || size == 0 || size > UINT32_MAX) return false;
    const H264ParameterSets sets =
        FindH264ParameterSets(data, static_cast<uint32_t>(size), H264Form::kStartCodes);
    for (const NalUnitView& unit : sets.sps) {
        if (ParseH264Sps(unit.data, unit.size, out)) return true;
    }
    return false;
}

// H.273 code points are FFmpeg's numbering; a code FFmpeg has no name for counts as
// unspecified, as its own decoder takes it. A code past the enumeration is no value of its type
// at all, so it is turned away before the conversion.
AVColorPrimaries PrimariesOf(uint8_t code) {
    if (code >= AVCOL_PRI_NB) return AVCOL_PRI_UNSPECIFIED;
    const auto value = static_cast<AVColorPrimaries>(code);
    return av_color_primaries_name(value) != nullptr ? value : AVCOL_PRI_UNSPECIFIED;
}

AVColorTransferCharacteristic TransferOf(uint8_t code) {
    if (code >= AVCOL_TRC_NB) return AVCOL_TRC_UNSPECIFIED;
    const auto value = static_cast<AVColorTransferCharacteristic>(code);
    return av_color_transfer_name(value) != nullptr ? value : AVCOL_TRC_UNSPECIFIED;
}

AVColorSpace MatrixOf(uint8_t code) {
    if (code >= AVCOL_SPC_NB) return AVCOL_SPC_UNSPECIFIED;
    const auto value = static_cast<AVColorSpace>(code);
    return av_color_space_name(value) != nullptr ? value : AVCOL_SPC_UNSPECIFIED;
}

}  // namespace

PictureDescription DescribeProresFrame(const uint8_t* data, size_t size, Fourcc fourcc) {
    PictureDescription description;
    for (const ProresNameRow& row : kProresNames) {
        if (row.fourcc == fourcc) description.compressorName = row.name;
    }
    ProresFrameInfo frame;
    if (!ReadProresFrameHeader(data, size, &frame)) return description;
    description.fieldOrder = FieldOrderOf(frame.fields);
    for (const DisplayAspectRow& row : kProresDisplayAspects) {
        if (row.code == frame.aspect)
            description.sampleAspect = SampleAspectFor(row.display, frame.width, frame.height);
    }
    return description;
}

PictureDescription DescribeDnxFrame(const uint8_t* data, size_t size) {
    PictureDescription description;
    DnxFrameInfo frame;
    if (!ReadDnxFrameHeader(data, size, &frame)) return description;
    description.fieldOrder = FieldOrderOf(frame.fields);
    description.compressorName = kDnxhdName;
    for (const DnxNameRow& row : kDnxhrNames) {
        if (row.cid == frame.cid) description.compressorName = row.name;
    }
    return description;
}

PictureDescription DescribeH264Pictures(const uint8_t* sample, size_t sampleSize,
                                        const uint8_t* parameterSets, size_t parameterSetsSize) {
    PictureDescription description;
    description.compressorName = kH264Name;
    H264Sps sps;
    if (!FirstSps(sample, sampleSize, &sps) && !FirstSps(parameterSets, parameterSetsSize, &sps))
        return description;
    // Field or MBAFF coding may come with either field first; the SPS does not say which.
    if (sps.frameMbsOnly) description.fieldOrder = AV_FIELD_PROGRESSIVE;
    if (sps.aspectRatioInfoPresent && sps.sarWidth > 0 && sps.sarHeight > 0 &&
        sps.sarWidth != sps.sarHeight) {
        av_reduce(&description.sampleAspect.num, &description.sampleAspect.den, sps.sarWidth,
                  sps.sarHeight, INT_MAX);
    }
    if (sps.videoSignalTypePresent)
        description.range = sps.videoFullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (sps.colourDescriptionPresent) {
        description.hasColour = true;
        description.primaries = PrimariesOf(sps.colourPrimaries);
        description.transfer = TransferOf(sps.transferCharacteristics);
        description.matrix = MatrixOf(sps.matrixCoefficients);
    }
    return description;
}

void ApplyPictureDescription(const PictureDescription& description, AVStream* stream) {
    if (stream == nullptr) return;
    AVCodecParameters* par = stream->codecpar;
    if (description.fieldOrder != AV_FIELD_UNKNOWN) par->field_order = description.fieldOrder;
    if (description.sampleAspect.num > 0 && description.sampleAspect.den > 0) {
        // The sample entry's "pasp" reads the parameters; the MP4 track width and the MOV
        // "tapt" box read the stream.
        par->sample_aspect_ratio = description.sampleAspect;
        stream->sample_aspect_ratio = description.sampleAspect;
    }
    if (description.hasColour) {
        par->color_primaries = description.primaries;
        par->color_trc = description.transfer;
        par->color_space = description.matrix;
    }
    if (description.range != AVCOL_RANGE_UNSPECIFIED) par->color_range = description.range;
    if (description.compressorName != nullptr)
        av_dict_set(&stream->metadata, "encoder", description.compressorName, 0);
}
