// The multi-stream callbacks against a stand-in single-stream row that records every call, so
// that routing, the arguments handed on and the closing of files can be seen exactly.
#include "multistream/multi_stream_callbacks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interface/catalogues.h"
#include "interface/media_info.h"
#include "interface/media_sample.h"
#include "kt_log_recording.h"
#include "multistream/multi_stream_file.h"

namespace {

// One recorded callback. The fakes fill only the fields they receive, and -99 marks a number that
// was not recorded, which keeps it apart from the 0 and -1 that the tests use as real values.
// Pointers are stored for address comparison and own nothing.
struct Call {
    std::string what;  // "audio", "video", "close", "audioExtra", "videoExtra"
    void* file = nullptr;
    const void* sample = nullptr;
    const int32_t* frameSizes = nullptr;
    int32_t streamIndex = -99;
    const uint8_t* first = nullptr;
    int32_t firstCount = -99;
    const uint8_t* second = nullptr;
    int32_t secondCount = -99;
};
// Shared by all fakes and tests. The Handle constructor clears it, so a test that builds a Handle
// starts with no calls from an earlier one.
std::vector<Call> gCalls;

// The two results differ from each other and from 0, so a return value alone tells which callback
// ran, or that none did.
constexpr int32_t kAudioResult = 111;
constexpr int32_t kVideoResult = 222;

extern "C" {
int32_t FakeWriteAudio(void* file, MediaSample* sample, int32_t* frameSizes, int32_t index) {
    Call c;
    c.what = "audio";
    c.file = file;
    c.sample = sample;
    c.frameSizes = frameSizes;
    c.streamIndex = index;
    gCalls.push_back(c);
    return kAudioResult;
}
int32_t FakeWriteVideo(void* file, MediaSample* sample, int32_t index) {
    Call c;
    c.what = "video";
    c.file = file;
    c.sample = sample;
    c.streamIndex = index;
    gCalls.push_back(c);
    return kVideoResult;
}
// The two extra arguments are kept in the slots for data pointers, so that the lifecycle test can
// check that both arrive as null.
void FakeClose(void* file, void* a, void* b) {
    Call c;
    c.what = "close";
    c.file = file;
    c.first = static_cast<const uint8_t*>(a);
    c.second = static_cast<const uint8_t*>(b);
    gCalls.push_back(c);
}
void FakeAudioExtra(void* file, const uint8_t* data, int32_t count, int32_t index) {
    Call c;
    c.what = "audioExtra";
    c.file = file;
    c.first = data;
    c.firstCount = count;
    c.streamIndex = index;
    gCalls.push_back(c);
}
void FakeVideoExtra(void* file, const uint8_t* first, int32_t firstCount, const uint8_t* second,
                    int32_t secondCount) {
    Call c;
    c.what = "videoExtra";
    c.file = file;
    c.first = first;
    c.firstCount = firstCount;
    c.second = second;
    c.secondCount = secondCount;
    gCalls.push_back(c);
}
}

// Each flag controls a pair: without audio, both the sample writer and the extra data setter are
// null, and the same holds for video. The close callback is present in every row.
FileFormatDesc FakeRow(bool withAudio = true, bool withVideo = true) {
    FileFormatDesc row{};
    row.fourcc = MakeFourcc("FAKE");
    row.writeAudio = withAudio ? FakeWriteAudio : nullptr;
    row.writeVideo = withVideo ? FakeWriteVideo : nullptr;
    row.close = FakeClose;
    row.setAudioExtraData = withAudio ? FakeAudioExtra : nullptr;
    row.setVideoExtraData = withVideo ? FakeVideoExtra : nullptr;
    return row;
}

// A recognisable address that is never dereferenced; the fakes only record it. It must not reach a
// real close function, which is why Handle drops the row before it destroys the object.
void* const kFileToken = reinterpret_cast<void*>(0xF11E);

// The routing cases use type 2 for video, type 3 for audio, and 4, 5 and 6 for kinds of
// subpicture. Several entries may share one outIndex.
struct EntrySpec {
    int32_t type;
    int32_t outIndex;
};

// A handle made by the callback itself, then pointed at `row` and a pretend file.
class Handle {
  public:
    // Builds the object through the public callbacks, then sets the row and file directly, so no
    // media file is opened. Only the row's address is kept: the row must be declared before the
    // Handle and outlive it. One MediaInfo serves all entries and is freed on return, which works
    // because each entry holds its own copy.
    Handle(const FileFormatDesc* row, const std::vector<EntrySpec>& entries) {
        handle_ = CreateMediaFileMultiStream();
        EXPECT_NE(handle_, nullptr);
        auto info = std::make_unique<MediaInfo>();
        for (size_t i = 0; i < entries.size(); ++i) {
            AddStreamInfoMultiStream(handle_, entries[i].type, static_cast<int32_t>(i), 0,
                                     entries[i].outIndex, info.get());
        }
        file()->formatRow = row;
        file()->fileHandle = kFileToken;
        // Comes last, so that the log of calls starts empty however many handles a test has built
        // before.
        gCalls.clear();
    }
    // Runs the real close callback to free the object. With the row still set, that would also
    // invoke FakeClose and add a call to the shared list.
    ~Handle() {
        if (handle_ != nullptr) {
            file()->formatRow = nullptr;  // the pretend file needs no closing
            CloseMediaFileMultiStream(handle_);
        }
    }
    void* get() const { return handle_; }
    MultiStreamFile* file() const { return static_cast<MultiStreamFile*>(handle_); }
    // Must follow a direct CloseMediaFileMultiStream on this handle. That call destroys the
    // object, and the destructor would otherwise close it a second time.
    void Release() { handle_ = nullptr; }

