// The host records the plug-in builds itself: defaults as the host lays them out, deep copies of
// the codec buffers, shallow copies of the file-level pointers.
#include "interface/media_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/host_abi.h"

namespace {

std::vector<uint8_t> Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

void SetBuffer(ByteBuffer& buffer, size_t n, uint8_t fill) {
    std::vector<uint8_t> bytes(n, fill);
    buffer.Assign(static_cast<int32_t>(n), bytes.data());
}

// Compared with the host's defaults built byte by byte from the documented layout. Padding and
// the subpicture's reserved area are not written by the constructor, so they are left out.
TEST(MediaInfoRecord, DefaultsMatchTheHostLayout) {
    auto info = std::make_unique<MediaInfo>();
    vtest::MediaInfoBytes host;
    auto* bytes = reinterpret_cast<uint8_t*>(info.get());
    struct Gap {
        size_t at, size;
    } unwritten[] = {
        {12, 4},                    // video padding
        {48 + 12332, 4},            // video codec padding
        {12408 + 48 + 12332, 4},    // audio codec padding
        {24816 + 36, 2052},         // subpic reservedArea
        {24816 + 2088 + 12332, 4},  // subpic codec padding
        {offsetof(ByteBuffer, padding) + 48 + 12336, 4},
        {offsetof(ByteBuffer, padding) + 12408 + 48 + 12336, 4},
        {offsetof(ByteBuffer, padding) + 24816 + 2088 + 12336, 4},
    };
    std::vector<uint8_t> mine(bytes, bytes + sizeof(MediaInfo));
    std::vector<uint8_t> theirs(host.bytes(), host.bytes() + sizeof(MediaInfo));
    for (const Gap& g : unwritten) {
        std::memset(mine.data() + g.at, 0, g.size);
        std::memset(theirs.data() + g.at, 0, g.size);
    }
    for (size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(mine[i], theirs[i]) << "byte " << i;
    }
    EXPECT_EQ(info->extras.xmp.flags, 3);
    EXPECT_EQ(info->video.codec.buffer.data, nullptr);
}

TEST(MediaInfoRecord, ByteBufferKeepsDataNullExactlyWhenEmpty) {
    ByteBuffer buffer;
    SetBuffer(buffer, 16, 0xAB);
    ASSERT_NE(buffer.data, nullptr);
    buffer.Resize(0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0);

    SetBuffer(buffer, 16, 0xAB);
    ByteBuffer empty;
    buffer = empty;
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0);

    buffer.Resize(-5);  // a negative size leaves no block rather than a bogus one
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0);
    buffer.Assign(4, nullptr);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0);
}

// Deep for the codec buffers, shallow for the file-level pointers; the sanitizer build would
// report a double free or a leak.
TEST(MediaInfoRecord, AssignmentCopiesBuffersDeepAndPointersShallow) {
    ByteBuffer retained, label;
    auto source = std::make_unique<MediaInfo>();
    auto destination = std::make_unique<MediaInfo>();
    SetBuffer(source->video.codec.buffer, 5, 0x11);
    SetBuffer(source->audio.codec.buffer, 7, 0x22);
    SetBuffer(destination->video.codec.buffer, 100, 0x99);
    SetBuffer(destination->subpic.codec.buffer, 3, 0x33);
    source->extras.retainedBuffer = &retained;
    source->extras.aigcLabel = &label;
    source->extras.opaque0[17] = 0x5C;
    source->noVideo = 0;
    source->fileFourcc = MakeFourcc("CMP4");
    source->errorHandle = &label;
    source->video.codec.params[100] = 0x42;

    *destination = *source;
    EXPECT_EQ(destination->video.codec.buffer.length, 5);
    EXPECT_NE(destination->video.codec.buffer.data, source->video.codec.buffer.data);
    EXPECT_EQ(Bytes(destination->video.codec.buffer.data, 5), std::vector<uint8_t>(5, 0x11));
    EXPECT_EQ(destination->audio.codec.buffer.length, 7);
    EXPECT_EQ(destination->subpic.codec.buffer.length, 0);  // the source had none
    EXPECT_EQ(destination->subpic.codec.buffer.data, nullptr);
    EXPECT_EQ(destination->extras.retainedBuffer, &retained);
    EXPECT_EQ(destination->extras.aigcLabel, &label);
    EXPECT_EQ(destination->extras.opaque0[17], 0x5C);
    EXPECT_EQ(destination->noVideo, 0);
    EXPECT_EQ(destination->fileFourcc, MakeFourcc("CMP4"));
    EXPECT_EQ(destination->errorHandle, &label);
    EXPECT_EQ(destination->video.codec.params[100], 0x42);

    // Either record may go first; the other keeps its own blocks.
    source.reset();
    EXPECT_EQ(Bytes(destination->video.codec.buffer.data, 5), std::vector<uint8_t>(5, 0x11));
    auto copy = std::make_unique<MediaInfo>(*destination);
    destination.reset();
    EXPECT_EQ(Bytes(copy->audio.codec.buffer.data, 7), std::vector<uint8_t>(7, 0x22));
    EXPECT_EQ(copy->extras.retainedBuffer, &retained);
}

TEST(MediaInfoRecord, StreamEntryCopiesTagsAndBuffers) {
    auto entry = std::make_unique<StreamEntry>();
    entry->streamType = 3;
    entry->programId = 4;
    entry->inStreamIndex = 5;
    entry->outStreamIndex = 6;
    SetBuffer(entry->info.audio.codec.buffer, 9, 0x7E);
    auto copy = std::make_unique<StreamEntry>(*entry);
    EXPECT_EQ(copy->streamType, 3);
    EXPECT_EQ(copy->programId, 4);
    EXPECT_EQ(copy->inStreamIndex, 5);
    EXPECT_EQ(copy->outStreamIndex, 6);
    EXPECT_NE(copy->info.audio.codec.buffer.data, entry->info.audio.codec.buffer.data);
    entry.reset();
    EXPECT_EQ(Bytes(copy->info.audio.codec.buffer.data, 9), std::vector<uint8_t>(9, 0x7E));
}

}  // namespace
