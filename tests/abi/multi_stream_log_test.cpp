// The multi-stream callbacks through the loaded qv_Vandry.so, records built byte by byte: the
// lines they log, the handle states before, after and without a successful init, and what the
// failures leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/host_abi.h"

using namespace vtest;

namespace {

// Compares the exact text and order of what the multi-stream callbacks log, using a recorder that
// collects events in call order. Each test clears the recording, makes its calls and then drains
// the lines, so a comparison covers only the calls since the last drain or reset. Return values
// and the absence of an output file are checked beside the text. Lines logged at close also show
// whether a handle still has a row after a failed init.
constexpr uint32_t kErrMuxerOpenFailed = 0x0300001F;

// The kind is kept beside the text because plain messages and formatted ones are recorded as
// different events, and some tests check which of the two was used.
struct Line {
    int kind;
    std::string text;
};

// Every log line recorded since the last call, then a fresh recording.
std::vector<Line> TakeLines() {
    std::vector<Line> lines;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        const int kind = KTRec_EventKind(i);
        // Events of other kinds, such as reported errors and XMP dumps, are dropped here and then
        // lost in the reset. A test that needs them has to read the recorder itself before calling
        // this.
        if (kind == KTREC_LOG_MESSAGE || kind == KTREC_LOG_FORMAT)
            lines.push_back({kind, KTRec_EventText(i)});
    }
    KTRec_Reset();
    return lines;
}

// Leaves out the kinds so that a whole sequence can be compared with a list of strings in one
// expectation, which checks count, order and text together.
std::vector<std::string> Texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
}

// Any failure of stat counts as absent, so a missing parent folder gives false as well.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// These are compared character for character: the blank before the newline in the first two
// counts, and so does the lack of a newline in the last two.
const char kCreateLine[] = "qv_Vandryff: CreateMediaFileMultiStream \n";
const char kCloseLine[] = "qv_Vandryff: CloseMediaFileMultiStream \n";
const char kFormatsLine[] = "qv_Vandry.dll: Return file formats...";
const char kFileClosedLine[] = "qv_Vandry.dll: media file closed.";

// Holds the AMOV row for all tests. The recorder is reached through free functions and not owned
// by the fixture, so it is cleared both before and after each test.
class MultiStreamLogTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        row_ = plugin_.MultiStream(Fourcc("AMOV"));
        ASSERT_NE(row_.row, nullptr);
        // Drops whatever loading the library and fetching the row recorded, so that a test's first
        // lines come from its own calls.
        KTRec_Reset();
    }
    void TearDown() override { KTRec_Reset(); }

    // A created handle, its log lines consumed.
    void* Created() {
        void* handle = row_.create();
        EXPECT_NE(handle, nullptr);
        KTRec_Reset();
        return handle;
    }

    PluginLibrary plugin_;
    MultiStreamRow row_;
};

// Create gives the first two lines and close the last two. The media file closed line appears
// although no init ran, since a new handle already has a row whose close is called.
TEST_F(MultiStreamLogTest, CreateThenCloseLogsFourLinesInOrder) {
    void* handle = row_.create();
    ASSERT_NE(handle, nullptr);
    row_.close(handle);
    const std::vector<Line> lines = TakeLines();
    ASSERT_EQ(Texts(lines),
              (std::vector<std::string>{kCreateLine, kFormatsLine, kFileClosedLine, kCloseLine}));
    // Indexing is safe here because the fatal comparison above already proved that there are four
    // lines.
    EXPECT_EQ(lines[0].kind, KTREC_LOG_FORMAT);
    EXPECT_EQ(lines[1].kind, KTREC_LOG_FORMAT);
    EXPECT_EQ(lines[2].kind, KTREC_LOG_MESSAGE);
    EXPECT_EQ(lines[3].kind, KTREC_LOG_FORMAT);
}

// Because the pointers are equal, a handle made through the AMOV row can be initialised as CMP4
// with the same callbacks, as a later test does.
TEST_F(MultiStreamLogTest, EveryRowCarriesTheSameCallbacks) {
    const MultiStreamRow mp4 = plugin_.MultiStream(Fourcc("CMP4"));
    ASSERT_NE(mp4.row, nullptr);
    EXPECT_EQ(mp4.create, row_.create);
    EXPECT_EQ(mp4.addStreamInfo, row_.addStreamInfo);
    EXPECT_EQ(mp4.init, row_.init);
    EXPECT_EQ(mp4.write, row_.write);
    EXPECT_EQ(mp4.close, row_.close);
    EXPECT_EQ(mp4.writeExtraData, row_.writeExtraData);
}

