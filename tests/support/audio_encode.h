// Real encoded audio for the write-path tests: AAC packets from libavcodec's own encoder, with
// the AudioSpecificConfig a host would hand over as its audio configuration bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

struct EncodedAudio {
    bool ok = false;
    std::string error;
    int sampleRate = 0;
    int channels = 0;
    int frameSize = 0;  // samples per channel in each packet
    int64_t bitRate = 0;
    std::vector<uint8_t> extradata;             // AudioSpecificConfig, no ADTS
    std::vector<std::vector<uint8_t>> packets;  // raw access units, in decoding order
};

// A sine tone of `hz` (each channel a little higher than the one before, so that channels are
// told apart) encoded with the "aac" encoder into exactly `packets` packets: the encoder's own
// delay is fed with further tone and its trailing packets dropped. layoutMask names the speakers
// (its bit count must be `channels`); 0 takes FFmpeg's default layout for the count.
EncodedAudio EncodeAacTone(int sampleRate, int channels, int64_t bitRate, int packets,
                           uint64_t layoutMask = 0, double hz = 440.0);

// Interleaved big-endian 16-bit PCM of the same tone, `samples` per channel.
std::vector<uint8_t> PcmS16beTone(int sampleRate, int channels, int samples, double hz = 440.0);

// The frameSizes array a host passes for the packets [first, first + count): count, then the
// size of each.
std::vector<int32_t> FrameSizesOf(const std::vector<std::vector<uint8_t>>& packets, size_t first,
                                  size_t count);

// The same packets laid end to end, as one audio sample's payload.
std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& packets, size_t first,
                                 size_t count);

}  // namespace vtest
