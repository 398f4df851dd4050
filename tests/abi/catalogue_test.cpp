// The three exports and their tables, read through the loaded qv_Vandry.so byte for byte, plus
// the shape of the shared object itself: what it exports, that loading it runs none of its own
// code, and that it binds to the host's KT_Log.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/host_abi.h"
#include "support/media_probe.h"

namespace {

using vtest::Fourcc;
using vtest::FourccName;
using vtest::MultiStreamRow;
using vtest::PluginLibrary;
using vtest::SingleStreamRow;

// ---- Expected tables ----

struct ExpectedRow {
    // Doubles as the parameterised test's name suffix, so it must keep to letters, digits and
    // underscores and be unique within its table.
    const char* label;
    uint32_t fourcc;
    const char* extension;
    const char* shortName;
    // This and the other two strings must be plain ASCII and fit their array in the row, as
    // PutText widens them one byte at a time without knowing the array's width.
    const char* description;
    // Order counts, since ExpectCodecList compares slot by slot. The terminating slot is not
    // listed here; the check adds it.
    std::vector<uint32_t> audioCodecs;
    std::vector<uint32_t> videoCodecs;
};

// Has to stay above the row tables. They copy this vector during dynamic initialisation, which
// runs in order of definition within the file, so a table placed earlier would copy a vector not
// yet constructed.
const std::vector<uint32_t> kProres = {Fourcc("apco"), Fourcc("apcs"), Fourcc("apcn"),
                                       Fourcc("apch"), Fourcc("ap4h"), Fourcc("ap4x")};
const std::vector<uint32_t> kH264 = {Fourcc("C264"), Fourcc("VT64"), Fourcc("VS64"), Fourcc("VTHW"),
                                     Fourcc("VTYV")};

// The position of an entry is the row's index in the plug-in's table; the tests multiply it by the
// row size to find the row.
const ExpectedRow kSingleRows[] = {
    {"AMOV",
     Fourcc("AMOV"),
     ".mov",
     "MOV",
     "Apple Movie",
     {Fourcc("PCMB"), Fourcc("AAC "), Fourcc("WAAC")},
     kProres},
    {"CMP4",
     Fourcc("CMP4"),
     ".mp4",
     "MP4",
     "MPEG-4 Movie",
     {Fourcc("AAC "), Fourcc("WAAC")},
     kH264},
};

// The multi-stream MP4 row also offers PCM, last.
const ExpectedRow kMultiRows[] = {
    {"AMOV",
     Fourcc("AMOV"),
     ".mov",
     "MOV",
     "Apple Movie",
     {Fourcc("PCMB"), Fourcc("AAC "), Fourcc("WAAC")},
     kProres},
    {"CMP4",
     Fourcc("CMP4"),
     ".mp4",
     "MP4",
     "MPEG-4 Movie",
     {Fourcc("AAC "), Fourcc("WAAC"), Fourcc("PCMB")},
     kH264},
};

// Must match the length of both expected tables. It also fixes where the terminator is looked for:
// the row at this index has to be all zeros.
constexpr size_t kRowCount = 2;
// Counted in bytes from the start of the encoder table. The whole span is read and must be zero.
constexpr size_t kEncoderListSize = 496;

// ---- Row layouts, for naming a differing byte ----

struct Field {
    size_t offset;
    // Each field starts where the one before it ends, so an offset inside the row belongs to
    // exactly one field.
    size_t width;
    const char* name;
    size_t unit;  // 2 for UTF-16 arrays, else 0
};

// Used only to name bytes in failure text; the expected bytes come from the constants of
// SingleStreamRow. The two must agree or a message names the wrong field. The last field ends at
// 476 + 4 = 480.
const Field kSingleFields[] = {
    {0, 4, "fourcc", 0},
    {4, 20, "extension", 2},
    {24, 128, "shortName", 2},
    {152, 256, "description", 2},
    {408, 8, "audioCodecs", 0},
    {416, 8, "videoCodecs", 0},
    {424, 8, "create", 0},
    {432, 8, "writeAudio", 0},
    {440, 8, "writeVideo", 0},
    {448, 8, "close", 0},
    {456, 8, "setAudioExtraData", 0},
    {464, 8, "setVideoExtraData", 0},
    {472, 4, "rowFlag", 0},
    {476, 4, "padding", 0},
};

// Differs from the single-stream layout from offset 424 on: extraCodecs takes the slot where that
// one has create, which pushes the callbacks eight bytes along, and the row ends at 484 + 4 = 488.
const Field kMultiFields[] = {
    {0, 4, "fourcc", 0},           {4, 20, "extension", 2},    {24, 128, "shortName", 2},
    {152, 256, "description", 2},  {408, 8, "audioCodecs", 0}, {416, 8, "videoCodecs", 0},
    {424, 8, "extraCodecs", 0},    {432, 8, "create", 0},      {440, 8, "addStreamInfo", 0},
    {448, 8, "init", 0},           {456, 8, "write", 0},       {464, 8, "close", 0},
    {472, 8, "writeExtraData", 0}, {480, 4, "rowFlag", 0},     {484, 4, "padding", 0},
};

// Names the field that holds a byte offset. The number after the plus sign counts bytes from the
// field's start, the unit number counts UTF-16 units: offset 27 in a single-stream row lies 3
// bytes into shortName, unit 3 / 2 = 1, and gives "shortName unit 1 +3".
template <size_t N>
std::string FieldAt(const Field (&fields)[N], size_t offset) {
    for (const Field& f : fields) {
        if (offset >= f.offset && offset < f.offset + f.width) {
            std::string name = f.name;
            if (f.unit != 0) name += " unit " + std::to_string((offset - f.offset) / f.unit);
            return name + " +" + std::to_string(offset - f.offset);
        }
    }
    return "?";
}

// Lists every byte where `got` differs from `want`, naming its field; empty when equal.
template <size_t N>
std::string ByteDiff(const uint8_t* got, const std::vector<uint8_t>& want,
                     const Field (&fields)[N]) {
    // The length comes from `want` alone, so `got` must have at least that many readable bytes.
    std::ostringstream out;
    int shown = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] == want[i]) continue;
        // The counter goes up for each difference, but only the first 24 are printed. With 30
        // differing bytes the text has 24 lines and then "6 more".
        if (shown++ < 24) {
            char line[160];
            std::snprintf(line, sizeof line, "  byte %zu (%s): got 0x%02X, want 0x%02X\n", i,
                          FieldAt(fields, i).c_str(), got[i], want[i]);
            out << line;
        }
    }
    if (shown > 24) out << "  ... " << (shown - 24) << " more differing bytes\n";
    return out.str();
}

