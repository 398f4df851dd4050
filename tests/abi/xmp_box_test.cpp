// The host's XMP where standard readers look for it: a MOV without metadata keys carries it in
// the movie's user data (udta/XMP_), every other file as one top-level uuid box after the movie.
// Files with H.264 and AAC are written through the loaded plug-in and read back with exiftool,
// ffprobe and MediaInfo, each against the same file written without XMP.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kt_log_recording.h"
#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kXmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                  0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kCreateParam = 424242;

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct TopBox {
    std::string type;
    size_t offset = 0, size = 0;
};

// The top-level boxes of a file, in order; a box that runs past the end stops the walk.
std::vector<TopBox> TopLevelBoxes(const Bytes& file) {
    std::vector<TopBox> boxes;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        uint64_t size = Be32(file, at);
        if (size == 1 && at + 16 <= file.size()) size = Be64(file, at + 8);
        if (size < 8 || size > file.size() - at) break;
        boxes.push_back({std::string(file.begin() + at + 4, file.begin() + at + 8), at, size});
        at += size;
    }
    return boxes;
}

std::vector<std::string> Types(const std::vector<TopBox>& boxes) {
    std::vector<std::string> types;
    for (const TopBox& b : boxes) types.push_back(b.type);
    return types;
}

// exiftool's XMP tags of the file as "Group:Name=value" lines; -a keeps every copy it finds.
std::vector<std::string> ExiftoolXmp(const std::string& path) {
    int status = -1;
    const std::string out = RunCommand(
        ShellQuote(VANDRY_EXIFTOOL) + " -a -G1 -s -s -XMP:all " + ShellQuote(path) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ExiftoolWarnings(const std::string& path) {
    return RunCommand(ShellQuote(VANDRY_EXIFTOOL) + " -a -s -s -s -Warning -Error " +
                      ShellQuote(path) + " 2>&1");
}

// ffprobe's streams and packets, one line each, with whatever it says on standard error.
std::string FfprobeTracks(const std::string& path) {
    int status = -1;
    const std::string out = RunCommand(
        ShellQuote(VANDRY_FFPROBE) +
            " -v warning -of compact -show_entries "
            "stream=index,codec_name,codec_tag_string,profile,width,height,pix_fmt,sample_rate,"
            "channels,time_base,start_pts,duration_ts,nb_frames,extradata_hash:"
            "packet=stream_index,pts,dts,duration,pos,size,flags -show_data_hash CRC32 " +
            ShellQuote(path) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

using MediaInfoTrack = std::map<std::string, std::string>;

// MediaInfo's tracks (General first) from its JSON output, which puts one field on each line.
std::vector<MediaInfoTrack> MediaInfoTracks(const std::string& path, std::string* stderrText) {
    const std::string quoted = ShellQuote(VANDRY_MEDIAINFO) + " --Output=JSON " + ShellQuote(path);
    *stderrText = RunCommand(quoted + " 2>&1 >/dev/null");
    int status = -1;
    const std::string out = RunCommand(quoted, &status);
    EXPECT_EQ(status, 0) << out;
    static const std::regex field(R"re(^\s*"([^"]+)":\s*"(.*)",?\s*$)re");
    std::vector<MediaInfoTrack> tracks;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, field)) continue;
        if (m[1] == "@type") tracks.emplace_back();
        if (!tracks.empty()) tracks.back()[m[1]] = m[2];
    }
    return tracks;
}

// The fields of a track that depend on the content, not on when the file was written.
MediaInfoTrack WithoutDates(MediaInfoTrack track) {
    for (auto it = track.begin(); it != track.end();) {
        it = it->first.find("Date") != std::string::npos ? track.erase(it) : std::next(it);
    }
    return track;
}

struct Content {
    EncodedVideo video;
    EncodedAudio audio;
};

const Content& TestContent() {
    static const Content content{EncodeH264(64, 64, 8, 2), EncodeAacTone(48000, 2, 128000, 12)};
    return content;
}

struct FileCase {
    const char* name;
    uint32_t container;  // "AMOV" or "CMP4"
    bool label;          // an AIGC label: the muxer writes metadata keys
    int32_t xmpFlags;
    bool emptyText;  // DumpXmpMetadata returns ""
};

std::string Extension(uint32_t container) {
    return container == Fourcc("CMP4") ? ".mp4" : ".mov";
}

class XmpBoxTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(plugin_.ok()) << plugin_.error();
        for (uint32_t container : {Fourcc("AMOV"), Fourcc("CMP4")}) {
            rows_[container] = plugin_.SingleStream(container);
            ASSERT_NE(rows_[container].row, nullptr);
        }
        ASSERT_TRUE(TestContent().video.ok) << TestContent().video.error;
        ASSERT_TRUE(TestContent().audio.ok) << TestContent().audio.error;
        av_log_set_level(AV_LOG_ERROR);
        KTRec_Reset();
    }
    void TearDown() override {
        KTRec_SetXmpOverride(0, nullptr);
        KTRec_Reset();
    }

    // Writes the test content into path as a host does. beforeClose runs just before the close.
    // Returns the XMP packet DumpXmpMetadata gave the plug-in ("" when it was not asked).
    template <typename BeforeClose>
    std::string Write(const FileCase& c, const std::string& path, BeforeClose beforeClose) {
        const Content& content = TestContent();
        const SingleStreamRow& row = rows_.at(c.container);
        MediaInfoBytes info;
        info.SetFileFourcc(c.container);
        info.SetNoVideo(0);
        info.SetVideoFourcc(Fourcc("H264"));
        info.SetVideoWidth(content.video.width);
        info.SetVideoHeight(content.video.height);
        info.SetVideoFramerate(25.0);
        info.SetNoAudio(0);
        info.SetAudioFourcc(Fourcc("AAC "));
        info.SetAudioSamplerate(content.audio.sampleRate);
        info.SetAudioChannels(content.audio.channels);
        info.SetAudioBitrate(static_cast<int32_t>(content.audio.bitRate));
        info.SetAudioBitsPerSample(16);
        info.SetXmpFlags(c.xmpFlags);
        info.SetXmpTimeValue(1234567890123LL);
        info.SetXmpTimeBase(1001, 30000);
        info.SetXmpAlphaCode(7);
        info.SetErrorHandle(&errorRecord_);
        ByteBufferRecord label = ByteBufferRecord::OwningText("generated-by:test-model");
        if (c.label) info.SetAigcLabel(label.data());
        if (c.emptyText) KTRec_SetXmpOverride(1, "");

        row.setVideoExtraData(
            nullptr, content.video.sps.data(), static_cast<int32_t>(content.video.sps.size()),
            content.video.pps.data(), static_cast<int32_t>(content.video.pps.size()));
        row.setAudioExtraData(nullptr, content.audio.extradata.data(),
                              static_cast<int32_t>(content.audio.extradata.size()), 0);
        const std::u16string path16 = U16(path);
        void* file = row.create(path16.c_str(), info.data(), kCreateParam);
        row.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
        row.setAudioExtraData(nullptr, nullptr, 0, 0);
        EXPECT_NE(file, nullptr) << c.name;
        if (file == nullptr) return {};

        for (const EncodedVideoPacket& p : content.video.packets) {
            Bytes payload = p.data;
            SampleBytes sample;
            sample.SetVideoPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(ToHostTicks(p.pts, content.video.timeBase),
                            ToHostTicks(p.dts, content.video.timeBase),
                            ToHostTicks(p.duration, content.video.timeBase));
            sample.SetKeyFrame(p.key ? 1 : 0);
            EXPECT_EQ(row.writeVideo(file, sample.data(), 0), static_cast<int32_t>(payload.size()));
        }
        const EncodedAudio& aac = content.audio;
        for (size_t first = 0; first < aac.packets.size(); first += 3) {
            Bytes payload = Concatenate(aac.packets, first, 3);
            std::vector<int32_t> sizes = FrameSizesOf(aac.packets, first, 3);
            const int64_t start = static_cast<int64_t>(first) * aac.frameSize;
            SampleBytes sample;
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(start * kTicksPerSecond / aac.sampleRate,
                            start * kTicksPerSecond / aac.sampleRate,
                            3LL * aac.frameSize * kTicksPerSecond / aac.sampleRate);
            EXPECT_EQ(row.writeAudio(file, sample.data(), sizes.data(), 0),
                      static_cast<int32_t>(payload.size()));
        }
        beforeClose();
        row.close(file, nullptr, nullptr);
        KTRec_SetXmpOverride(0, nullptr);

        // DumpXmpMetadata records a call itself, so the events are read before it is asked.
        bool asked = false;
        XmpMetadata seen{};
        int mode = 0;
        logLines_.clear();
        for (int i = 0; i < KTRec_EventCount(); ++i) {
            const int kind = KTRec_EventKind(i);
            if (kind == KTREC_LOG_MESSAGE || kind == KTREC_LOG_FORMAT)
                logLines_.push_back(KTRec_EventText(i));
            if (KTRec_EventKind(i) == KTREC_DUMP_XMP) asked = KTRec_EventXmp(i, &seen, &mode) == 1;
            EXPECT_NE(KTRec_EventKind(i), KTREC_SET_ERROR)
                << "code " << std::hex << KTRec_EventCode(i);
        }
        KTRec_Reset();
        const std::string packet = asked && !c.emptyText ? DumpXmpMetadata(&seen, mode) : "";
        KTRec_Reset();
        return packet;
    }
    std::string Write(const FileCase& c, const std::string& path) {
        return Write(c, path, [] {});
    }

    // The same description without XMP: what the muxer alone writes.
    std::string WriteReference(const FileCase& c) {
        FileCase reference = c;
        reference.xmpFlags = 0;
        reference.emptyText = false;
        const std::string path =
            TempPath(std::string(c.name) + "-reference" + Extension(c.container));
        Write(reference, path);
        return path;
    }

    // ffprobe and MediaInfo see the same tracks and packets in path as in reference, and say
    // nothing about either file.
    static void ExpectSameTracks(const std::string& path, const std::string& reference) {
        const std::string probed = FfprobeTracks(path);
        EXPECT_EQ(probed, FfprobeTracks(reference));
        std::istringstream lines(probed);
        int packets = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.rfind("stream|", 0) == 0 || line.rfind("packet|", 0) == 0) << line;
            packets += line.rfind("packet|", 0) == 0;
        }
        EXPECT_EQ(packets, static_cast<int>(TestContent().video.packets.size() +
                                            TestContent().audio.packets.size()));

        std::string errors, referenceErrors;
        const std::vector<MediaInfoTrack> tracks = MediaInfoTracks(path, &errors);
        const std::vector<MediaInfoTrack> expected = MediaInfoTracks(reference, &referenceErrors);
        EXPECT_EQ(errors, "");
        EXPECT_EQ(referenceErrors, "");
        ASSERT_EQ(tracks.size(), 3u);  // General, Video, Audio
        ASSERT_EQ(tracks.size(), expected.size());
        EXPECT_EQ(tracks[0].at("@type"), "General");
        for (const char* trouble : {"IsTruncated", "Conformance_Errors", "Conformance_Warnings"})
            EXPECT_EQ(tracks[0].count(trouble), 0u) << trouble;
        for (size_t i = 1; i < tracks.size(); ++i)
            EXPECT_EQ(WithoutDates(tracks[i]), WithoutDates(expected[i])) << i;

        const ProbedFile file = ProbeFile(path, true);
        const ProbedFile ref = ProbeFile(reference, true);
        ASSERT_TRUE(file.ok) << file.error;
        ASSERT_TRUE(ref.ok) << ref.error;
        ASSERT_EQ(file.packets.size(), ref.packets.size());
        for (size_t i = 0; i < file.packets.size(); ++i) {
            EXPECT_EQ(file.packets[i].pos, ref.packets[i].pos) << i;
            EXPECT_EQ(file.packets[i].hash, ref.packets[i].hash) << i;
        }
    }

    PluginLibrary plugin_;
    std::map<uint32_t, SingleStreamRow> rows_;
    int errorRecord_ = 0;
    std::vector<std::string> logLines_;  // what the plug-in logged while the last file was written
};