// Ten non-zero units and no terminator inside the field: the log shows the first nine.
void SetUnterminatedLanguage(MediaInfoBytes& info, size_t offset) {
    // The array holds eleven units with its terminator. Copying ten of them, a to j, leaves the
    // terminator out and fills the field to its end; each unit takes two bytes, hence the step of
    // 2 * i.
    const char16_t text[] = u"abcdefghij";
    for (size_t i = 0; i < MediaInfoBytes::kLanguageUnits; ++i)
        info.Set16(offset + 2 * i, static_cast<uint16_t>(text[i]));
}

// One call of addStreamInfo with the lines it must log. The four integers are passed in the order
// of the fields, and an empty list of lines means that the call must log nothing.
struct AddCase {
    const char* name;
    int32_t type, programId, inIndex, outIndex;
    void (*fill)(MediaInfoBytes&);
    std::vector<std::string> lines;
};

// Grouped by stream type: 2 is logged as video, 3 as audio, 5 and 6 as internal and external
// subpictures, while 0, 1, 4 and 7 log nothing. The expected strings keep the uneven spacing of
// the log, for example "streamfourcc= [" for audio but "streamfourcc = [" for subpictures.
const AddCase kAddCases[] = {
    {"video",
     2,
     7,
     8,
     9,
     [](MediaInfoBytes& m) {
         m.SetVideoFourcc(Fourcc("apch"));
         m.SetVideoWidth(1920);
         m.SetVideoHeight(1080);
         // The quotient is 29.97002997..., which six decimals turn into 29.970030.
         m.SetVideoFramerate(30000.0 / 1001.0);
         m.SetVideoBitrate(50000000);
     },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = VIDEO,programid=7 ,InStreamindex =8 "
      ",OutStreamIndex=9 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [apch],width=1920 ,height =1080 "
      ",framerate=29.970030,bitrate=50000000 \n"}},
    {"video, negative tags, zero rate, fourcc cut at a zero byte",
     2,
     -1,
     -2,
     -3,
     [](MediaInfoBytes& m) {
         // The lowest byte comes first, so the text reads 0x41, 0x42 and then the zero that ends
         // it: the log shows [AB] and never reaches the D.
         m.SetVideoFourcc(0x44004241);  // 'A' 'B' 0 'D'
         m.SetVideoFramerate(0.0);
         m.SetVideoBitrate(-5);
     },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = VIDEO,programid=-1 ,InStreamindex =-2 "
      ",OutStreamIndex=-3 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [AB],width=0 ,height =0 "
      ",framerate=0.000000,bitrate=-5 \n"}},
    {"video, six decimals rounded",
     2,
     0,
     0,
     0,
     [](MediaInfoBytes& m) { m.SetVideoFramerate(23.9760239760239); },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = VIDEO,programid=0 ,InStreamindex =0 "
      ",OutStreamIndex=0 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [],width=0 ,height =0 "
      ",framerate=23.976024,bitrate=0 \n"}},
    {"audio with a language",
     3,
     1,
     2,
     3,
     [](MediaInfoBytes& m) {
         // The trailing blank is part of the code and must show inside the brackets as [AAC ].
         m.SetAudioFourcc(Fourcc("AAC "));
         m.SetAudioChannels(2);
         m.SetAudioSamplerate(48000);
         m.SetAudioBitrate(192000);
         m.SetAudioLanguage(u"eng");
     },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = AUDIO,programid=1 ,InStreamindex =2 "
      ",OutStreamIndex=3 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [AAC ], channel=2 ,samplerate =48000 "
      ",bitrate=192000 ,language=eng \n"}},
    {"audio with an empty language",
     3,
     0,
     0,
     1,
     [](MediaInfoBytes& m) { m.SetAudioFourcc(Fourcc("PCMB")); },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = AUDIO,programid=0 ,InStreamindex =0 "
      ",OutStreamIndex=1 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [PCMB], channel=0 ,samplerate =0 "
      ",bitrate=0 ,language=und \n"}},
    {"audio language empty but units after the zero",
     3,
     0,
     0,
     1,
     [](MediaInfoBytes& m) {
         // Fills all ten units and then clears the first, so b to j remain behind a zero. The
         // expected "und" shows that the first unit alone decides whether the language is empty.
         SetUnterminatedLanguage(m, MediaInfoBytes::kAudioLanguage);
         m.Set16(MediaInfoBytes::kAudioLanguage, 0);
     },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = AUDIO,programid=0 ,InStreamindex =0 "
      ",OutStreamIndex=1 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [], channel=0 ,samplerate =0 "
      ",bitrate=0 ,language=und \n"}},
    {"audio language of nine units",
     3,
     0,
     0,
     1,
     [](MediaInfoBytes& m) { m.SetAudioLanguage(u"123456789"); },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = AUDIO,programid=0 ,InStreamindex =0 "
      ",OutStreamIndex=1 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [], channel=0 ,samplerate =0 "
      ",bitrate=0 ,language=123456789 \n"}},
    {"audio language filling all ten units",
     3,
     0,
     0,
     1,
     [](MediaInfoBytes& m) { SetUnterminatedLanguage(m, MediaInfoBytes::kAudioLanguage); },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = AUDIO,programid=0 ,InStreamindex =0 "
      ",OutStreamIndex=1 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc= [], channel=0 ,samplerate =0 "
      ",bitrate=0 ,language=abcdefghi \n"}},
    {"internal subpicture",
     5,
     4,
     5,
     6,
     [](MediaInfoBytes& m) {
         m.SetSubpicFourcc(Fourcc("tx3g"));
         m.SetSubpicLanguage(u"fra");
     },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = SUBPIC_Internal,programid=4 "
      ",InStreamindex =5 ,OutStreamIndex=6 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc = [tx3g] , language=fra \n"}},
    {"external subpicture, empty language",
     6,
     1,
     1,
     2,
     [](MediaInfoBytes& m) { m.SetSubpicFourcc(Fourcc("SRT ")); },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = SUBPIC_External,programid=1 "
      ",InStreamindex =1 ,OutStreamIndex=2 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc = [SRT ] , language=und \n"}},
    {"external subpicture language filling all ten units",
     6,
     0,
     0,
     0,
     [](MediaInfoBytes& m) { SetUnterminatedLanguage(m, MediaInfoBytes::kSubpicLanguage); },
     {"qv_Vandryff:AddStreamInfoMultiStream::streamtype = SUBPIC_External,programid=0 "
      ",InStreamindex =0 ,OutStreamIndex=0 \n",
      "qv_Vandryff:AddStreamInfoMultiStream::streamfourcc = [] , language=abcdefghi \n"}},
    {"plain subpicture is silent",
     4,
     1,
     1,
     1,
     [](MediaInfoBytes& m) {
         // The same fourcc and language as in the internal subpicture case, so the silence can
         // only come from the type number.
         m.SetSubpicFourcc(Fourcc("tx3g"));
         m.SetSubpicLanguage(u"fra");
     },
     {}},
    {"type 7 is silent",
     7,
     1,
     1,
     1,
     [](MediaInfoBytes& m) { m.SetVideoFourcc(Fourcc("apch")); },
     {}},
    {"type 0 is silent", 0, 0, 0, 0, [](MediaInfoBytes&) {}, {}},
    {"type 1 is silent", 1, 0, 0, 0, [](MediaInfoBytes&) {}, {}},
};

