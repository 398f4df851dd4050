// The object behind a multi-stream file handle: one stream entry per described stream, the
// single-stream row that serves the file and the single-stream file created through it.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "interface/catalogues.h"
#include "interface/media_info.h"

// Growth must copy-construct each entry so that it always owns its codec buffers: a vector
// moves with the copy constructor as long as StreamEntry has no noexcept move. That also gives
// AddStream the strong guarantee on a failed growth.
static_assert(!std::is_nothrow_move_constructible_v<StreamEntry>,
              "entry growth must copy-construct");

class MultiStreamFile {
  public:
    MultiStreamFile() = default;
    // Destroys the entries only; the file must already have been closed through formatRow.
    ~MultiStreamFile() = default;
    MultiStreamFile(const MultiStreamFile&) = delete;
    MultiStreamFile& operator=(const MultiStreamFile&) = delete;

    // Appends a deep copy of info (codec buffers copied, file-level pointers kept as values)
    // tagged with the four values, whatever the type code. Returns 1. Throws std::bad_alloc
    // when memory runs out; the entries are then exactly as before the call.
    int32_t AddStream(int32_t streamType, int32_t programId, int32_t inStreamIndex,
                      int32_t outStreamIndex, const MediaInfo& info);

    uint64_t StreamCount() const { return entries.size(); }
    // Unchecked: index must be below StreamCount().
    StreamEntry& StreamAt(uint64_t index) { return entries[index]; }
    const StreamEntry& StreamAt(uint64_t index) const { return entries[index]; }

    std::vector<StreamEntry> entries;
    const FileFormatDesc* formatRow = nullptr;  // not owned: a row of the single-stream table
    void* fileHandle = nullptr;                 // the single-stream file, or null
};
