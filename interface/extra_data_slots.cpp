#include "interface/extra_data_slots.h"

#include <cstring>

ExtraDataSlots gExtraDataSlots;

void ExtraDataSlots::Store(int index, const uint8_t* data, int32_t count) {
    if (index < 0 || index >= kSlotCount) return;
    Slot& slot = slots[index];
    if (count > kExtraDataSlotBytes) return;
    if (count <= 0 || data == nullptr) {
        slot.length = 0;
        return;
    }
    std::memmove(slot.bytes, data, static_cast<size_t>(count));
    slot.length = count;
}