  private:
    void* handle_ = nullptr;
};

struct RouteCase {
    const char* name;
    std::vector<EntrySpec> entries;
    int32_t index;
    const char* expected;  // "audio", "video" or "" for none
};

TEST(MultiStreamRouting, SamplesGoToTheFirstVideoOrAudioEntryOfTheirIndex) {
    // Entries are searched in the order they were added, and one is taken when its index matches
    // and its type is audio or video. For {5, 1}, {3, 1} and index 1, the first entry matches by
    // index only, so the search goes on to the audio one. The index is a plain tag: -1 matches an
    // entry tagged -1.
    const RouteCase cases[] = {
        {"audio entry", {{3, 1}}, 1, "audio"},
        {"video entry", {{2, 0}}, 0, "video"},
        {"internal subpicture first, audio later", {{5, 1}, {3, 1}}, 1, "audio"},
        {"subpicture first, video later", {{4, 0}, {6, 0}, {2, 0}}, 0, "video"},
        {"audio before video with the same index", {{3, 4}, {2, 4}}, 4, "audio"},
        {"video before audio with the same index", {{2, 4}, {3, 4}}, 4, "video"},
        {"only an internal subpicture", {{5, 1}}, 1, ""},
        {"only external and plain subpictures", {{6, 2}, {4, 2}}, 2, ""},
        {"unknown type 7", {{7, 0}}, 0, ""},
        {"index matches no entry", {{3, 1}, {2, 0}}, 2, ""},
        {"negative index", {{3, -1}}, -1, "audio"},
        {"no entries", {}, 0, ""},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FileFormatDesc row = FakeRow();
        Handle handle(&row, c.entries);
        MediaSample sample{};
        // Given to every call, but only the audio callback has a parameter for it, so it is
        // checked in the audio branch alone.
        int32_t frameSizes[2] = {1, 10};
        const int32_t result = WriteSampleMultiStream(handle.get(), c.index, &sample, frameSizes);
        if (std::string(c.expected).empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(gCalls.empty());
            continue;
        }
        // Exactly one call is expected even where two entries share the index, since the search
        // stops at the first usable one.
        ASSERT_EQ(gCalls.size(), 1u);
        const Call& call = gCalls[0];
        EXPECT_EQ(call.what, c.expected);
        EXPECT_EQ(call.file, kFileToken);
        EXPECT_EQ(call.sample, &sample);
        EXPECT_EQ(call.streamIndex, c.index);
        if (call.what == "audio") {
            EXPECT_EQ(result, kAudioResult);
            EXPECT_EQ(call.frameSizes, frameSizes);
        } else {
            EXPECT_EQ(result, kVideoResult);
        }
    }
}

TEST(MultiStreamRouting, AnEntryWhoseCallbackIsMissingIsPassedOver) {
    const FileFormatDesc noAudio = FakeRow(false, true);
    // Both entries carry index 1 and audio comes first. Its writer is null, so the search
    // continues to the video entry instead of giving up with 0.
    Handle handle(&noAudio, {{3, 1}, {2, 1}});
    MediaSample sample{};
    EXPECT_EQ(WriteSampleMultiStream(handle.get(), 1, &sample, nullptr), kVideoResult);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "video");

