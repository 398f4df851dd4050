// The host's sample record. Its first 40 bytes have a video and an audio layout; which one
// applies follows from the operation that receives the record.
#pragma once

#include <cstddef>
#include <cstdint>

struct MediaSampleVideoHead {
    uint8_t host0[16];
    uint8_t* data;
    int32_t length;
    uint8_t host1[12];
};

struct MediaSampleAudioHead {
    uint8_t host0[4];
    int32_t kind;  // audio samples carry 1
    int32_t reservedA;
    int32_t reservedB;
    int32_t reservedC;
    uint8_t padding[4];
    uint8_t* data;
    int32_t length;
    int32_t capacity;  // bytes allocated at data; only meaningful in the plug-in's own copies
};

struct MediaSample {
    union {
        MediaSampleVideoHead video;
        MediaSampleAudioHead audio;
    };
    uint8_t host2[40];
    int32_t keyFrame;
    uint8_t host3[20];
    int64_t pts;  // 100-ns ticks
    int64_t dts;
    int64_t duration;
    uint8_t host4[8];
};
static_assert(sizeof(MediaSampleVideoHead) == 40);
static_assert(sizeof(MediaSampleAudioHead) == 40);
static_assert(sizeof(MediaSample) == 136);
static_assert(offsetof(MediaSample, video) + offsetof(MediaSampleVideoHead, data) == 16);
static_assert(offsetof(MediaSample, video) + offsetof(MediaSampleVideoHead, length) == 24);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, kind) == 4);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, reservedA) == 8);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, reservedB) == 12);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, reservedC) == 16);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, data) == 24);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, length) == 32);
static_assert(offsetof(MediaSample, audio) + offsetof(MediaSampleAudioHead, capacity) == 36);
static_assert(offsetof(MediaSample, keyFrame) == 80);
static_assert(offsetof(MediaSample, pts) == 104);
static_assert(offsetof(MediaSample, dts) == 112);
static_assert(offsetof(MediaSample, duration) == 120);

// The slack a copy's buffer gets beyond the payload, so that later, slightly longer payloads
// reuse it.
constexpr int32_t kSampleCopySlack = 1024;

// Makes destination, one of the plug-in's own copies, a deep copy of source's audio-layout
// fields. Nothing happens when either pointer is null; a source or destination whose kind is
// not 1 contributes only its times (when withTimes is set). Throws std::bad_alloc when the
// buffer cannot be grown; the destination then keeps its old buffer and length.
void CopyMediaSample(MediaSample* destination, const MediaSample* source, int withTimes);

// A zero-filled copy with kind 1 and no buffer, as the audio queue starts one; owned by the
// caller and released with FreeSampleCopy. Returns null when out of memory.
MediaSample* NewSampleCopy();
void FreeSampleCopy(MediaSample* copy);
