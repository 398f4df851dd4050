// The internal lookups over the tables, FourccToText, and the extradata store behind the two
// extradata callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interface/catalogues.h"
#include "interface/extra_data_slots.h"
#include "interface/single_stream.h"
#include "kt_log_recording.h"

namespace {

TEST(CatalogueLookup, EncoderCodecIds) {
    struct {
        Fourcc fourcc;
        int32_t codecId, isVideo;
    } cases[] = {
        {MakeFourcc("H264"), 27, 1},
        {MakeFourcc("VTYV"), 27, 1},
        {MakeFourcc("PCMB"), 65537, 0},
        {MakeFourcc("AAC "), 86018, 0},
        {MakeFourcc("MACX"), 86018, 0},
        {MakeFourcc("apco"), 147, 1},
        {MakeFourcc("ap4x"), 147, 1},
        {MakeFourcc("AVHD"), 99, 1},
        // Case-sensitive, the trailing space counts, and no row matches 0.
        {MakeFourcc("aac "), 0, -7},
        {0x00434141 /* "AAC" + zero byte */, 0, -7},
        {0, 0, -7},
        {MakeFourcc("MAAC"), 0, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.fourcc);
        int32_t isVideo = -7;  // left alone when nothing matches
        EXPECT_EQ(FindEncoderCodecId(c.fourcc, &isVideo), c.codecId);
        EXPECT_EQ(isVideo, c.isVideo);
        EXPECT_EQ(FindEncoderCodecId(c.fourcc, nullptr), c.codecId);
    }
}

TEST(CatalogueLookup, Containers) {
    const ContainerEntry* mov = FindContainer(MakeFourcc("AMOV"));
    const ContainerEntry* mp4 = FindContainer(MakeFourcc("CMP4"));
    ASSERT_NE(mov, nullptr);
    ASSERT_NE(mp4, nullptr);
    EXPECT_STREQ(mov->muxerName, "mov");
    EXPECT_STREQ(mov->mimeType, "QuickTime / MOV");
    EXPECT_STREQ(mp4->muxerName, "mp4");
    EXPECT_STREQ(mp4->mimeType, "application/mp4");
    EXPECT_EQ(mov->mode, 1);
    EXPECT_EQ(mp4->mode, 1);
    EXPECT_EQ(FindContainer(0), nullptr);
    EXPECT_EQ(FindContainer(MakeFourcc("amov")), nullptr);
    EXPECT_EQ(FindContainer(MakeFourcc("XXXX")), nullptr);
}

// FindFileFormat goes through the export, so each lookup logs the export's line; the
// terminating row's zero fourcc is never a match.
TEST(CatalogueLookup, FileFormatsThroughTheExport) {
    KTRec_Reset();
    const FileFormatDesc* mov = FindFileFormat(MakeFourcc("AMOV"));
    const FileFormatDesc* mp4 = FindFileFormat(MakeFourcc("CMP4"));
    ASSERT_NE(mov, nullptr);
    ASSERT_NE(mp4, nullptr);
    EXPECT_EQ(mov, GetFileFormats());
    EXPECT_EQ(mp4, GetFileFormats() + 1);
    EXPECT_EQ(FindFileFormat(0), nullptr);
    EXPECT_EQ(FindFileFormat(MakeFourcc("XXXX")), nullptr);
    ASSERT_EQ(KTRec_EventCount(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(KTRec_EventText(i), "qv_Vandry.dll: Return file formats...");
}

TEST(CatalogueLookup, FourccText) {
    struct {
        Fourcc fourcc;
        std::u16string text;
    } cases[] = {
        {MakeFourcc("H264"), u"H264"}, {MakeFourcc("AAC "), u"AAC "}, {0, u""},
        {0x00434141, u"AAC"},          {0x41004141, u"AA"},           {0xFFE9, u"\u00E9\u00FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.fourcc);
        char16_t buffer[6];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(FourccToText(buffer, c.fourcc), buffer);
        EXPECT_EQ(std::u16string(buffer), c.text);
        EXPECT_EQ(buffer[5], u'#');  // five units at most, terminator included
    }
}

std::vector<uint8_t> Slot(int index) {
    const ExtraDataSlots::Slot slot = gExtraDataSlots.Get(index);
    return std::vector<uint8_t>(slot.bytes, slot.bytes + slot.length);
}

// The callbacks fill the store: the audio bytes into slot 0, the second video blob into slot 1
// and the first into slot 2.
TEST(ExtraDataStore, CallbacksFillTheirSlots) {
    const uint8_t a[] = {0xAA, 0xBB, 0xCC};
    const uint8_t b[] = {0xDD, 0xEE};
    const uint8_t audio[] = {0x12, 0x10};
    SetVideoExtraData(nullptr, a, 3, b, 2);
    SetAudioExtraData(nullptr, audio, 2, 0);
    EXPECT_EQ(Slot(ExtraDataSlots::kVideoFirst), (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(Slot(ExtraDataSlots::kVideoSecond), (std::vector<uint8_t>{0xDD, 0xEE}));
    EXPECT_EQ(Slot(ExtraDataSlots::kAudio), (std::vector<uint8_t>{0x12, 0x10}));

    // A first count of 0 empties slot 2 only.
    SetVideoExtraData(nullptr, a, 0, b, 2);
    EXPECT_TRUE(Slot(ExtraDataSlots::kVideoFirst).empty());
    EXPECT_EQ(Slot(ExtraDataSlots::kVideoSecond).size(), 2u);
    SetVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
    SetAudioExtraData(nullptr, nullptr, 0, 0);
}

TEST(ExtraDataStore, CountsOutsideTheSlotNeverOverflowIt) {
    std::vector<uint8_t> full(kExtraDataSlotBytes, 0x5A);
    const std::vector<uint8_t> tooLong(kExtraDataSlotBytes + 1, 0x77);
    struct {
        const char* name;
        const uint8_t* data;
        int32_t count;
        std::vector<uint8_t> want;
    } cases[] = {
        {"exactly full", full.data(), kExtraDataSlotBytes, full},
        // A refused count empties the slot: an oversized blob must not leave the earlier
        // file's bytes to pair with new ones.
        {"one past the slot: refused, slot emptied", tooLong.data(), kExtraDataSlotBytes + 1, {}},
        {"huge count: refused, slot emptied", tooLong.data(), INT32_MAX, {}},
        {"negative count empties", full.data(), -1, {}},
        {"null data with a count empties", nullptr, 5, {}},
    };
    SetAudioExtraData(nullptr, full.data(), kExtraDataSlotBytes, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetAudioExtraData(nullptr, full.data(), kExtraDataSlotBytes, 0);
        SetAudioExtraData(nullptr, c.data, c.count, 0);
        EXPECT_EQ(Slot(ExtraDataSlots::kAudio), c.want);
    }
    SetAudioExtraData(nullptr, nullptr, 0, 0);
}

}  // namespace