    const FileFormatDesc neither = FakeRow(false, false);
    // Constructing this second handle also clears the video call recorded above, which the empty
    // check below depends on.
    Handle bare(&neither, {{3, 1}, {2, 1}});
    EXPECT_EQ(WriteSampleMultiStream(bare.get(), 1, &sample, nullptr), 0);
    EXPECT_TRUE(gCalls.empty());
}

TEST(MultiStreamRouting, NullHandleSampleOrRowWritesNothing) {
    const FileFormatDesc row = FakeRow();
    // Index 0 leads to audio and index 1 to video, so the null sample is tried on both paths.
    Handle handle(&row, {{3, 0}, {2, 1}});
    MediaSample sample{};
    EXPECT_EQ(WriteSampleMultiStream(nullptr, 0, &sample, nullptr), 0);
    EXPECT_EQ(WriteSampleMultiStream(handle.get(), 0, nullptr, nullptr), 0);
    EXPECT_EQ(WriteSampleMultiStream(handle.get(), 1, nullptr, nullptr), 0);
    // The entries and the file stay in place, so this shows that the missing row alone is enough
    // to return 0.
    handle.file()->formatRow = nullptr;
    EXPECT_EQ(WriteSampleMultiStream(handle.get(), 0, &sample, nullptr), 0);
    EXPECT_TRUE(gCalls.empty());
}

