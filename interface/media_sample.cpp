/*
 * Keeps deep copies of audio samples in heap records that the plug-in owns. A record starts zeroed
 * without a buffer, gains one from the first copy that carries payload, and reuses it until a
 * longer payload arrives. Record and buffer both come from calloc, so both are released with free.
 */
#include "interface/media_sample.h"

#include <cstdlib>
#include <cstring>
#include <new>

void CopyMediaSample(MediaSample* destination, const MediaSample* source, int withTimes) {
    if (destination == nullptr || source == nullptr) return;
    if (withTimes != 0) {
        destination->pts = source->pts;
        destination->dts = source->dts;
        destination->duration = source->duration;
    }
    if (destination->audio.kind != 1 || source->audio.kind != 1) return;

    destination->audio.reservedC = source->audio.reservedC;
    destination->audio.reservedB = source->audio.reservedB;
    destination->audio.reservedA = source->audio.reservedA;

    const int32_t length = source->audio.length;
    if (length <= 0) {
        // Nothing to copy; a negative length must not become a negative allocation.
        destination->audio.length = length < 0 ? 0 : length;
        // The buffer and its capacity stay for the next payload.
        return;
    }
    if (destination->audio.capacity < length) {
        // Added in size_t, so a length near INT32_MAX cannot overflow. A 4000-byte payload gets
        // 5024 bytes, and a following 5000-byte one fits without allocating.
        const size_t size = static_cast<size_t>(length) + kSampleCopySlack;
        auto* block = static_cast<uint8_t*>(std::calloc(1, size));
        if (block == nullptr) throw std::bad_alloc();
        // The old bytes need no carrying over, since the memcpy below writes the whole payload.
        std::free(destination->audio.data);
        destination->audio.data = block;
        // A capacity that does not fit int32 is capped; it only ever grows a reused buffer.
        destination->audio.capacity = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    }
    std::memcpy(destination->audio.data, source->audio.data, static_cast<size_t>(length));
    destination->audio.length = length;
}

MediaSample* NewSampleCopy() {
    auto* copy = static_cast<MediaSample*>(std::calloc(1, sizeof(MediaSample)));
    if (copy != nullptr) copy->audio.kind = 1;
    return copy;
}

void FreeSampleCopy(MediaSample* copy) {
    if (copy == nullptr) return;
    std::free(copy->audio.data);
    std::free(copy);
}