TEST_F(MultiStreamLogTest, AddStreamInfoLogsPerType) {
    for (const AddCase& c : kAddCases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh handle, so entries added by earlier cases cannot influence it.
        void* handle = Created();
        MediaInfoBytes info;
        c.fill(info);
        // The result is 1 for every case in the table, including the types that log nothing, so a
        // caller cannot tell from it whether the type was recognised.
        EXPECT_EQ(
            row_.addStreamInfo(handle, c.type, c.programId, c.inIndex, c.outIndex, info.data()), 1);
        const std::vector<Line> lines = TakeLines();
        EXPECT_EQ(Texts(lines), c.lines);
        for (const Line& l : lines) EXPECT_EQ(l.kind, KTREC_LOG_FORMAT);
        row_.close(handle);
        KTRec_Reset();
    }
}

// With a null handle, adding still returns 1 and writing returns 0, both silently. The other
// callbacks log their own line and do nothing that shows in the log or on disk.
TEST_F(MultiStreamLogTest, NullHandlesDoOnlyTheirOwnLine) {
    MediaInfoBytes info;
    SampleBytes sample;
    const uint8_t blob[] = {1, 0, 0, 0, 9};
    EXPECT_EQ(row_.addStreamInfo(nullptr, 2, 0, 0, 0, info.data()), 1);
    EXPECT_EQ(row_.write(nullptr, 0, sample.data(), nullptr), 0);
    EXPECT_TRUE(TakeLines().empty());
    row_.writeExtraData(nullptr, 12, blob, sizeof blob);
    EXPECT_EQ(Texts(TakeLines()), std::vector<std::string>{
                                      "qv_Vandryff: WriteExtraDataMultiStream,streamidx =[12] \n"});
    row_.close(nullptr);
    EXPECT_EQ(Texts(TakeLines()), std::vector<std::string>{kCloseLine});
    const std::string path = TempPath("null-handle.mov");
    // Only the failure line is expected. The line about file formats, which an unknown container
    // does produce on a real handle, is absent, so a null handle is turned away before that step.
    EXPECT_EQ(row_.init(nullptr, Fourcc("AMOV"), U16(path).c_str(), 0), 0);
    EXPECT_EQ(Texts(TakeLines()),
              std::vector<std::string>{"qv_Vandryff: InitMediaFileMultiStream Failed,file fourcc "
                                       "=[AMOV] ,filename =[" +
                                       path + "]"});
    EXPECT_FALSE(FileExists(path));
}