void AppendLe32(std::vector<uint8_t>& out, int32_t v) {
    // Shifting the unsigned value keeps the byte split well defined for negative lengths: -3
    // becomes FD FF FF FF.
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

TEST(MultiStreamExtraData, AudioBlobReachesTheAudioCallback) {
    const FileFormatDesc row = FakeRow();
    // Only the third entry should be used: the first has the index but not the type, the second
    // has another index, and the fourth is a duplicate that comes too late.
    Handle handle(&row, {{5, 2}, {2, 1}, {3, 2}, {3, 2}});
    std::vector<uint8_t> blob;
    AppendLe32(blob, 2);
    blob.push_back(0x12);
    blob.push_back(0x10);
    WriteExtraDataMultiStream(handle.get(), 2, blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_EQ(gCalls.size(), 1u) << "only the first matching entry";
    const Call& call = gCalls[0];
    EXPECT_EQ(call.what, "audioExtra");
    EXPECT_EQ(call.file, kFileToken);
    // The callback receives a pointer into the caller's blob, just past the four length bytes, not
    // a copy of the data.
    EXPECT_EQ(call.first, blob.data() + 4);
    EXPECT_EQ(call.firstCount, 2);
    EXPECT_EQ(call.streamIndex, 2);
}

TEST(MultiStreamExtraData, VideoBlobPartsReachTheVideoCallbackSwapped) {
    const FileFormatDesc row = FakeRow();
    Handle handle(&row, {{3, 0}, {2, 1}});
    std::vector<uint8_t> blob;
    AppendLe32(blob, 3);  // first part: 3 bytes
    blob.insert(blob.end(), {0xA1, 0xA2, 0xA3});
    AppendLe32(blob, 2);  // second part: 2 bytes
    blob.insert(blob.end(), {0xB1, 0xB2});
    // The blob is 13 bytes: length 3 at offset 0, its data at 4 to 6, length 2 at offset 7, and
    // its data at 11 and 12.
    WriteExtraDataMultiStream(handle.get(), 1, blob.data(), static_cast<int32_t>(blob.size()));
    ASSERT_EQ(gCalls.size(), 1u);
    const Call& call = gCalls[0];
    EXPECT_EQ(call.what, "videoExtra");
    EXPECT_EQ(call.file, kFileToken);
    // The blob's second part is the callback's first blob.
    EXPECT_EQ(call.first, blob.data() + 11);
    EXPECT_EQ(call.firstCount, 2);
    EXPECT_EQ(call.second, blob.data() + 4);
    EXPECT_EQ(call.secondCount, 3);
}

struct EmptyingCase {
    const char* name;
    std::vector<uint8_t> blob;
    bool nullPointer;
};

// A blob that cannot be parsed does not suppress the callback. It is still called once, with null
// pointers and zero counts, so both the audio and the video slots end up empty.
TEST(MultiStreamExtraData, ShortNullOrLyingBlobsEmptyTheSlots) {
    std::vector<uint8_t> negative, pastEnd, huge;
    AppendLe32(negative, -3);
    negative.insert(negative.end(), {1, 2, 3});
    // Claims 4 bytes where only 3 follow, the smallest possible overrun.
    AppendLe32(pastEnd, 4);
    pastEnd.insert(pastEnd.end(), {1, 2, 3});
    AppendLe32(huge, INT32_MAX);
    huge.insert(huge.end(), {1, 2, 3});
    const EmptyingCase cases[] = {
        {"null blob", {}, true},          {"4 bytes", {9, 0, 0, 0}, false},
        {"1 byte", {9}, false},           {"negative length", negative, false},
        {"past the end", pastEnd, false}, {"INT32_MAX length", huge, false},
    };
    for (const EmptyingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FileFormatDesc row = FakeRow();
        Handle handle(&row, {{3, 0}, {2, 1}});
        // Exactly sized blocks, so a stray read is an ASan error.
        std::unique_ptr<uint8_t[]> block;
        if (!c.nullPointer) {
            block.reset(new uint8_t[c.blob.size()]);
            std::memcpy(block.get(), c.blob.data(), c.blob.size());
        }
        // The null case declares 64 bytes on purpose: a size that looks usable must not lead to a
        // read through the null pointer.
        const int32_t size = c.nullPointer ? 64 : static_cast<int32_t>(c.blob.size());
        WriteExtraDataMultiStream(handle.get(), 0, block.get(), size);
        WriteExtraDataMultiStream(handle.get(), 1, block.get(), size);
        ASSERT_EQ(gCalls.size(), 2u);
        EXPECT_EQ(gCalls[0].what, "audioExtra");
        EXPECT_EQ(gCalls[0].first, nullptr);
        EXPECT_EQ(gCalls[0].firstCount, 0);
        EXPECT_EQ(gCalls[1].what, "videoExtra");
        EXPECT_EQ(gCalls[1].first, nullptr);
        EXPECT_EQ(gCalls[1].firstCount, 0);
        EXPECT_EQ(gCalls[1].second, nullptr);
        EXPECT_EQ(gCalls[1].secondCount, 0);
    }
}

TEST(MultiStreamExtraData, NothingIsCalledWithoutAMatchingEntryOrRow) {
    const FileFormatDesc row = FakeRow();
    // A one-byte part holding 7 behind its length. Read as audio it is complete; read as video it
    // has a first part and no second.
    const uint8_t blob[] = {1, 0, 0, 0, 7};
    {
        // Index 0 is carried by four entries, none of them audio or video. The audio entry at
        // index 1 would match the second call, so there only the missing row prevents it.
        Handle handle(&row, {{5, 0}, {4, 0}, {6, 0}, {7, 0}, {3, 1}});
        WriteExtraDataMultiStream(handle.get(), 0, blob, sizeof blob);
        EXPECT_TRUE(gCalls.empty());
        handle.file()->formatRow = nullptr;
        WriteExtraDataMultiStream(handle.get(), 1, blob, sizeof blob);
        EXPECT_TRUE(gCalls.empty());
    }
    {
        // Missing audio callback: the audio entry is passed over for a later video one.
        const FileFormatDesc noAudio = FakeRow(false, true);
        Handle handle(&noAudio, {{3, 0}, {2, 0}});
        WriteExtraDataMultiStream(handle.get(), 0, blob, sizeof blob);
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0].what, "videoExtra");
        // The blob's first part is handed over as the callback's second argument pair, hence blob
        // + 4 with a count of 1 here.
        EXPECT_EQ(gCalls[0].second, blob + 4);
        EXPECT_EQ(gCalls[0].secondCount, 1);
    }
    // Drops whatever the handles above logged. The null handle call then has to produce exactly
    // one line, written even though nothing can be routed.
    KTRec_Reset();
    WriteExtraDataMultiStream(nullptr, 5, blob, sizeof blob);
    ASSERT_EQ(KTRec_EventCount(), 1);
    EXPECT_STREQ(KTRec_EventText(0), "qv_Vandryff: WriteExtraDataMultiStream,streamidx =[5] \n");
}

