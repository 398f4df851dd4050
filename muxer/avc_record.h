// The two conversions the MOV/MP4 muxer of FFmpeg 5.1 makes of H.264 in start-code form
// (libavformat/avc.c): samples into length-prefixed units, and extradata into an avcC record.
// Made here, byte for byte as the muxer makes them, the muxer gets them ready: given avcC
// extradata it stores every packet as it comes, without a scan or a copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the muxer stores for a start-code sample (ff_avc_parse_nal_units): every unit after a
// start code (00 00 01; a zero before it belongs to the code) with its size as 4 bytes, bytes
// before the first start code dropped. Replaces what out held; empty when it finds no unit.
void AnnexBToMuxerUnits(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

// The avcC record the muxer builds from start-code extradata (ff_isom_write_avcc), into out.
// False when the muxer would build no whole record from these bytes, or when the record would
// hang on a reading of the SPS that ParseH264Sps does not vouch for; the caller then leaves the
// start-code extradata to the muxer.
bool AvccFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
