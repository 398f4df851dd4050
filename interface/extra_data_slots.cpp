/*
 * Keeps the latest audio and video configuration bytes in three fixed slots behind one mutex.
 * Writers copy bytes in and readers get copies out, so no pointer into the store leaves it.
 */
#include "interface/extra_data_slots.h"

#include <cstring>

ExtraDataSlots gExtraDataSlots;

// The caller must already hold lock_; std::mutex is not recursive, so locking again here would
// deadlock.
void ExtraDataSlots::StoreLocked(int index, const uint8_t* data, int32_t count) {
    if (index < 0 || index >= kSlotCount) return;
    Slot& slot = slots_[index];
    if (count <= 0 || count > kExtraDataSlotBytes || data == nullptr) {
        // Only length marks the slot empty; readers must go by it and not by the bytes.
        slot.length = 0;
        return;
    }
    std::memmove(slot.bytes, data, static_cast<size_t>(count));
    slot.length = count;
}

void ExtraDataSlots::Store(int index, const uint8_t* data, int32_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    StoreLocked(index, data, count);
}

void ExtraDataSlots::StoreVideo(const uint8_t* first, int32_t firstCount, const uint8_t* second,
                                int32_t secondCount) {
    std::lock_guard<std::mutex> guard(lock_);
    StoreLocked(kVideoSecond, second, secondCount);
    StoreLocked(kVideoFirst, first, firstCount);
}

ExtraDataSlots::Slot ExtraDataSlots::Get(int index) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || index >= kSlotCount) return Slot{};
    return slots_[index];
}

void ExtraDataSlots::GetVideo(Slot* first, Slot* second) const {
    std::lock_guard<std::mutex> guard(lock_);
    *first = slots_[kVideoFirst];
    *second = slots_[kVideoSecond];
}