// Both entries are usable, so the container is the reason for the failure. Afterwards the handle
// accepts every call, but writes return 0 and the configuration bytes only produce their log line.
TEST_F(MultiStreamLogTest, UnknownContainerFailsAndLeavesAHandleThatOnlyLogs) {
    void* handle = Created();
    MediaInfoBytes video;
    video.SetNoVideo(0);
    video.SetVideoFourcc(Fourcc("apch"));
    MediaInfoBytes audio;
    audio.SetNoAudio(0);
    audio.SetAudioFourcc(Fourcc("PCMB"));
    row_.addStreamInfo(handle, 2, 0, 0, 0, video.data());
    row_.addStreamInfo(handle, 3, 0, 1, 1, audio.data());
    KTRec_Reset();

    const std::string path = TempPath("xxxx.mov");
    EXPECT_EQ(row_.init(handle, Fourcc("XXXX"), U16(path).c_str(), 0), 0);
    EXPECT_EQ(Texts(TakeLines()),
              (std::vector<std::string>{kFormatsLine,
                                        "qv_Vandryff: InitMediaFileMultiStream Failed,file fourcc "
                                        "=[XXXX] ,filename =[" +
                                            path + "]"}));
    EXPECT_FALSE(FileExists(path));

    std::vector<uint8_t> payload(64, 0);
    SampleBytes sample;
    sample.SetVideoPayload(payload.data(), 64);
    EXPECT_EQ(row_.write(handle, 0, sample.data(), nullptr), 0);
    SampleBytes audioSample;
    audioSample.SetAudioPayload(payload.data(), 64);
    // The layout is the number of frames followed by the size of each, here one frame of 64 bytes.
    int32_t frameSizes[] = {1, 64};
    EXPECT_EQ(row_.write(handle, 1, audioSample.data(), frameSizes), 0);
    const std::vector<uint8_t> blob = AudioBlob({0x12, 0x10});
    row_.writeExtraData(handle, 1, blob.data(), static_cast<int32_t>(blob.size()));
    EXPECT_EQ(Texts(TakeLines()),
              std::vector<std::string>{"qv_Vandryff: WriteExtraDataMultiStream,streamidx =[1] \n"});
    // No row any more: close does not reach the single-stream close.
    row_.close(handle);
    EXPECT_EQ(Texts(TakeLines()), std::vector<std::string>{kCloseLine});
}

