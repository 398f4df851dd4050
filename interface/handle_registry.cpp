/*
 * Tracks live handles in two separate mutex-guarded sets, one per callback family. Pointers are
 * compared, never dereferenced, so a stale one can be looked up.
 */
#include "interface/handle_registry.h"

#include <new>

bool HandleRegistry::Add(const void* handle) {
    try {
        std::lock_guard<std::mutex> guard(lock_);
        // Also false when the handle is already recorded.
        return live_.insert(handle).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The answer can be outdated once the lock is released; only Remove claims a handle.
bool HandleRegistry::Contains(const void* handle) const {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.count(handle) != 0;
}

bool HandleRegistry::Remove(const void* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.erase(handle) != 0;
}

// Function-local statics: built on first use, so no order of static construction matters.
HandleRegistry& SingleStreamHandles() {
    static HandleRegistry registry;
    return registry;
}

HandleRegistry& MultiStreamHandles() {
    static HandleRegistry registry;
    return registry;
}