// Copies the value in the machine's own byte order, as the plug-in's table holds it. The four
// bytes from `at` must lie inside the vector.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}

// Uses the same offset on both sides, so the copied range compares equal by construction and
// ByteDiff can never report it. Keep the range to slots that another test checks.
void PutCopy(std::vector<uint8_t>& b, size_t at, const uint8_t* row, size_t width) {
    std::memcpy(&b[at], row + at, width);
}

// Writes two bytes per character and no terminator; the terminator and the unused tail come from
// the zero-filled vector. "MOV" at offset 24 fills bytes 24 to 29 with 4D 00 4F 00 56 00.
void PutText(std::vector<uint8_t>& b, size_t at, const char* ascii) {
    for (size_t i = 0; ascii[i] != 0; ++i) {
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended into the
        // high half of the unit.
        const char16_t unit = static_cast<unsigned char>(ascii[i]);
        std::memcpy(&b[at + 2 * i], &unit, 2);
    }
}

// The whole row as it must read. Pointer slots cannot be predicted, so they take the row's own
// values (their content is checked separately); every other byte is fixed.
std::vector<uint8_t> ExpectedSingleBytes(const ExpectedRow& e, const uint8_t* row) {
    // Starting from zeros is what makes the comparison strict: leftover bytes behind a string's
    // end, or anything in the padding, show up as differences.
    std::vector<uint8_t> b(SingleStreamRow::kSize, 0);
    Put32(b, SingleStreamRow::kFourcc, e.fourcc);
    PutText(b, SingleStreamRow::kExtension, e.extension);
    PutText(b, SingleStreamRow::kShortName, e.shortName);
    PutText(b, SingleStreamRow::kDescription, e.description);
    // 408 is the offset of audioCodecs, so the width is 472 - 408 = 64 bytes: eight pointers, the
    // two codec lists and the six callbacks, which lie side by side.
    PutCopy(b, SingleStreamRow::kAudioCodecs, row, SingleStreamRow::kRowFlag - 408);
    Put32(b, SingleStreamRow::kRowFlag, 1);
    return b;
}

std::vector<uint8_t> ExpectedMultiBytes(const ExpectedRow& e, const uint8_t* row) {
    std::vector<uint8_t> b(MultiStreamRow::kSize, 0);
    Put32(b, MultiStreamRow::kFourcc, e.fourcc);
    PutText(b, MultiStreamRow::kExtension, e.extension);
    PutText(b, MultiStreamRow::kShortName, e.shortName);
    PutText(b, MultiStreamRow::kDescription, e.description);
    // Two pointers of 8 bytes, the audio and video lists. Stopping here leaves bytes 424 to 431 at
    // zero, so a row with a non-null extraCodecs fails; the next copy resumes at the first
    // callback.
    PutCopy(b, MultiStreamRow::kAudioCodecs, row, 16);
    // extraCodecs stays zero.
    PutCopy(b, MultiStreamRow::kCreate, row, MultiStreamRow::kRowFlag - MultiStreamRow::kCreate);
    Put32(b, MultiStreamRow::kRowFlag, 1);
    return b;
}

// Reads one 8-byte slot, with `index` counted in slots and not in bytes. memcpy avoids any
// assumption about the list's type or alignment. On this little-endian layout the codec is the low
// 32 bits.
uint64_t Slot(const void* list, size_t index) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(list) + 8 * index, 8);
    return v;
}

// Checks a codec list slot by slot without reading past its terminating slot.
void ExpectCodecList(const char* what, const void* list, const std::vector<uint32_t>& want) {
    SCOPED_TRACE(what);
    // A failed ASSERT leaves only this helper, so the calling test still goes on to its remaining
    // checks.
    ASSERT_NE(list, nullptr);
    for (size_t i = 0; i < want.size(); ++i) {
        // All 64 bits are compared, not just the codec, so stray data in the upper half of a slot
        // fails even when the fourcc is right.
        const uint64_t slot = Slot(list, i);
        EXPECT_EQ(slot, static_cast<uint64_t>(want[i]))
            << "slot " << i << ": low half " << FourccName(static_cast<uint32_t>(slot))
            << ", high half 0x" << std::hex << (slot >> 32) << "; want " << FourccName(want[i])
            << " with a zero high half";
        // None of the expected codecs is zero, so a zero here means the list is too short. If
        // three codecs are wanted and the list holds two, slot 2 is zero and the function returns
        // before it touches slot 3.
        if (slot == 0) {
            ADD_FAILURE() << "the list ends after " << i << " of " << want.size() << " codecs";
            return;  // the slot after the terminator is not ours to read
        }
    }
    // Reached only when the slots before it were all non-zero, so this slot still belongs to the
    // list. A list with an extra codec fails here.
    EXPECT_EQ(Slot(list, want.size()), 0u)
        << "slot " << want.size() << " must end the list with eight zero bytes";
}