// The counterpart of the unknown container: CMP4 is found, so the handle has a row, and init then
// fails for want of entries. The difference shows at close, where the media file closed line is
// logged as well.
TEST_F(MultiStreamLogTest, InitWithoutEntriesFailsButKeepsTheRow) {
    void* handle = Created();
    const std::string path = TempPath("empty.mp4");
    EXPECT_EQ(row_.init(handle, Fourcc("CMP4"), U16(path).c_str(), 0), 0);
    EXPECT_EQ(Texts(TakeLines()),
              (std::vector<std::string>{kFormatsLine,
                                        "qv_Vandryff: InitMediaFileMultiStream Failed,file fourcc "
                                        "=[CMP4] ,filename =[" +
                                            path + "]"}));
    EXPECT_FALSE(FileExists(path));
    row_.close(handle);
    EXPECT_EQ(Texts(TakeLines()), (std::vector<std::string>{kFileClosedLine, kCloseLine}));
}

// Both entries match the output indexes used below, so the zeros come from the missing file and
// not from a failed lookup. Audio is tried with and without frame sizes, and a null sample is
// tried too.
TEST_F(MultiStreamLogTest, WritesBeforeInitReturnZeroAndLogNothing) {
    void* handle = Created();
    MediaInfoBytes info;
    row_.addStreamInfo(handle, 2, 0, 0, 0, info.data());
    row_.addStreamInfo(handle, 3, 0, 0, 1, info.data());
    KTRec_Reset();
    std::vector<uint8_t> payload(32, 1);
    SampleBytes video;
    video.SetVideoPayload(payload.data(), 32);
    SampleBytes audio;
    audio.SetAudioPayload(payload.data(), 32);
    int32_t frameSizes[] = {1, 32};
    EXPECT_EQ(row_.write(handle, 0, video.data(), nullptr), 0);
    EXPECT_EQ(row_.write(handle, 1, audio.data(), frameSizes), 0);
    EXPECT_EQ(row_.write(handle, 1, audio.data(), nullptr), 0);
    EXPECT_EQ(row_.write(handle, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(TakeLines().empty());
    row_.close(handle);
}

// The merged record has no error handle, whatever the entries carried, so every code that the
// failing create reports names a null handle.
TEST_F(MultiStreamLogTest, FailingCreateReportsAgainstANullHandle) {
    void* handle = Created();
    // Its value is never read. Its address serves as a non-null handle that would show up in the
    // recorded errors if an entry's handle were carried into the merged record.
    int hostError = 0;
    MediaInfoBytes video;
    video.SetNoVideo(0);
    video.SetVideoFourcc(Fourcc("ZZZZ"));  // no encoder
    video.SetErrorHandle(&hostError);
    MediaInfoBytes audio;
    audio.SetNoAudio(0);
    audio.SetAudioFourcc(Fourcc("PCMB"));
    audio.SetErrorHandle(&hostError);
    // The audio entry is added before the video entry although its output index is higher, so the
    // order of adding differs from the order of the indexes.
    row_.addStreamInfo(handle, 3, 0, 0, 1, audio.data());
    row_.addStreamInfo(handle, 2, 0, 0, 0, video.data());
    KTRec_Reset();
    const std::string path = TempPath("no-encoder.mov");
    EXPECT_EQ(row_.init(handle, Fourcc("AMOV"), U16(path).c_str(), 0), 0);
    std::vector<uint32_t> codes;
    std::vector<std::string> lines;
    // Read straight from the recorder, because TakeLines would throw the error events away. XMP
    // dumps are passed over, and whatever remains is taken as a log line.
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        if (KTRec_EventKind(i) == KTREC_SET_ERROR) {
            EXPECT_EQ(KTRec_EventHandle(i), nullptr);
            codes.push_back(KTRec_EventCode(i));
        } else if (KTRec_EventKind(i) != KTREC_DUMP_XMP) {
            lines.push_back(KTRec_EventText(i));
        }
    }
    // Fatal, because calling back() on an empty vector is undefined. Only the last code is fixed;
    // earlier steps may report codes of their own.
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), kErrMuxerOpenFailed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "qv_Vandryff: InitMediaFileMultiStream Failed,file fourcc =[AMOV] "
              ",filename =[" +
                  path + "]");
    // The loop above only read the events. Without this reset they would be counted among the
    // lines of the close below.
    KTRec_Reset();
    // The failed create left no file behind to close.
    row_.close(handle);
    EXPECT_EQ(Texts(TakeLines()), (std::vector<std::string>{kFileClosedLine, kCloseLine}));
}

}  // namespace
