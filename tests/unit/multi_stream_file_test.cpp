// The multi-stream file object: its entries, their ownership of the codec buffers across
// growth, and what an allocation failure while adding a stream leaves behind.
#include "multistream/multi_stream_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "interface/media_info.h"
#include "multistream/multi_stream_callbacks.h"

// Allocation failure injection: while armed, the Nth operator new from now throws. Everything
// goes to malloc, so ASan still sees every block.
namespace {
// Number of allocations still to let through before one fails; any negative value means disarmed.
// Constant initialisation makes it usable by operator new even while other globals are being
// constructed.
std::atomic<long> gFailAfter{-1};
// Kept apart from the countdown, which is back at -1 after firing and then looks the same as if it
// had never been armed.
std::atomic<int> gInjectedFailures{0};
}  // namespace

// Replaces the global allocator for the whole test program. Armed with 2, it sees 2, 1 and 0 on
// successive calls, and the third one throws. The countdown then rests at -1, so one arming causes
// one failure and later allocations succeed.
void* operator new(std::size_t n) {
    long left = gFailAfter.load();
    while (left >= 0) {
        // Each allocation must take exactly one step of the countdown, also with several threads.
        // When the exchange fails it reloads left, and the loop ends if another thread has already
        // used up the last step.
        if (gFailAfter.compare_exchange_weak(left, left - 1)) {
            if (left == 0) {
                ++gInjectedFailures;
                throw std::bad_alloc();
            }
            break;
        }
    }
    // malloc(0) may return null, while operator new must return a usable pointer even for size
    // zero, so one byte is requested instead.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    // Forwards to the single form, so an array allocation counts once and obeys the same
    // injection.
    return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        // Goes through the throwing form so that nothrow allocations are counted too; an injected
        // failure reaches the caller as null.
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return ::operator new(n, std::nothrow);
}
// GCC cannot see that these blocks came from the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// Arms the failure for the scope; disarms on exit whatever happened.
class FailNthAllocation {
  public:
    // The countdown is set last, so the object is fully prepared when injection starts. Keep the
    // scope narrow: strings, traces and gtest assertions allocate too and would use up the count.
    explicit FailNthAllocation(long n) {
        gInjectedFailures = 0;
        gFailAfter = n;
    }
    ~FailNthAllocation() { gFailAfter = -1; }
    bool fired() const { return gInjectedFailures.load() > 0; }
};

std::vector<uint8_t> Pattern(int seed, size_t length) {
    std::vector<uint8_t> bytes(length);
    // The cast wraps modulo 256. Seed 5 gives 35, 38, 41 and so on.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 7 + i * 3);
    return bytes;
}

// A host record with three codec buffers of seed-derived bytes and lengths, and a few
// recognisable fields.
std::unique_ptr<MediaInfo> HostRecord(int seed) {
    auto info = std::make_unique<MediaInfo>();
    // The lengths vary with the seed but are never zero: seed 5 gives 15, 8 and 1 bytes.
    // Offsetting the seed for audio and subpicture also gives the three buffers different
    // contents, so swapped buffers are noticed.
    const auto video = Pattern(seed, 10 + seed % 50);
    const auto audio = Pattern(seed + 1, 3 + seed % 7);
    const auto subpic = Pattern(seed + 2, 1 + seed % 5);
    info->video.codec.buffer.Assign(static_cast<int32_t>(video.size()), video.data());
    info->audio.codec.buffer.Assign(static_cast<int32_t>(audio.size()), audio.data());
    info->subpic.codec.buffer.Assign(static_cast<int32_t>(subpic.size()), subpic.data());
    info->video.width = 100 + seed;
    info->audio.samplerate = 1000 + seed;
    info->noVideo = 0;
    info->extras.opaque0[0] = static_cast<uint8_t>(seed);
    return info;
}

std::vector<uint8_t> Bytes(const ByteBuffer& b) {
    // A null buffer compares as empty whatever its length field says, and no pointer arithmetic is
    // done on null.
    if (b.data == nullptr) return {};
    return std::vector<uint8_t>(b.data, b.data + b.length);
}

void ExpectEntryMatches(const StreamEntry& entry, int seed, int32_t type, int32_t outIndex) {
    SCOPED_TRACE("entry of seed " + std::to_string(seed));
    // Rebuilt from the seed rather than taken from the caller's host record, so an entry can be
    // checked after that record was overwritten or freed. This allocates, so it must run outside a
    // FailNthAllocation scope.
    const auto expected = HostRecord(seed);
    EXPECT_EQ(entry.streamType, type);
    EXPECT_EQ(entry.outStreamIndex, outIndex);
    EXPECT_EQ(entry.info.video.width, 100 + seed);
    EXPECT_EQ(entry.info.audio.samplerate, 1000 + seed);
    EXPECT_EQ(entry.info.extras.opaque0[0], static_cast<uint8_t>(seed));
    EXPECT_EQ(Bytes(entry.info.video.codec.buffer), Bytes(expected->video.codec.buffer));
    EXPECT_EQ(Bytes(entry.info.audio.codec.buffer), Bytes(expected->audio.codec.buffer));
    EXPECT_EQ(Bytes(entry.info.subpic.codec.buffer), Bytes(expected->subpic.codec.buffer));
}