// Every file that asks for XMP carries the packet exactly once where readers find it; only a
// MOV without metadata keys has it in its user data, every other one in a uuid box at the end.
TEST_F(XmpBoxTest, ReadersFindThePacketOnce) {
    const FileCase cases[] = {
        {"mp4", Fourcc("CMP4"), false, 1, false},
        {"mp4-filled-in", Fourcc("CMP4"), false, 3, false},
        {"mp4-label", Fourcc("CMP4"), true, 1, false},
        {"mov-label", Fourcc("AMOV"), true, 1, false},
        {"mov", Fourcc("AMOV"), false, 1, false},
        {"mov-filled-in", Fourcc("AMOV"), false, 3, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath(std::string(c.name) + Extension(c.container));
        const std::string packet = Write(c, path);
        ASSERT_FALSE(packet.empty());
        const std::string reference = WriteReference(c);

        const bool inUserData = c.container == Fourcc("AMOV") && !c.label;
        const Bytes file = ReadAll(path);
        const std::vector<TopBox> boxes = TopLevelBoxes(file);
        std::vector<std::string> expected = Types(TopLevelBoxes(ReadAll(reference)));
        if (!inUserData) expected.push_back("uuid");
        EXPECT_EQ(Types(boxes), expected);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().offset + boxes.back().size, file.size());
        EXPECT_EQ(FindAtom(path, "XMP_"), inUserData);
        if (!inUserData) {
            // size, 'uuid', the XMP UUID, then the packet as DumpXmpMetadata made it.
            const TopBox& box = boxes.back();
            ASSERT_EQ(box.size, 24 + packet.size());
            EXPECT_EQ(Bytes(file.begin() + box.offset + 8, file.begin() + box.offset + 24),
                      Bytes(std::begin(kXmpUuid), std::end(kXmpUuid)));
            EXPECT_EQ(std::string(file.begin() + box.offset + 24, file.end()), packet);
            // Nothing the muxer wrote has moved: without metadata keys an MP4's muxer stores no
            // "xmp" entry at all, so its part is as long as without XMP.
            if (c.container == Fourcc("CMP4") && !c.label) {
                EXPECT_EQ(box.offset, ReadAll(reference).size());
            }
        }

        const std::string timeValue =
            c.xmpFlags == 3 ? std::to_string(kCreateParam) : "1234567890123";
        const std::vector<std::string> expectedXmp = {
            "[XMP-x] XMPToolkit: Vandry KT_Log",
            "[XMP-vandry] Flags: " + std::to_string(c.xmpFlags),
            "[XMP-vandry] TimeValue: " + timeValue,
            std::string("[XMP-vandry] TimeBase: ") +
                (c.xmpFlags == 3 ? "1e-07" : "0.0333666666666667"),
            std::string("[XMP-vandry] AlphaCode: ") + (c.xmpFlags == 3 ? "3" : "7"),
        };
        std::vector<std::string> xmp = ExiftoolXmp(path);
        for (std::string& line : xmp) line = std::regex_replace(line, std::regex("\\s+"), " ");
        EXPECT_EQ(xmp, expectedXmp);
        EXPECT_EQ(ExiftoolWarnings(path), "");
        ExpectSameTracks(path, reference);
    }
}

