// The codec configuration blob that WriteExtraDataMultiStream receives: little-endian signed
// 32-bit lengths, each followed by that many bytes.
//   audio: L, L bytes
//   video: LA, LA bytes, LB, LB bytes
#pragma once

#include <cstdint>

struct BlobPart {
    const uint8_t* data = nullptr;  // inside the blob, or null when the part is absent
    int32_t length = 0;             // 0 when absent
};

struct VideoBlobParts {
    BlobPart first;   // the LA part
    BlobPart second;  // the LB part
};

// Neither ever reads outside [blob, blob + size). A part is absent when the blob is null, when
// the blob does not reach past its length field, or when its length is negative or runs past
// the end of the blob.
BlobPart ParseAudioBlob(const uint8_t* blob, int32_t size);
VideoBlobParts ParseVideoBlob(const uint8_t* blob, int32_t size);