// The one added stands for the terminating slot, so that the storage ranges built from this count
// include it: three codecs make 4 slots, or 32 bytes.
size_t ListSlots(const void* list) {
    return vtest::ReadCodecSlots(list).size() + 1;
}

// The loaded object that holds an address, or "" when none does.
std::string ObjectOf(const void* address) {
    Dl_info info{};
    // The order of the tests matters: dladdr returns 0 when no loaded object covers the address,
    // and its file name may be read only after it succeeded. The name must be non-null before it
    // becomes a string.
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

// ---- Fixture: the plug-in loaded afresh for every test, the recorder cleared ----

class Catalogue : public ::testing::Test {
  protected:
    // The library is a member, so it is already loaded when this runs. Clearing the recorder
    // afterwards means that event 0 in a test is the first one the test itself caused. A failed
    // ASSERT here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(lib_.ok()) << lib_.error();
        KTRec_Reset();
    }
    PluginLibrary lib_;
};

TEST(CatalogueLoad, LoadsWithAllThreeExportsAndLogsNothing) {
    // Cleared before the library is opened, the reverse of the fixture's order, because a line
    // logged during the load is exactly what this test looks for.
    KTRec_Reset();
    PluginLibrary lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    EXPECT_NE(lib.getFileFormats(), nullptr);
    EXPECT_NE(lib.getFileMultiStreamFormats(), nullptr);
    EXPECT_NE(lib.getEncoders(), nullptr);
    // Counted after the three getters too, so fetching the exports must not run them: each call of
    // an export logs a line.
    EXPECT_EQ(KTRec_EventCount(), 0) << "loading the library must run none of its code";
}

TEST(CatalogueLoad, MissingLibraryReportsError) {
    PluginLibrary lib(vtest::TempPath("no_such_plugin.so"));
    EXPECT_FALSE(lib.ok());
    // The text has to name dlopen, which tells a library that did not load from one that loaded
    // but lacks an export.
    EXPECT_NE(lib.error().find("dlopen"), std::string::npos) << lib.error();
}

// ---- Rows, byte for byte ----

class SingleStreamRows : public Catalogue, public ::testing::WithParamInterface<size_t> {};

TEST_P(SingleStreamRows, EveryByteOfTheRow) {
    const size_t index = GetParam();
    const ExpectedRow& e = kSingleRows[index];
    const uint8_t* row = lib_.FileFormats() + index * SingleStreamRow::kSize;
    // The row is passed in as well as the expectation, because its own pointer slots are copied
    // into the expected bytes. What those pointers lead to is left to CodecListsAndCallbacks.
    const std::string diff = ByteDiff(row, ExpectedSingleBytes(e, row), kSingleFields);
    EXPECT_TRUE(diff.empty()) << "row " << index << " (" << e.label << ") differs:\n" << diff;
}

// Covers what the byte comparison cannot see. Pointer slots match there by construction, so a null
// callback or a list with the wrong codecs is caught only here. The text fields are read again,
// this time through the decoder that other tests rely on.
TEST_P(SingleStreamRows, CodecListsAndCallbacks) {
    const size_t index = GetParam();
    const ExpectedRow& e = kSingleRows[index];
    const SingleStreamRow r =
        SingleStreamRow::Read(lib_.FileFormats() + index * SingleStreamRow::kSize);
    EXPECT_EQ(r.fourcc, e.fourcc) << FourccName(r.fourcc);
    EXPECT_EQ(r.extension, vtest::U16(e.extension));
    EXPECT_EQ(r.shortName, vtest::U16(e.shortName));
    EXPECT_EQ(r.description, vtest::U16(e.description));
    ExpectCodecList("audioCodecs", r.audioCodecsPtr, e.audioCodecs);
    ExpectCodecList("videoCodecs", r.videoCodecsPtr, e.videoCodecs);
    EXPECT_NE(r.create, nullptr);
    EXPECT_NE(r.writeAudio, nullptr);
    EXPECT_NE(r.writeVideo, nullptr);
    EXPECT_NE(r.close, nullptr);
    EXPECT_NE(r.setAudioExtraData, nullptr);
    EXPECT_NE(r.setVideoExtraData, nullptr);
    EXPECT_EQ(r.rowFlag, 1);
    EXPECT_EQ(r.padding, 0u);
}

// The range excludes its end, so the indices are 0 and 1. The label replaces the index in the test
// name, as in Rows/SingleStreamRows.EveryByteOfTheRow/AMOV.
INSTANTIATE_TEST_SUITE_P(Rows, SingleStreamRows, ::testing::Range<size_t>(0, kRowCount),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kSingleRows[info.param].label);
                         });

class MultiStreamRows : public Catalogue, public ::testing::WithParamInterface<size_t> {};

TEST_P(MultiStreamRows, EveryByteOfTheRow) {
    const size_t index = GetParam();
    const ExpectedRow& e = kMultiRows[index];
    // The stride is the multi-stream row size, which is 8 bytes more than the single-stream one by
    // the field tables. Using the wrong one would still hit row 0 and go astray at row 1.
    const uint8_t* row = lib_.MultiStreamFormats() + index * MultiStreamRow::kSize;
    const std::string diff = ByteDiff(row, ExpectedMultiBytes(e, row), kMultiFields);
    EXPECT_TRUE(diff.empty()) << "row " << index << " (" << e.label << ") differs:\n" << diff;
}

