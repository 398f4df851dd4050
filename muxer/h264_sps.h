// H.264 parameter sets: the one parser of sequence parameter sets, and the search for SPS and
// PPS units in a sample. Every function takes a pointer and a length, reads nothing outside
// them and keeps no state, so a fuzzer can call each alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "muxer/nal_units.h"

// NAL unit types that carry parameter sets.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalSpsExtension = 13;

// aspect_ratio_idc that gives the ratio as two 16-bit numbers (Extended_SAR).
constexpr uint8_t kExtendedSar = 255;

// What a sequence parameter set says, field names as in the H.264 syntax. Fields of parts the
// SPS leaves out keep their defaults (those the standard infers where it infers one).
struct H264Sps {
    uint8_t profileIdc = 0;
    uint8_t constraintFlags = 0;  // the byte after profile_idc: constraint_set0..5 and 2 reserved
    uint8_t levelIdc = 0;
    uint32_t spsId = 0;
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    uint32_t bitDepthLuma = 8;  // bit_depth_luma_minus8 + 8
    uint32_t bitDepthChroma = 8;
    uint32_t picOrderCntType = 0;
    uint32_t maxNumRefFrames = 0;
    uint32_t picWidthInMbs = 0;        // pic_width_in_mbs_minus1 + 1
    uint32_t picHeightInMapUnits = 0;  // pic_height_in_map_units_minus1 + 1
    bool frameMbsOnly = true;
    bool mbAdaptiveFrameField = false;
    bool frameCropping = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // in crop units
    uint32_t width = 0, height = 0;  // luma samples after cropping; 0 when the crop is too large

    bool vuiPresent = false;
    bool aspectRatioInfoPresent = false;
    uint8_t aspectRatioIdc = 0;
    uint16_t sarWidth = 0, sarHeight = 0;  // from the table, or Extended_SAR; 0:0 unspecified
    bool videoSignalTypePresent = false;
    uint8_t videoFormat = 5;  // unspecified
    bool videoFullRange = false;
    bool colourDescriptionPresent = false;
    uint8_t colourPrimaries = 2, transferCharacteristics = 2, matrixCoefficients = 2;
    bool chromaLocInfoPresent = false;
    uint32_t chromaSampleLocTop = 0, chromaSampleLocBottom = 0;
    bool timingInfoPresent = false;
    uint32_t numUnitsInTick = 0, timeScale = 0;
    bool fixedFrameRate = false;
    bool nalHrdPresent = false, vclHrdPresent = false;
    bool picStructPresent = false;
    bool bitstreamRestriction = false;
    uint32_t maxNumReorderFrames = 0, maxDecFrameBuffering = 0;
};

// Parses one SPS NAL unit (its header byte first, emulation-prevention bytes still in) into
// out. Returns false, leaving out undefined, when the unit is not an SPS, ends before a field
// the SPS announces, or holds a value the syntax forbids.
bool ParseH264Sps(const uint8_t* unit, size_t length, H264Sps* out);

// One NAL unit inside a caller's buffer, without its start code or length prefix.
struct NalUnitView {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// The parameter-set units of one sample, in the order they appear.
struct H264ParameterSets {
    std::vector<NalUnitView> sps;
    std::vector<NalUnitView> pps;
    std::vector<NalUnitView> spsExtensions;
};

// Finds the SPS, PPS and SPS-extension units of a sample read in the given form (start codes:
// units end at the next start code, trailing zero bytes excluded; length-prefixed: a prefix
// that runs past the end ends the walk). Empty unit lists when there are none.
H264ParameterSets FindH264ParameterSets(const uint8_t* data, uint32_t length, H264Form form);

// The parameter sets as the muxer takes them for extradata: every SPS, then every PPS, then
// every SPS extension, each after 00 00 00 01. Empty unless there is an SPS of at least 4
// bytes and a PPS, and no unit is too long or too many for an avcC record.
std::vector<uint8_t> AnnexBParameterSets(const H264ParameterSets& sets);