TEST(MultiStreamLifecycle, CloseClosesTheFileThroughTheRowThenDestroys) {
    const FileFormatDesc row = FakeRow();
    Handle handle(&row, {{3, 0}});
    // Reset after the handle is built, so that only the line from closing is counted.
    KTRec_Reset();
    CloseMediaFileMultiStream(handle.get());
    handle.Release();  // destroyed; ASan's leak check would catch it otherwise
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "close");
    EXPECT_EQ(gCalls[0].file, kFileToken);
    EXPECT_EQ(gCalls[0].first, nullptr);
    EXPECT_EQ(gCalls[0].second, nullptr);
    ASSERT_EQ(KTRec_EventCount(), 1);
    EXPECT_STREQ(KTRec_EventText(0), "qv_Vandryff: CloseMediaFileMultiStream \n");
}

TEST(MultiStreamLifecycle, SecondInitClosesTheFirstFileBeforeAnythingElse) {
    const FileFormatDesc row = FakeRow();
    Handle handle(&row, {{3, 0}});
    KTRec_Reset();
    // 'XXXX' has no row, so nothing new is created; the earlier file must be closed anyway.
    EXPECT_EQ(InitMediaFileMultiStream(handle.get(), MakeFourcc("XXXX"), u"/tmp/none.mov", 0), 0);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "close");
    EXPECT_EQ(gCalls[0].file, kFileToken);
    EXPECT_EQ(handle.file()->fileHandle, nullptr);
    EXPECT_EQ(handle.file()->formatRow, nullptr);
    // A later close has no row, so it only logs.
    gCalls.clear();
    CloseMediaFileMultiStream(handle.get());
    handle.Release();
    EXPECT_TRUE(gCalls.empty());
}

TEST(MultiStreamLifecycle, InitWithNullHandleFailsAndTouchesNothing) {
    KTRec_Reset();
    // The failure line still spells out the code and the file name, so both are formatted without
    // any object behind the handle.
    EXPECT_EQ(InitMediaFileMultiStream(nullptr, MakeFourcc("AMOV"), u"/tmp/x.mov", 0), 0);
    ASSERT_EQ(KTRec_EventCount(), 1) << "no table lookup, only the outcome line";
    EXPECT_STREQ(KTRec_EventText(0),
                 "qv_Vandryff: InitMediaFileMultiStream Failed,file fourcc =[AMOV] "
                 ",filename =[/tmp/x.mov]");
}

TEST(MultiStreamLifecycle, AddWithNullRecordStoresAndLogsNothing) {
    const FileFormatDesc row = FakeRow();
    Handle handle(&row, {});
    KTRec_Reset();
    // Returns 1 although no entry was stored, so the return value does not tell a caller whether
    // the stream was added. The count has to be checked instead.
    EXPECT_EQ(AddStreamInfoMultiStream(handle.get(), 3, 0, 0, 0, nullptr), 1);
    EXPECT_EQ(handle.file()->StreamCount(), 0u);
    EXPECT_EQ(KTRec_EventCount(), 0);
}

}  // namespace