TEST_P(MultiStreamRows, CodecListsAndCallbacks) {
    const size_t index = GetParam();
    const ExpectedRow& e = kMultiRows[index];
    const MultiStreamRow r =
        MultiStreamRow::Read(lib_.MultiStreamFormats() + index * MultiStreamRow::kSize);
    EXPECT_EQ(r.fourcc, e.fourcc) << FourccName(r.fourcc);
    EXPECT_EQ(r.extension, vtest::U16(e.extension));
    EXPECT_EQ(r.shortName, vtest::U16(e.shortName));
    EXPECT_EQ(r.description, vtest::U16(e.description));
    ExpectCodecList("audioCodecs", r.audioCodecsPtr, e.audioCodecs);
    ExpectCodecList("videoCodecs", r.videoCodecsPtr, e.videoCodecs);
    // The only pointer slot of the row that must be null; all the others are required to be set.
    EXPECT_EQ(r.extraCodecsPtr, nullptr);
    EXPECT_NE(r.create, nullptr);
    EXPECT_NE(r.addStreamInfo, nullptr);
    EXPECT_NE(r.init, nullptr);
    EXPECT_NE(r.write, nullptr);
    EXPECT_NE(r.close, nullptr);
    EXPECT_NE(r.writeExtraData, nullptr);
    EXPECT_EQ(r.rowFlag, 1);
    EXPECT_EQ(r.padding, 0u);
}

// The prefix may repeat the one used above, since gtest joins it with the fixture's name to form
// the suite name.
INSTANTIATE_TEST_SUITE_P(Rows, MultiStreamRows, ::testing::Range<size_t>(0, kRowCount),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kMultiRows[info.param].label);
                         });

// ---- Terminating rows and the encoder list ----

struct ZeroBlock {
    const char* label;
    // A pointer to a member function, called on the fixture's library in the test, so the table is
    // fetched from a freshly loaded plug-in and not while these parameters are being built.
    const uint8_t* (PluginLibrary::*table)() const;
    size_t offset;  // where the zero block starts in the table
    size_t size;
};

// A terminator is the row just after the last real one. With the 480 bytes that kSingleFields
// spans, the single-stream block covers bytes 960 to 1439 of its table. The encoder table has no
// rows before its zeros, so its block starts at 0.
const ZeroBlock kZeroBlocks[] = {
    {"FileFormatsTerminator", &PluginLibrary::FileFormats, kRowCount* SingleStreamRow::kSize,
     SingleStreamRow::kSize},
    {"MultiStreamFormatsTerminator", &PluginLibrary::MultiStreamFormats,
     kRowCount* MultiStreamRow::kSize, MultiStreamRow::kSize},
    {"EncoderList", &PluginLibrary::Encoders, 0, kEncoderListSize},
};

// gtest finds this by argument-dependent lookup. Without it a failing parameter would be printed
// as raw bytes, pointers included, which say nothing to a reader.
void PrintTo(const ZeroBlock& z, std::ostream* os) {
    *os << z.label;
}

class ZeroBlocks : public Catalogue, public ::testing::WithParamInterface<ZeroBlock> {};

TEST_P(ZeroBlocks, AllBytesZero) {
    const ZeroBlock& z = GetParam();
    const uint8_t* table = (lib_.*z.table)();
    // Must come before the offset is added: a null table plus an offset would no longer look null.
    ASSERT_NE(table, nullptr);
    const uint8_t* block = table + z.offset;
    std::ostringstream diff;
    int nonZero = 0;
    for (size_t i = 0; i < z.size; ++i) {
        // The counter is raised only when the byte is non-zero, because && skips its right side
        // otherwise. It goes on counting past 16, where the printing stops, so the check below
        // sees the true total.
        if (block[i] != 0 && nonZero++ < 16) {
            char line[64];
            std::snprintf(line, sizeof line, "  byte %zu: 0x%02X\n", i, block[i]);
            diff << line;
        }
    }
    EXPECT_EQ(nonZero, 0) << z.label << " (" << z.size << " bytes at table offset " << z.offset
                          << ") has non-zero bytes:\n"
                          << diff.str();
}