// Without XMP text nothing is added: the muxer's file is the whole file.
TEST_F(XmpBoxTest, NoTextNoBox) {
    const FileCase cases[] = {
        {"mp4-flags0", Fourcc("CMP4"), false, 0, false},
        {"mp4-flags2", Fourcc("CMP4"), false, 2, false},
        {"mp4-empty-text", Fourcc("CMP4"), false, 3, true},
        {"mp4-label-flags2", Fourcc("CMP4"), true, 2, false},
        {"mov-label-flags0", Fourcc("AMOV"), true, 0, false},
        {"mov-label-empty-text", Fourcc("AMOV"), true, 1, true},
        {"mov-flags2", Fourcc("AMOV"), false, 2, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath(std::string(c.name) + Extension(c.container));
        EXPECT_EQ(Write(c, path), "");
        const Bytes file = ReadAll(path);
        const std::vector<TopBox> boxes = TopLevelBoxes(file);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().type, "moov");
        EXPECT_EQ(boxes.back().offset + boxes.back().size, file.size());
        EXPECT_FALSE(FindAtom(path, "uuid"));
        EXPECT_FALSE(FindAtom(path, "XMP_"));
        EXPECT_EQ(ExiftoolXmp(path), std::vector<std::string>{});
        ExpectSameTracks(path, WriteReference(c));
    }
}

