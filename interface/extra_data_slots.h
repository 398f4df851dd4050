// The process-wide store of codec configuration bytes that the extradata callbacks fill and
// that a muxer reads when it opens a file.
#pragma once

#include <cstdint>

constexpr int32_t kExtraDataSlotBytes = 1024;

struct ExtraDataSlots {
    enum : int { kAudio = 0, kVideoSecond = 1, kVideoFirst = 2, kSlotCount = 3 };
    struct Slot {
        int32_t length;
        uint8_t bytes[kExtraDataSlotBytes];
    };
    Slot slots[kSlotCount];

    // Stores count bytes into a slot. A count of 0, a negative count or a null pointer with a
    // positive count empties it; a count above the slot's size is refused and the slot keeps
    // what it held, so a slot never holds more than kExtraDataSlotBytes.
    void Store(int index, const uint8_t* data, int32_t count);
    const Slot& Get(int index) const { return slots[index]; }
};

// One for the whole process, zero at load; no lock (the host serialises file preparation).
extern ExtraDataSlots gExtraDataSlots;