INSTANTIATE_TEST_SUITE_P(Tables, ZeroBlocks, ::testing::ValuesIn(kZeroBlocks),
                         [](const ::testing::TestParamInfo<ZeroBlock>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(Catalogue, RowWalkFindsExactlyTheTwoContainersInOrder) {
    const std::vector<const uint8_t*> single = lib_.SingleStreamRows();
    // Fatal, because the loop below indexes both vectors up to kRowCount.
    ASSERT_EQ(single.size(), kRowCount);
    const std::vector<const uint8_t*> multi = lib_.MultiStreamRows();
    ASSERT_EQ(multi.size(), kRowCount);
    for (size_t i = 0; i < kRowCount; ++i) {
        SCOPED_TRACE(kSingleRows[i].label);
        EXPECT_EQ(SingleStreamRow::Read(single[i]).fourcc, kSingleRows[i].fourcc);
        EXPECT_EQ(MultiStreamRow::Read(multi[i]).fourcc, kMultiRows[i].fourcc);
        // Compares addresses and not contents, so the lookup has to return the row inside the
        // plug-in's table and agree with the walk about which row that is.
        EXPECT_EQ(lib_.FindSingleStreamRow(kSingleRows[i].fourcc), single[i]);
        EXPECT_EQ(lib_.FindMultiStreamRow(kMultiRows[i].fourcc), multi[i]);
    }
    // Zero is the fourcc of the terminating row, so a lookup that tested for a match before
    // testing for the end would return that row. "amov" differs from a real entry only in case.
    const uint32_t absent[] = {0u, Fourcc("XXXX"), Fourcc("amov"), Fourcc("MP4 ")};
    for (uint32_t fourcc : absent) {
        SCOPED_TRACE(FourccName(fourcc));
        EXPECT_EQ(lib_.FindSingleStreamRow(fourcc), nullptr);
        EXPECT_EQ(lib_.FindMultiStreamRow(fourcc), nullptr);
    }
}

// ---- Pointers inside the rows ----

TEST_F(Catalogue, EveryRowHasCodecListsOfItsOwn) {
    struct List {
        std::string name;
        const uint8_t* begin;
        size_t bytes;
    };
    // Ends up with eight lists: two rows in each of two tables, with an audio and a video list
    // apiece.
    std::vector<List> lists;
    for (size_t i = 0; i < kRowCount; ++i) {
        const SingleStreamRow s =
            SingleStreamRow::Read(lib_.FileFormats() + i * SingleStreamRow::kSize);
        const MultiStreamRow m =
            MultiStreamRow::Read(lib_.MultiStreamFormats() + i * MultiStreamRow::kSize);
        const std::string si = std::string("single ") + kSingleRows[i].label;
        const std::string mi = std::string("multi ") + kMultiRows[i].label;
        lists.push_back({si + " audio", static_cast<const uint8_t*>(s.audioCodecsPtr),
                         8 * ListSlots(s.audioCodecsPtr)});
        lists.push_back({si + " video", static_cast<const uint8_t*>(s.videoCodecsPtr),
                         8 * ListSlots(s.videoCodecsPtr)});
        lists.push_back({mi + " audio", static_cast<const uint8_t*>(m.audioCodecsPtr),
                         8 * ListSlots(m.audioCodecsPtr)});
        lists.push_back({mi + " video", static_cast<const uint8_t*>(m.videoCodecsPtr),
                         8 * ListSlots(m.videoCodecsPtr)});
    }
    for (const List& l : lists) ASSERT_NE(l.begin, nullptr) << l.name;
    // Not just different start addresses: no list may be a tail of another either.
    for (size_t a = 0; a < lists.size(); ++a) {
        // Starting at a + 1 visits each pair once and never compares a list with itself; eight
        // lists make 28 pairs.
        for (size_t b = a + 1; b < lists.size(); ++b) {
            // Both ranges exclude their end. A list at bytes 0 to 31 and its own tail at 8 to 31
            // overlap, as 0 < 32 and 8 < 32. A list that starts at 32 only touches the first, as
            // 32 < 32 is false, and passes.
            const bool overlap = lists[a].begin < lists[b].begin + lists[b].bytes &&
                                 lists[b].begin < lists[a].begin + lists[a].bytes;
            EXPECT_FALSE(overlap) << lists[a].name << " and " << lists[b].name << " share storage";
        }
    }
    // Each list must lie in the plug-in's own image, not on the heap or in another library.
    for (const List& l : lists) EXPECT_EQ(ObjectOf(l.begin), lib_.path()) << l.name;
}

// Because the rows agree, a test may take the callbacks from the first row alone, as
// TheTwelveCallbacksAreDistinctFunctionsOfThePlugin does.
TEST_F(Catalogue, BothSingleStreamRowsCarryTheSameSixCallbacks) {
    const SingleStreamRow a = SingleStreamRow::Read(lib_.FileFormats());
    const SingleStreamRow b = SingleStreamRow::Read(lib_.FileFormats() + SingleStreamRow::kSize);
    EXPECT_EQ(a.create, b.create);
    EXPECT_EQ(a.writeAudio, b.writeAudio);
    EXPECT_EQ(a.writeVideo, b.writeVideo);
    EXPECT_EQ(a.close, b.close);
    EXPECT_EQ(a.setAudioExtraData, b.setAudioExtraData);
    EXPECT_EQ(a.setVideoExtraData, b.setVideoExtraData);
}

TEST_F(Catalogue, BothMultiStreamRowsCarryTheSameSixCallbacks) {
    const MultiStreamRow a = MultiStreamRow::Read(lib_.MultiStreamFormats());
    const MultiStreamRow b =
        MultiStreamRow::Read(lib_.MultiStreamFormats() + MultiStreamRow::kSize);
    EXPECT_EQ(a.create, b.create);
    EXPECT_EQ(a.addStreamInfo, b.addStreamInfo);
    EXPECT_EQ(a.init, b.init);
    EXPECT_EQ(a.write, b.write);
    EXPECT_EQ(a.close, b.close);
    EXPECT_EQ(a.writeExtraData, b.writeExtraData);
}

TEST_F(Catalogue, TheTwelveCallbacksAreDistinctFunctionsOfThePlugin) {
    const SingleStreamRow s = SingleStreamRow::Read(lib_.FileFormats());
    const MultiStreamRow m = MultiStreamRow::Read(lib_.MultiStreamFormats());
    // Each name has two uses: it labels a failure, and it is the symbol looked up at the end of
    // the loop. A misspelt name would make that lookup find nothing and the check pass without
    // testing anything.
    const std::pair<const char*, const void*> callbacks[] = {
        {"CreateMediaFile", reinterpret_cast<const void*>(s.create)},
        {"WriteAudioSample", reinterpret_cast<const void*>(s.writeAudio)},
        {"WriteVideoSample", reinterpret_cast<const void*>(s.writeVideo)},
        {"CloseMediaFile", reinterpret_cast<const void*>(s.close)},
        {"SetAudioExtraData", reinterpret_cast<const void*>(s.setAudioExtraData)},
        {"SetVideoExtraData", reinterpret_cast<const void*>(s.setVideoExtraData)},
        {"CreateMediaFileMultiStream", reinterpret_cast<const void*>(m.create)},
        {"AddStreamInfoMultiStream", reinterpret_cast<const void*>(m.addStreamInfo)},
        {"InitMediaFileMultiStream", reinterpret_cast<const void*>(m.init)},
        {"WriteSampleMultiStream", reinterpret_cast<const void*>(m.write)},
        {"CloseMediaFileMultiStream", reinterpret_cast<const void*>(m.close)},
        {"WriteExtraDataMultiStream", reinterpret_cast<const void*>(m.writeExtraData)},
    };
    // Maps an address to the first callback seen there, so that a clash can name both sides.
    std::map<const void*, const char*> seen;
    for (const auto& [name, fn] : callbacks) {
        SCOPED_TRACE(name);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(ObjectOf(fn), lib_.path()) << "the callback lies outside the plug-in";
        // emplace leaves an existing entry alone. On a duplicate address `fresh` is false and `it`
        // points at the earlier callback, whose name goes into the message.
        const auto [it, fresh] = seen.emplace(fn, name);
        EXPECT_TRUE(fresh) << "same address as " << it->second;
        // Callbacks are reached through the rows only, never by name.
        EXPECT_EQ(lib_.Symbol(name), nullptr) << name << " is exported";
    }
}

// ---- Calls: stable pointers and one log line each ----

struct ExportCase {
    const char* name;
    const uint8_t* (PluginLibrary::*call)() const;
    int kind;
    // Equals `text` unless the format has a conversion in it. In the multi-stream line "%ls"
    // becomes "Vandryff" in the text, so comparing both shows that the argument was passed and not
    // pasted into the format.
    const char* format;  // what KTRec_EventFormat gives back
    const char* text;    // the line as formatted
};

// The strings are compared whole, so the space and newline that end the multi-stream line count,
// as does the different library name in the encoder line. That line is also the only one logged as
// a plain message.
const ExportCase kExportCases[] = {
    {"GetFileFormats", &PluginLibrary::FileFormats, KTREC_LOG_FORMAT,
     "qv_Vandry.dll: Return file formats...", "qv_Vandry.dll: Return file formats..."},
    {"GetFileMultiStreamFormats", &PluginLibrary::MultiStreamFormats, KTREC_LOG_FORMAT,
     "qv_%ls: GetFileMultiStreamFormats... \n", "qv_Vandryff: GetFileMultiStreamFormats... \n"},
    {"GetEncoders", &PluginLibrary::Encoders, KTREC_LOG_MESSAGE,
     "qv_codecs.dll: return Encoders...", "qv_codecs.dll: return Encoders..."},
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

class Exports : public Catalogue, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(Exports, SamePointerAndOneLogLineOnEveryCall) {
    const ExportCase& c = GetParam();
    const uint8_t* first = nullptr;
    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE("call " + std::to_string(call + 1));
        // Events are numbered from 0, so the count before the call is also the index of the event
        // the call will add.
        const int before = KTRec_EventCount();
        const uint8_t* table = (lib_.*c.call)();
        ASSERT_NE(table, nullptr);
        if (call == 0) first = table;
        EXPECT_EQ(table, first) << "the table moved between calls";
        EXPECT_EQ(ObjectOf(table), lib_.path()) << "the table lies outside the plug-in";
        // Fatal, because the three checks after it read the event at `before`, which exists only
        // if the call logged something.
        ASSERT_EQ(KTRec_EventCount(), before + 1) << "one log line per call";
        EXPECT_EQ(KTRec_EventKind(before), c.kind);
        EXPECT_STREQ(KTRec_EventFormat(before), c.format);
        EXPECT_STREQ(KTRec_EventText(before), c.text);
    }
}

TEST_P(Exports, ReportsNoErrorAndDumpsNoXmp) {
    const ExportCase& c = GetParam();
    (lib_.*c.call)();
    // The fixture cleared the recorder, so these are the events of this single call. The loop
    // would also pass with no events; their number is checked by the test above.
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        EXPECT_NE(KTRec_EventKind(i), KTREC_SET_ERROR) << "event " << i;
        EXPECT_NE(KTRec_EventKind(i), KTREC_DUMP_XMP) << "event " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, Exports, ::testing::ValuesIn(kExportCases),
                         [](const ::testing::TestParamInfo<ExportCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Catalogue, InterleavedCallsLogInCallOrder) {
    // FileFormats is called twice with another export in between, so a line that is logged only on
    // the first call, or written out of turn, breaks the sequence.
    lib_.Encoders();
    lib_.FileFormats();
    lib_.MultiStreamFormats();
    lib_.FileFormats();
    const char* const want[] = {
        "qv_codecs.dll: return Encoders...", "qv_Vandry.dll: Return file formats...",
        "qv_Vandryff: GetFileMultiStreamFormats... \n", "qv_Vandry.dll: Return file formats..."};
    ASSERT_EQ(KTRec_EventCount(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(KTRec_EventText(i), want[i]) << "line " << i;
}

// ---- The shared object ----

std::string Tool(const std::string& args, int* exitCode) {
    // Joining stderr to the output lets a failed assertion show the tool's own complaint. The
    // string goes through a shell, so callers must quote paths with ShellQuote first.
    return vtest::RunCommand(args + " 2>&1", exitCode);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Blank lines are kept as empty strings, and a last line without a newline still counts. A
    // newline at the very end adds no extra entry.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(SharedObject, ExportsExactlyTheThreeFunctions) {
    int rc = -1;
    // -D reads the dynamic symbol table, the one the loader uses, so internal functions that are
    // merely listed in the full symbol table do not count as exports.
    const std::string out =
        Tool("nm -D --defined-only " + vtest::ShellQuote(VANDRY_PLUGIN_PATH), &rc);
    ASSERT_EQ(rc, 0) << out;
    std::set<std::string> functions;
    std::vector<std::string> others;
    for (const std::string& line : Lines(out)) {
        const std::vector<std::string> w = Words(line);
        // A defined symbol prints as address, type and name. Any other non-blank line, such as a
        // warning from stderr, is kept as unexpected and not dropped, so that it fails the test.
        if (w.size() != 3) {
            if (!line.empty()) others.push_back(line);
            continue;
        }
        const std::string& type = w[1];
        std::string name = w[2];
        // A version script may tag names (name@@NODE) or add its node as an absolute symbol.
        name = name.substr(0, name.find('@'));
        if (type == "A") continue;
        // T is a global symbol in the code section. Exported data and weak symbols carry other
        // letters and land in `others`, which has to stay empty.
        if (type == "T") {
            functions.insert(name);
        } else {
            others.push_back(line);
        }
    }
    const std::set<std::string> want = {"GetEncoders", "GetFileFormats",
                                        "GetFileMultiStreamFormats"};
    EXPECT_EQ(functions, want) << out;
    EXPECT_TRUE(others.empty()) << "other defined dynamic symbols:\n" << out;
}

// The ELF pieces needed to see what .init_array runs.
class ElfImage {
  public:
    explicit ElfImage(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Every early return leaves ok_ false, and sections_ may then be only partly filled.
        // Callers have to check ok() before they trust a lookup.
        if (bytes_.size() < sizeof(Elf64_Ehdr)) return;
        std::memcpy(&eh_, bytes_.data(), sizeof eh_);
        if (std::memcmp(eh_.e_ident, ELFMAG, SELFMAG) != 0 || eh_.e_ident[EI_CLASS] != ELFCLASS64)
            return;
        for (unsigned i = 0; i < eh_.e_shnum; ++i) {
            Elf64_Shdr sh;
            // The step between headers is the size given in the file and not sizeof. Headers are
            // copied out with memcpy because the byte buffer promises no alignment for them.
            const size_t at = eh_.e_shoff + static_cast<size_t>(i) * eh_.e_shentsize;
            if (at + sizeof sh > bytes_.size()) return;
            std::memcpy(&sh, &bytes_[at], sizeof sh);
            sections_.push_back(sh);
        }
        ok_ = true;
    }

    bool ok() const { return ok_; }

    const Elf64_Shdr* Section(const char* name) const {
        // Also covers an image that failed to load: the header is then zero and there are no
        // sections, so 0 >= 0 returns null. The pointer returned otherwise points into sections_
        // and lives as long as this object.
        if (eh_.e_shstrndx >= sections_.size()) return nullptr;
        const Elf64_Shdr& names = sections_[eh_.e_shstrndx];
        for (const Elf64_Shdr& sh : sections_) {
            // A header stores its name as an offset into the section-name string table, so the two
            // offsets add up to the name's place in the file.
            const size_t at = names.sh_offset + sh.sh_name;
            if (at < bytes_.size() &&
                std::strcmp(reinterpret_cast<const char*>(&bytes_[at]), name) == 0)
                return &sh;
        }
        return nullptr;
    }

    // The addresses .init_array holds once relocated.
    std::vector<uint64_t> InitArray() const {
        std::vector<uint64_t> out;
        const Elf64_Shdr* ia = Section(".init_array");
        if (ia == nullptr) return out;
        std::map<uint64_t, uint64_t> relative;  // r_offset -> addend
        for (const Elf64_Shdr& sh : sections_) {
            // Relocations are gathered from each RELA section, whatever its name, since only the
            // address they patch matters here.
            if (sh.sh_type != SHT_RELA) continue;
            for (size_t at = sh.sh_offset; at + sizeof(Elf64_Rela) <= sh.sh_offset + sh.sh_size;
                 at += sizeof(Elf64_Rela)) {
                Elf64_Rela r;
                std::memcpy(&r, &bytes_[at], sizeof r);
                // A relative relocation stores load base plus addend. With a base of 0 the addend
                // is the link-time address, the same numbering the symbol table uses, so SymbolsAt
                // can match it.
                if (ELF64_R_TYPE(r.r_info) == R_X86_64_RELATIVE)
                    relative[r.r_offset] = static_cast<uint64_t>(r.r_addend);
            }
        }
        for (uint64_t i = 0; i < ia->sh_size / 8; ++i) {
            // Relocations refer to a slot by its virtual address, while the bytes are read by file
            // offset, so both are worked out. For an array at 0x3E00 with 16 bytes, the slots are
            // 0x3E00 and 0x3E08.
            const uint64_t address = ia->sh_addr + 8 * i;
            uint64_t value;
            std::memcpy(&value, &bytes_[ia->sh_offset + 8 * i], 8);
            // With RELA the bytes in the file may be just a placeholder, so the addend wins when
            // there is one. A slot with no relative relocation keeps the value from the file.
            if (auto it = relative.find(address); it != relative.end()) value = it->second;
            out.push_back(value);
        }
        return out;
    }

    // Names of the local symbol table at an address.
    std::vector<std::string> SymbolsAt(uint64_t address) const {
        std::vector<std::string> names;
        // The full table is needed, as local functions such as frame_dummy do not appear in the
        // dynamic one. Its sh_link field is the index of the string table that holds its names.
        const Elf64_Shdr* symtab = Section(".symtab");
        if (symtab == nullptr || symtab->sh_link >= sections_.size()) return names;
        const Elf64_Shdr& strtab = sections_[symtab->sh_link];
        for (size_t at = symtab->sh_offset;
             at + sizeof(Elf64_Sym) <= symtab->sh_offset + symtab->sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            std::memcpy(&s, &bytes_[at], sizeof s);
            // Only a function that starts exactly at the address counts. Several names may share
            // one address, in which case all are returned in table order.
            if (s.st_value != address || ELF64_ST_TYPE(s.st_info) != STT_FUNC) continue;
            names.emplace_back(
                reinterpret_cast<const char*>(&bytes_[strtab.sh_offset + s.st_name]));
        }
        return names;
    }

  private:
    std::vector<uint8_t> bytes_;
    Elf64_Ehdr eh_{};
    std::vector<Elf64_Shdr> sections_;
    bool ok_ = false;
};

// `out` receives the raw tool output even on failure, for use in messages. An empty result can
// mean either that readelf failed or that there are no dependencies.
std::vector<std::string> Needed(const std::string& path, std::string* out) {
    int rc = -1;
    *out = Tool("readelf -d -W " + vtest::ShellQuote(path), &rc);
    std::vector<std::string> needed;
    if (rc != 0) return needed;
    for (const std::string& line : Lines(*out)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        // The library name stands in square brackets: a line ending in "Shared library:
        // [libKT_Log.so]" yields "libKT_Log.so".
        const size_t open = line.find('['), close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open)
            needed.push_back(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

bool Sanitized(const std::string& path) {
    std::string out;
    for (const std::string& lib : Needed(path, &out)) {
        // rfind with position 0 can match only at the start, which makes it a prefix test, so the
        // version suffix of the runtime does not matter.
        if (lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0) return true;
    }
    return false;
}

// GCC's AddressSanitizer registers each object file's globals from a constructor of priority 99
// (_sub_I_00099_N); clang calls it asan.module_ctor. A plain -shared library of ours has only
// frame_dummy in .init_array; with -fsanitize=address it gains one such constructor per object.
bool IsSanitizerConstructor(const std::string& name) {
    // The GCC name is matched by prefix because its last part varies; the two clang names must
    // match whole.
    return name.rfind("_sub_I_00099_", 0) == 0 || name == "asan.module_ctor" ||
           name == "ubsan.module_ctor";
}

TEST(SharedObject, HasNoStaticConstructorsOfItsOwn) {
    int rc = -1;
    const std::string symbols = Tool("nm " + vtest::ShellQuote(VANDRY_PLUGIN_PATH), &rc);
    ASSERT_EQ(rc, 0) << symbols;
    // A stripped library has no names to search, so the search below would find nothing and pass.
    // nm's remark about it goes to stderr, which is why Tool joins the two streams.
    ASSERT_EQ(symbols.find("no symbols"), std::string::npos) << "the library is stripped";
    std::vector<std::string> constructors;
    for (const std::string& line : Lines(symbols)) {
        // Compilers give these names to the function that runs a source file's dynamic
        // initialisers. The sanitizer's _sub_I_00099_ functions lack the _GLOBAL_ part and so are
        // not caught here.
        if (line.find("_GLOBAL__sub_I") != std::string::npos ||
            line.find("_GLOBAL__I_") != std::string::npos)
            constructors.push_back(line);
    }
    EXPECT_TRUE(constructors.empty()) << "dynamic initialisation in the plug-in:\n"
                                      << ::testing::PrintToString(constructors);

    // The second half looks at what the loader would really run. A function marked as a
    // constructor has an ordinary name, so the name search above misses it, but it still takes a
    // slot in .init_array.
    const ElfImage elf(VANDRY_PLUGIN_PATH);
    ASSERT_TRUE(elf.ok());
    EXPECT_EQ(elf.Section(".ctors"), nullptr);
    EXPECT_EQ(elf.Section(".preinit_array"), nullptr);
    const bool sanitized = Sanitized(VANDRY_PLUGIN_PATH);
    std::vector<std::string> own;
    int frameDummy = 0;
    for (uint64_t address : elf.InitArray()) {
        const std::vector<std::string> names = elf.SymbolsAt(address);
        // An address without a symbol gets a placeholder that matches none of the accepted names,
        // so an entry that cannot be identified fails the test.
        const std::string name = names.empty() ? "<unnamed>" : names.front();
        if (name == "frame_dummy") {
            ++frameDummy;
        } else if (!(sanitized && IsSanitizerConstructor(name))) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%llx ", static_cast<unsigned long long>(address));
            own.push_back(hex + name);
        }
    }
    // An upper bound and not an exact count, so a library with no frame_dummy at all also passes.
    EXPECT_LE(frameDummy, 1);
    EXPECT_TRUE(own.empty()) << ".init_array runs code of the plug-in's own: "
                             << ::testing::PrintToString(own);
}

TEST(SharedObject, DependsOnTheHostsKtLog) {
    std::string out;
    const std::vector<std::string> needed = Needed(VANDRY_PLUGIN_PATH, &out);
    // Separates a readelf failure, or output that could not be parsed, from a library that really
    // lacks the dependency.
    ASSERT_FALSE(needed.empty()) << out;
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libKT_Log.so"), needed.end()) << out;
}

TEST(SharedObject, LogsThroughTheKtLogOfTheProcess) {
    // The recorder only sees the line if the plug-in bound to the libKT_Log.so already loaded.
    PluginLibrary lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    // Comes after the load, so the single event counted below can only be from the Encoders call.
    KTRec_Reset();
    lib.Encoders();
    EXPECT_EQ(KTRec_EventCount(), 1);
    // RTLD_DEFAULT searches in the process's normal lookup order, so this gives the LogMessage
    // that wins there. It must come from the recording library and not from another one of the
    // same file name.
    void* logMessage = dlsym(RTLD_DEFAULT, "LogMessage");
    ASSERT_NE(logMessage, nullptr);
    // Only the last two parts of the path are compared, since the folders above them depend on
    // where the build lives.
    EXPECT_NE(ObjectOf(logMessage).find("recording/libKT_Log.so"), std::string::npos)
        << ObjectOf(logMessage);
}

}  // namespace