// A disk that fills up while the box goes out: the file is cut back to the end of the movie,
// stays readable with everything in it, and no write failure is reported. The file size limit
// stands in for the full disk; it lets the box in up to `fits` bytes.
TEST_F(XmpBoxTest, BoxThatDoesNotFitLeavesTheFileAsTheMuxerWroteIt) {
    const FileCase c{"mp4-full-disk", Fourcc("CMP4"), true, 1, false};
    const std::string whole = TempPath("whole.mp4");
    const std::string packet = Write(c, whole);
    const size_t boxSize = 24 + packet.size();
    const size_t end = ReadAll(whole).size() - boxSize;

    for (size_t fits : {size_t{0}, size_t{10}, boxSize - 1}) {
        SCOPED_TRACE(fits);
        const std::string path = TempPath("cut" + std::to_string(fits) + ".mp4");
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        Write(c, path, [&] {
            rlimit limited = before;
            limited.rlim_cur = end + fits;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        });
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        std::signal(SIGXFSZ, oldHandler);

        const Bytes file = ReadAll(path);
        EXPECT_EQ(file.size(), end);
        for (const std::string& line : logLines_) {
            for (const char* failure : {"fail", "could not", "incomplete"})
                EXPECT_EQ(line.find(failure), std::string::npos) << line;
        }
        const std::vector<TopBox> boxes = TopLevelBoxes(file);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().type, "moov");
        EXPECT_EQ(boxes.back().offset + boxes.back().size, file.size());
        EXPECT_EQ(ExiftoolWarnings(path), "");
        ExpectSameTracks(path, whole);
    }
}

}  // namespace
