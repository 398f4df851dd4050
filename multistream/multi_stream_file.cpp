#include "multistream/multi_stream_file.h"

#include <memory>

int32_t MultiStreamFile::AddStream(int32_t streamType, int32_t programId, int32_t inStreamIndex,
                                   int32_t outStreamIndex, const MediaInfo& info) {
    // An entry is over 71 KB: build it on the heap, never on the host's stack.
    auto entry = std::make_unique<StreamEntry>();
    entry->streamType = streamType;
    entry->programId = programId;
    entry->inStreamIndex = inStreamIndex;
    entry->outStreamIndex = outStreamIndex;
    entry->info = info;
    entries.push_back(*entry);
    return 1;
}