TEST(MultiStreamFile, StartsEmpty) {
    auto file = std::make_unique<MultiStreamFile>();
    EXPECT_EQ(file->StreamCount(), 0u);
    EXPECT_TRUE(file->entries.empty());
    EXPECT_EQ(file->formatRow, nullptr);
    EXPECT_EQ(file->fileHandle, nullptr);
}

TEST(MultiStreamFile, EntryCarriesTagsInOrderAndADeepCopy) {
    auto file = std::make_unique<MultiStreamFile>();
    auto host = HostRecord(5);
    // A made-up address that is compared but not followed. It shows that the entry takes over this
    // pointer as it is, unlike the codec buffers.
    host->errorHandle = reinterpret_cast<void*>(0x1234);
    ByteBuffer label;
    host->extras.aigcLabel = &label;
    EXPECT_EQ(file->AddStream(3, 11, 22, 33, *host), 1);
    ASSERT_EQ(file->StreamCount(), 1u);
    const StreamEntry& entry = file->StreamAt(0);
    EXPECT_EQ(entry.streamType, 3);
    EXPECT_EQ(entry.programId, 11);
    EXPECT_EQ(entry.inStreamIndex, 22);
    EXPECT_EQ(entry.outStreamIndex, 33);
    // Codec buffers are the entry's own; the file-level pointers are the host's values.
    EXPECT_NE(entry.info.video.codec.buffer.data, host->video.codec.buffer.data);
    EXPECT_NE(entry.info.audio.codec.buffer.data, host->audio.codec.buffer.data);
    EXPECT_NE(entry.info.subpic.codec.buffer.data, host->subpic.codec.buffer.data);
    EXPECT_EQ(entry.info.extras.aigcLabel, &label);
    EXPECT_EQ(entry.info.errorHandle, host->errorHandle);
    EXPECT_EQ(entry.info.noVideo, 0);
}

TEST(MultiStreamFile, HundredStreamsKeepOrderAndOwnBuffers) {
    auto file = std::make_unique<MultiStreamFile>();
    // Includes 0, -1 and 7 next to the usual types: adding does not filter, so unknown types are
    // stored as given.
    const int32_t types[] = {2, 3, 4, 5, 6, 7, 0, -1};
    for (int i = 0; i < 100; ++i) {
        auto host = HostRecord(i);
        // i % 3 makes output indexes repeat, so the program id, unique per entry, is what proves
        // the order. The array has to grow several times on the way to 100.
        ASSERT_EQ(file->AddStream(types[i % 8], i, i, i % 3, *host), 1);
    }
    ASSERT_EQ(file->StreamCount(), 100u);
    std::set<const uint8_t*> buffers;
    for (int i = 0; i < 100; ++i) {
        const StreamEntry& entry = file->StreamAt(static_cast<uint64_t>(i));
        EXPECT_EQ(entry.programId, i);  // insertion order
        ExpectEntryMatches(entry, i, types[i % 8], i % 3);
        buffers.insert(entry.info.video.codec.buffer.data);
        buffers.insert(entry.info.audio.codec.buffer.data);
        buffers.insert(entry.info.subpic.codec.buffer.data);
    }
    // Two entries sharing a block would collapse in the set and give fewer than 300, which would
    // point to a shallow copy made while adding or growing.
    EXPECT_EQ(buffers.size(), 300u) << "every entry owns three distinct blocks";
    EXPECT_EQ(buffers.count(nullptr), 0u);
}

TEST(MultiStreamFile, SameOutputIndexTwiceGivesTwoEntriesEarlierFirst) {
    auto file = std::make_unique<MultiStreamFile>();
    // The host record is a temporary that dies at the end of the statement; the entry must not
    // depend on it.
    file->AddStream(3, 1, 0, 7, *HostRecord(1));
    file->AddStream(3, 2, 0, 7, *HostRecord(2));
    ASSERT_EQ(file->StreamCount(), 2u);
    EXPECT_EQ(file->StreamAt(0).programId, 1);
    EXPECT_EQ(file->StreamAt(1).programId, 2);
}

