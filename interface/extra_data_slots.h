// The process-wide store of codec configuration bytes that the extradata callbacks fill and
// that a muxer reads when it opens a file.
#pragma once

#include <cstdint>
#include <mutex>

constexpr int32_t kExtraDataSlotBytes = 1024;

class ExtraDataSlots {
  public:
    enum : int { kAudio = 0, kVideoSecond = 1, kVideoFirst = 2, kSlotCount = 3 };
    struct Slot {
        int32_t length;
        uint8_t bytes[kExtraDataSlotBytes];
    };

    // Stores count bytes into a slot. A count of 0, a negative count or a null pointer with a
    // positive count empties it; so does a count above the slot's size, which is refused, so
    // that a slot never holds more than kExtraDataSlotBytes nor bytes of an earlier call.
    void Store(int index, const uint8_t* data, int32_t count);
    // Both video slots in one step: no reader sees one blob of this call beside one of another.
    void StoreVideo(const uint8_t* first, int32_t firstCount, const uint8_t* second,
                    int32_t secondCount);
    // A copy of one slot, and of both video slots taken in one step.
    Slot Get(int index) const;
    void GetVideo(Slot* first, Slot* second) const;

  private:
    void StoreLocked(int index, const uint8_t* data, int32_t count);

    // Each store and each read is atomic; which file gets which bytes is still the host's
    // ordering of its extradata calls and creates.
    mutable std::mutex lock_;
    Slot slots_[kSlotCount] = {};  // Guarded by lock_.
};

// One for the whole process, empty at load.
extern ExtraDataSlots gExtraDataSlots;
