// The handles the plug-in has given the host and not yet taken back. A call that brings any
// other pointer (closed, never created, another object) is answered without touching it.
#pragma once

#include <mutex>
#include <unordered_set>

class HandleRegistry {
  public:
    // Records a handle just handed out; false (nothing recorded) when memory runs out.
    bool Add(const void* handle);
    // True when the handle is live.
    bool Contains(const void* handle) const;
    // Takes the handle back; true when it was live, so that exactly one caller closes it.
    bool Remove(const void* handle);

  private:
    mutable std::mutex lock_;
    std::unordered_set<const void*> live_;  // Guarded by lock_.
};

// Files of the single-stream callbacks (muxers) and objects of the multi-stream callbacks.
HandleRegistry& SingleStreamHandles();
HandleRegistry& MultiStreamHandles();