TEST(MultiStreamFile, ChangingOrFreeingTheHostRecordLeavesTheEntry) {
    auto file = std::make_unique<MultiStreamFile>();
    {
        auto host = HostRecord(9);
        file->AddStream(2, 0, 0, 0, *host);
        // Scribble over the host's buffer, then free the record and its buffers.
        std::memset(host->video.codec.buffer.data, 0xFF,
                    static_cast<size_t>(host->video.codec.buffer.length));
        host->video.width = -1;
    }
    ExpectEntryMatches(file->StreamAt(0), 9, 2, 0);
}

// Adds four entries and trims the array to them, so that the next AddStream must grow it.
std::unique_ptr<MultiStreamFile> FullFile() {
    auto file = std::make_unique<MultiStreamFile>();
    for (int i = 0; i < 4; ++i) file->AddStream(2 + i, i, i, i, *HostRecord(i));
    // shrink_to_fit is only a request, so the test below checks for a capacity of 4 before relying
    // on growth.
    file->entries.shrink_to_fit();
    return file;
}

TEST(MultiStreamFile, AllocationFailureWhileAddingLeavesEarlierEntriesIntact) {
    auto newcomer = HostRecord(50);
    bool succeeded = false;
    int failures = 0;
    // Fails the first allocation, then the second, and so on, each time with a new file, until the
    // add gets through untouched. The limit of 64 stops the loop if that never happens.
    for (long n = 0; n < 64 && !succeeded; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        auto file = FullFile();
        ASSERT_EQ(file->entries.capacity(), 4u);
        // Remembers the buffer addresses, because equal contents alone would not show whether the
        // entries were left in place.
        std::vector<const uint8_t*> before;
        for (const StreamEntry& e : file->entries) before.push_back(e.info.video.codec.buffer.data);
        bool threw = false;
        {
            FailNthAllocation fail(n);
            try {
                file->AddStream(3, 50, 50, 50, *newcomer);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            // Read inside the scope and after the try block. An injected failure must surface as
            // bad_alloc, neither swallowed nor thrown without cause.
            EXPECT_EQ(threw, fail.fired());
        }
        if (!threw) {
            succeeded = true;
            ASSERT_EQ(file->StreamCount(), 5u);
            ExpectEntryMatches(file->StreamAt(4), 50, 3, 50);
        } else {
            ++failures;
            // The add is all or nothing: after a failure there is no half-built fifth entry.
            ASSERT_EQ(file->StreamCount(), 4u);
        }
        for (int i = 0; i < 4; ++i) {
            ExpectEntryMatches(file->StreamAt(static_cast<uint64_t>(i)), i, 2 + i, i);
            if (threw) {
                // A failed growth does not even move the entries.
                EXPECT_EQ(file->StreamAt(static_cast<uint64_t>(i)).info.video.codec.buffer.data,
                          before[static_cast<size_t>(i)]);
            }
        }
    }
    EXPECT_TRUE(succeeded) << "some allocation count lets the call through";
    // At least the temporary entry and the grown array were made to fail.
    EXPECT_GE(failures, 2);
}

// Repeats the sweep through AddStreamInfoMultiStream, which must let no exception out. It returns
// 1 in either case, so only the stream count shows whether the entry was stored.
TEST(MultiStreamFile, AllocationFailureThroughTheCallbackStillAnswersOne) {
    auto newcomer = HostRecord(60);
    bool succeeded = false;
    for (long n = 0; n < 64 && !succeeded; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        void* handle = CreateMediaFileMultiStream();
        ASSERT_NE(handle, nullptr);
        auto* file = static_cast<MultiStreamFile*>(handle);
        for (int i = 0; i < 4; ++i) file->AddStream(2 + i, i, i, i, *HostRecord(i));
        // Trims the array as FullFile does, so that growing it is among the allocations that get
        // to fail.
        file->entries.shrink_to_fit();
        int32_t result = 0;
        bool fired = false;
        {
            FailNthAllocation fail(n);
            // Type 4 logs nothing, so every counted allocation is the add's own.
            result = AddStreamInfoMultiStream(handle, 4, 60, 60, 60, newcomer.get());
            fired = fail.fired();
        }
        EXPECT_EQ(result, 1);
        // 4 after an injected failure, 5 once the sweep has passed the last allocation that the
        // add makes.
        ASSERT_EQ(file->StreamCount(), fired ? 4u : 5u);
        for (int i = 0; i < 4; ++i)
            ExpectEntryMatches(file->StreamAt(static_cast<uint64_t>(i)), i, 2 + i, i);
        if (!fired) {
            succeeded = true;
            ExpectEntryMatches(file->StreamAt(4), 60, 4, 60);
        }
        file->formatRow = nullptr;  // nothing to close
        // Closed in every round, so the sweep also lets a leak checker see what a failed add
        // leaves behind.
        CloseMediaFileMultiStream(handle);
    }
    EXPECT_TRUE(succeeded);
}

}  // namespace
