// A small Windows host for qv_Vandry.dll, run under Wine: it loads the plug-in with plain
// LoadLibraryW from a folder that is neither its own nor the working directory, as the real host
// does, checks the tables and the log, writes three files with samples encoded by the FFmpeg that
// ships with the plug-in, and reads them back. Usage:
//   windows_host write PLUGIN_FOLDER OUTPUT_FOLDER   the full run; also lists the files written
//                                                    in OUTPUT_FOLDER\written.txt
//   windows_host missing PLUGIN_FOLDER OUTPUT_FOLDER a plug-in folder without FFmpeg
// Prints one line per check and, last, "N passed, M failed"; exits non-zero on any failure.

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/audio_encode.h"
#include "support/host_abi.h"
#include "support/media_probe.h"
#include "support/video_encode.h"
#include "windows_api.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/log.h>
}

using namespace vtest;

namespace {

// Host times count 100 ns ticks. A block of 1920 samples at 48000 Hz lasts 1920 * 10000000 / 48000
// = 400000 ticks, the same as one picture at 25 frames per second.
constexpr int64_t kTicksPerSecond = 10000000;

// Shared by all checks. wmain prints both at the end, and a non-zero gFailed alone is enough to
// make the exit code 1.
int gPassed = 0, gFailed = 0;

// Counts and prints, but never stops the run: a caller whose next step depends on the result has
// to test the condition again and return by itself.
void Check(bool ok, const std::string& what, const std::string& detail = std::string()) {
    (ok ? gPassed : gFailed)++;
    // The detail, often a whole stretch of log, is printed for a failure alone, so a passing check
    // stays on one line.
    const bool explain = !ok && !detail.empty();
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), explain ? ": " : "",
                explain ? detail.c_str() : "");
    // Flushed per line, so the checks already done stay visible if a later call into the plug-in
    // brings the process down.
    std::fflush(stdout);
}

// wchar_t is 16 bits on Windows, so copying unit by unit into a u16string keeps surrogate pairs
// intact before the conversion to UTF-8.
std::string Utf8Of(const std::wstring& text) {
    return Utf8(std::u16string(text.begin(), text.end()));
}

std::wstring WideOf(const std::string& utf8) {
    const std::u16string text = U16(utf8);
    return std::wstring(text.begin(), text.end());
}

// The log that the stand-in KT_Log.dll appends to; the checks look at what came after a mark.
class Log {
  public:
    // Both runs construct the Log before the PluginLibrary, so KT_LOG_FILE is already in the
    // environment when the plug-in and its logging DLL come in.
    explicit Log(std::string path) : path_(std::move(path)) {
        _putenv_s("KT_LOG_FILE", path_.c_str());  // ASCII: the folder is the script's own
        // Removes the log of an earlier run, whose lines could otherwise satisfy a Contains check
        // in this one.
        DeleteFileA(path_.c_str());
    }
    // Reads the file afresh on every call, since another module appends to it. Binary mode keeps
    // the string's length equal to the byte offset that Mark stores, and a file that does not
    // exist yet gives an empty string.
    std::string All() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Mark() { mark_ = All().size(); }
    // The size test covers a log that has not grown and one shorter than the mark, where substr
    // would throw std::out_of_range.
    std::string SinceMark() const {
        const std::string all = All();
        return all.size() > mark_ ? all.substr(mark_) : std::string();
    }

  private:
    std::string path_;
    size_t mark_ = 0;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives the text to look for in the log: eight upper-case hex digits with leading zeros, so
// 0x0300001F becomes " code=0x0300001F".
std::string SetErrorText(uint32_t code) {
    char text[32];
    std::snprintf(text, sizeof text, " code=0x%08X", code);
    return text;
}

// The names in the module's export directory.
std::vector<std::string> ExportedNames(void* module) {
    std::vector<std::string> names;
    // A module handle is the address at which the image is mapped, so adding a relative virtual
    // address from the headers to it gives a usable pointer.
    const auto* base = static_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // Without an export directory its address is 0 too, and the code below would read the DOS
    // header as an export table.
    if (dir.Size == 0) return names;
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // The PE format keeps this table sorted by name, which lets CheckExports compare the result
    // with a fixed list. Exports that have an ordinal but no name do not show up in it.
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    return names;
}

// The full path of a loaded module, or "" when no module of that name is loaded.
std::string LoadedModulePath(const wchar_t* name) {
    // Finds a module that is already in the process and neither loads it nor adds a reference, so
    // asking does not change what the checks measure.
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr) return std::string();
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
    return Utf8Of(std::wstring(path, length));
}

// Compares the file's immediate parent folder, ignoring case by ordinal rules: "C:\P\a.dll"
// matches "c:\p". The folder has to come without a trailing backslash, since the part cut from the
// file has none.
bool SameFolder(const std::string& file, const std::string& folder) {
    const size_t separator = file.find_last_of("\\/");
    if (separator == std::string::npos) return false;
    return CompareStringOrdinal(WideOf(file.substr(0, separator)).c_str(), -1,
                                WideOf(folder).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// ---- Samples as a host hands them over ----

struct Sample {
    // Picks the callback in WriteSamples and the list in Interleave; when false, the sample is
    // audio and frameSizes must be filled.
    bool video = false;
    std::vector<uint8_t> payload;
    std::vector<int32_t> frameSizes;  // audio: count, then each frame's size
    // In host ticks. Audio has pts equal to dts; for video they can differ, because B-frames are
    // sent in decoding order.
    int64_t pts = 0, dts = 0, duration = 0;
    bool key = false;
};

struct FilePlan {
    std::string name;  // UTF-8
    uint32_t container = 0;
    // Two separate descriptions, each with its own half filled in. WriteMultiStream passes them
    // one per stream, while WriteSingleStream merges them into one.
    MediaInfoBytes video, audio;
    // Codec configuration handed over apart from the samples. The ProRes and DNxHR plans leave all
    // three empty, which reaches the plug-in as length 0.
    std::vector<uint8_t> sps, pps, audioConfig;
    std::vector<Sample> samples;  // in the order they are written
    int videoCodecId = 0, audioCodecId = 0;
    size_t videoPackets = 0, audioPackets = 0;  // AAC: one packet per frame; PCM: not counted
    int64_t pcmSamples = 0;                     // PCM: samples per channel; AAC: not counted
    bool audioBatched = false;  // beside ProRes audio is queued: a write may answer 0
};

// Taking the fourcc as an array of exactly five chars makes the compiler reject a literal that is
// not four characters long, which is why AAC is written "AAC " with a space.
void DescribeVideo(MediaInfoBytes& m, const char (&fourcc)[5], int width, int height, double rate) {
    m.SetNoVideo(0);
    m.SetVideoFourcc(Fourcc(fourcc));
    m.SetVideoWidth(width);
    m.SetVideoHeight(height);
    m.SetVideoFramerate(rate);
    m.SetVideoBitrate(20000000);
}

void DescribeAudio(MediaInfoBytes& m, const char (&fourcc)[5], int rate, int channels, int bits) {
    m.SetNoAudio(0);
    m.SetAudioFourcc(Fourcc(fourcc));
    m.SetAudioSamplerate(rate);
    m.SetAudioChannels(channels);
    // The rate of uncompressed audio: 48000 * 2 * 24 = 2304000 bits per second. For a compressed
    // codec the caller has to overwrite it afterwards, as H264Plan does.
    m.SetAudioBitrate(rate * channels * bits);
    m.SetAudioBitsPerSample(bits);
}

// Video samples, then the audio that covers each, as a host interleaves them.
void AddVideo(FilePlan& plan, const EncodedVideo& video, bool lengthPrefixed) {
    // Keeps the encoder's packet order, which is decoding order; Interleave relies on it when it
    // merges by dts.
    for (const EncodedVideoPacket& p : video.packets) {
        Sample s;
        s.video = true;
        // For H.264 the start codes between units are replaced by length prefixes; ProRes and
        // DNxHR packets go through unchanged.
        s.payload = lengthPrefixed ? ToLengthPrefixed(SplitStartCodeUnits(p.data)) : p.data;
        s.pts = ToHostTicks(p.pts, video.timeBase);
        s.dts = ToHostTicks(p.dts, video.timeBase);
        s.duration = ToHostTicks(p.duration, video.timeBase);
        s.key = p.key;
        plan.samples.push_back(std::move(s));
    }
    plan.videoPackets = video.packets.size();
}

// PCM in `frames` samples of `frameSamples` each, with the tone's bytes in the given width.
void AddPcm(FilePlan& plan, int rate, int channels, int bytesPerSample, int frames,
            int frameSamples) {
    // The tone is made in one piece and then cut, so it runs on across block borders instead of
    // starting again in each block.
    const std::vector<uint8_t> s16be =
        PcmS16beTone(rate, channels, frames * frameSamples);  // big-endian 16-bit
    for (int f = 0; f < frames; ++f) {
        Sample s;
        for (int i = 0; i < frameSamples * channels; ++i) {
            // Byte offset of one 16-bit value in the whole tone: for f = 1, 1920 samples, 2
            // channels and i = 0 it is 1920 * 2 * 2 = 7680.
            const size_t at = (static_cast<size_t>(f) * frameSamples * channels + i) * 2;
            if (bytesPerSample == 2) {  // s16be as it is
                s.payload.push_back(s16be[at]);
                s.payload.push_back(s16be[at + 1]);
            } else {  // s24le, the plug-in's 24-bit order
                // Widens by putting the 16 bits on top and a zero byte below: the value 0x1234,
                // stored as 12 34, becomes 00 34 12, which is 0x123400 in little-endian order.
                s.payload.push_back(0);
                s.payload.push_back(s16be[at + 1]);
                s.payload.push_back(s16be[at]);
            }
        }
        // One frame that fills the payload: for 24-bit stereo blocks of 1920 samples this is {1,
        // 11520}.
        s.frameSizes = {1, static_cast<int32_t>(s.payload.size())};
        s.pts = s.dts = static_cast<int64_t>(f) * frameSamples * kTicksPerSecond / rate;
        // Taken as the next block's start minus this one's, so that blocks join without gaps even
        // at rates where the division rounds.
        s.duration = static_cast<int64_t>(f + 1) * frameSamples * kTicksPerSecond / rate - s.pts;
        plan.samples.push_back(std::move(s));
    }
    // Counted per channel, so the channel count does not enter: 12 blocks of 1920 give 23040.
    // CheckReadBack compares this with the decoded count.
    plan.pcmSamples = static_cast<int64_t>(frames) * frameSamples;
}

void AddAac(FilePlan& plan, const EncodedAudio& aac) {
    for (size_t i = 0; i < aac.packets.size(); ++i) {
        Sample s;
        s.payload = aac.packets[i];
        // The same layout as for PCM, a count followed by the sizes, here for the single packet i.
        s.frameSizes = FrameSizesOf(aac.packets, i, 1);
        const int64_t first = static_cast<int64_t>(i) * aac.frameSize;
        s.pts = s.dts = first * kTicksPerSecond / aac.sampleRate;
        // The difference of two rounded times, so rounding does not add up. With 1024 samples at
        // 48000 Hz the starts are 0, 213333, 426666 and 640000, and the durations 213333, 213333
        // and 213334.
        s.duration = (first + aac.frameSize) * kTicksPerSecond / aac.sampleRate - s.pts;
        plan.samples.push_back(std::move(s));
    }
    // A non-zero count also turns on the audio packet check in CheckReadBack, which the PCM plans
    // skip by leaving it 0.
    plan.audioPackets = aac.packets.size();
    plan.audioConfig = aac.extradata;
}

// Orders the samples by time, audio first on a tie, as a host sends them.
void Interleave(FilePlan& plan) {
    std::vector<Sample> video, audio, all;
    // Splits into two lists without reordering either, so the merge below keeps the order within a
    // track. The plan's own samples are moved from here and replaced at the end.
    for (Sample& s : plan.samples) (s.video ? video : audio).push_back(std::move(s));
    size_t v = 0, a = 0;
    while (v < video.size() || a < audio.size()) {
        // Video is compared by dts, not pts: with B-frames the pts jumps back and forth along the
        // sending order, while dts does not. When one list runs out, the rest of the other
        // follows.
        const bool takeAudio =
            a < audio.size() && (v >= video.size() || audio[a].pts <= video[v].dts);
        all.push_back(std::move(takeAudio ? audio[a++] : video[v++]));
    }
    plan.samples = std::move(all);
}

// Writes every sample through the given callbacks; each must answer with its payload's size,
// except batched audio, which is written later.
bool WriteSamples(const FilePlan& plan, const std::function<int32_t(void*)>& writeVideo,
                  const std::function<int32_t(void*, int32_t*)>& writeAudio) {
    // One bad answer makes the result false but does not end the loop, so the remaining samples
    // are still offered to the plug-in.
    bool allWritten = true;
    for (const Sample& s : plan.samples) {
        std::vector<uint8_t> payload = s.payload;  // the H.264 path rewrites in place
        std::vector<int32_t> frameSizes = s.frameSizes;
        SampleBytes sample;
        int32_t written = 0;
        if (s.video) {
            sample.SetVideoPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetKeyFrame(s.key ? 1 : 0);
            sample.SetTimes(s.pts, s.dts, s.duration);
            written = writeVideo(sample.data());
        } else {
            sample.SetAudioPayload(payload.data(), static_cast<int32_t>(payload.size()));
            sample.SetTimes(s.pts, s.dts, s.duration);
            written = writeAudio(sample.data(), frameSizes.data());
            // The answer for queued audio says nothing about this sample, so it is not judged
            // here. The PCM sample count in CheckReadBack shows whether all of it arrived.
            if (plan.audioBatched) continue;
        }
        allWritten = allWritten && written == static_cast<int32_t>(s.payload.size());
    }
    return allWritten;
}

// The order matters: extra data is set before the file exists, then come create, the samples and
// close. The file is complete for reading back after close, so CheckReadBack must run after this
// returns.
bool WriteSingleStream(const PluginLibrary& plugin, const FilePlan& plan, const std::string& path,
                       const std::function<void()>& afterCreate) {
    const SingleStreamRow row = plugin.SingleStream(plan.container);
    // Returns false without a check of its own; the caller's "every sample written" check reports
    // it.
    if (row.row == nullptr) return false;
    // Called with a null first argument, as there is no file yet; create has to find the
    // configuration already set.
    row.setVideoExtraData(nullptr, plan.sps.data(), static_cast<int32_t>(plan.sps.size()),
                          plan.pps.data(), static_cast<int32_t>(plan.pps.size()));
    row.setAudioExtraData(nullptr, plan.audioConfig.data(),
                          static_cast<int32_t>(plan.audioConfig.size()), 0);
    // The distance between the two parts is taken as the size of both, so the audio part is copied
    // with the length of the video part.
    constexpr size_t kPartSize = MediaInfoBytes::kAudio - MediaInfoBytes::kVideo;
    MediaInfoBytes info;
    // Each half is copied from the description that has it filled in, to the same offset in the
    // merged one.
    info.SetBytes(MediaInfoBytes::kVideo, plan.video.bytes() + MediaInfoBytes::kVideo, kPartSize);
    info.SetBytes(MediaInfoBytes::kAudio, plan.audio.bytes() + MediaInfoBytes::kAudio, kPartSize);
    info.SetNoVideo(0);
    info.SetNoAudio(0);
    info.SetFileFourcc(plan.container);
    const std::u16string path16 = U16(path);
    void* file = row.create(path16.c_str(), info.data(), 0);
    Check(file != nullptr, plan.name + ": CreateMediaFile");
    if (file == nullptr) return false;
    // Runs after a successful create and before the first sample. Both callers in RunWrite pass an
    // empty function.
    afterCreate();
    const bool written = WriteSamples(
        plan, [&](void* s) { return row.writeVideo(file, s, 0); },
        [&](void* s, int32_t* sizes) { return row.writeAudio(file, s, sizes, 1); });
    row.close(file, nullptr, nullptr);
    // These settings were made without a file handle, so closing the file is followed by resetting
    // both to null and length 0 before the next plan begins.
    row.setAudioExtraData(nullptr, nullptr, 0, 0);
    row.setVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
    return written;
}

bool WriteMultiStream(const PluginLibrary& plugin, const FilePlan& plan, const std::string& path) {
    const MultiStreamRow row = plugin.MultiStream(plan.container);
    if (row.row == nullptr) return false;
    void* handle = row.create();
    if (handle == nullptr) return false;
    // The && skips the audio stream when video is refused; created is then false, init is not
    // called and no sample is written.
    const bool added = row.addStreamInfo(handle, kStreamVideo, 1, 0, 0, plan.video.data()) == 1 &&
                       row.addStreamInfo(handle, kStreamAudio, 1, 1, 1, plan.audio.data()) == 1;
    // VideoBlob takes the PPS first and the SPS second, the reverse of setVideoExtraData in the
    // single-stream path.
    const std::vector<uint8_t> videoBlob = VideoBlob(plan.pps, plan.sps);
    // Extra data goes in after the streams are added and before init opens the file. Streams 0 and
    // 1 are video and audio here and in the write calls below.
    row.writeExtraData(handle, 0, videoBlob.data(), static_cast<int32_t>(videoBlob.size()));
    const std::vector<uint8_t> audioBlob = AudioBlob(plan.audioConfig);
    row.writeExtraData(handle, 1, audioBlob.data(), static_cast<int32_t>(audioBlob.size()));
    const std::u16string path16 = U16(path);
    const bool created = added && row.init(handle, plan.container, path16.c_str(), 0) == 1;
    Check(created, plan.name + ": AddStreamInfoMultiStream and InitMediaFileMultiStream");
    bool written = false;
    if (created) {
        written = WriteSamples(
            plan, [&](void* s) { return row.write(handle, 0, s, nullptr); },
            [&](void* s, int32_t* sizes) { return row.write(handle, 1, s, sizes); });
    }
    // Reached after a failed init as well, because the handle exists from create on.
    row.close(handle);
    return written;
}

// Reads a written file back with the FFmpeg beside the plug-in: both tracks, every video packet
// and, for AAC, every audio packet, each decoding without error.
void CheckReadBack(const FilePlan& plan, const std::string& path) {
    const ProbedFile probed = ProbeFile(path, true, false);
    Check(probed.ok && probed.streams.size() == 2, plan.name + ": opens with two tracks",
          probed.error);
    // Everything below indexes streams 0 and 1, so a file that did not open or has another number
    // of tracks ends here.
    if (!probed.ok || probed.streams.size() != 2) return;
    Check(probed.streams[0].codecId == plan.videoCodecId &&
              probed.streams[1].codecId == plan.audioCodecId,
          plan.name + ": video then audio of the written codecs");
    const size_t videoPackets = probed.PacketsOf(0).size();
    Check(videoPackets == plan.videoPackets, plan.name + ": every video packet",
          std::to_string(videoPackets) + " of " + std::to_string(plan.videoPackets));
    // PCM packet borders are up to the container, so a PCM plan leaves this count 0 and is checked
    // by decoded samples instead.
    if (plan.audioPackets > 0) {
        const size_t audioPackets = probed.PacketsOf(1).size();
        Check(audioPackets == plan.audioPackets, plan.name + ": every audio packet",
              std::to_string(audioPackets) + " of " + std::to_string(plan.audioPackets));
    }
    for (int stream = 0; stream < 2; ++stream) {
        const DecodedStream decoded = DecodeAllFrames(path, stream);
        // At least one frame is required, since a stream that yields nothing would also have no
        // errors.
        Check(decoded.ok && decoded.decodeErrors == 0 && decoded.corruptFrames == 0 &&
                  decoded.framesDecoded > 0,
              plan.name + (stream == 0 ? ": video decodes cleanly" : ": audio decodes cleanly"),
              decoded.error + " (" + std::to_string(decoded.decodeErrors) + " errors)");
        // Expects 12 * 1920 = 23040 samples for the ProRes plan and 10 * 1920 = 19200 for DNxHR;
        // the AAC plan has 0 here and skips the check.
        if (stream == 1 && plan.pcmSamples > 0) {
            Check(
                decoded.samplesDecoded == plan.pcmSamples,
                plan.name + ": every PCM sample" +
                    (plan.audioBatched ? ", the queued ones included" : ""),
                std::to_string(decoded.samplesDecoded) + " of " + std::to_string(plan.pcmSamples));
        }
    }
}

// ---- The plans ----

FilePlan ProresPlan() {
    FilePlan plan;
    // Accents and Japanese characters take the file name beyond ASCII, so the path conversion is
    // tested too. RunWrite spells out the same name for its first create.
    plan.name = u8"prores_422hq_pcm24_\u00e9t\u00e9_\u65e5\u672c.mov";
    plan.container = Fourcc("AMOV");
    VideoEncodeSettings settings;
    settings.encoder = "prores_ks";
    settings.width = 320;
    settings.height = 180;
    settings.pixFmt = AV_PIX_FMT_YUV422P10LE;
    settings.frames = 12;
    settings.options = {{"profile", "hq"}};
    const EncodedVideo video = EncodeTestPictures(settings);
    Check(video.ok, "encode ProRes 422 HQ with prores_ks", video.error);
    DescribeVideo(plan.video, "apch", settings.width, settings.height, 25.0);
    DescribeAudio(plan.audio, "PCMB", 48000, 2, 24);
    AddVideo(plan, video, false);
    // 12 blocks of 1920 samples at 48000 Hz last 0.48 s, exactly as long as 12 pictures at 25
    // frames per second.
    AddPcm(plan, 48000, 2, 3, 12, 1920);
    plan.videoCodecId = AV_CODEC_ID_PRORES;
    // The PCMB fourcc is used for both widths. With 24 bits per sample the track must read back as
    // little-endian, with 16 bits, as in DnxhrPlan, as big-endian.
    plan.audioCodecId = AV_CODEC_ID_PCM_S24LE;
    // Makes WriteSamples ignore the answers to audio writes; the other two plans leave it false
    // and have every answer checked.
    plan.audioBatched = true;
    Interleave(plan);
    return plan;
}

FilePlan DnxhrPlan() {
    FilePlan plan;
    plan.name = "dnxhr_hq_pcm16.mov";
    plan.container = Fourcc("AMOV");
    VideoEncodeSettings settings;
    settings.encoder = "dnxhd";
    settings.width = 640;
    settings.height = 360;
    // The dnxhr_hq profile is 8-bit 4:2:2, so the encoder needs this format, unlike the 10-bit one
    // used for ProRes.
    settings.pixFmt = AV_PIX_FMT_YUV422P;
    settings.frames = 10;
    settings.options = {{"profile", "dnxhr_hq"}};
    const EncodedVideo video = EncodeTestPictures(settings);
    Check(video.ok, "encode DNxHR HQ with dnxhd", video.error);
    DescribeVideo(plan.video, "AVHD", settings.width, settings.height, 25.0);
    plan.video.SetDnxProfile(3);
    DescribeAudio(plan.audio, "PCMB", 48000, 2, 16);
    AddVideo(plan, video, false);
    // Two bytes per sample selects the big-endian branch of AddPcm, which matches the codec
    // expected below.
    AddPcm(plan, 48000, 2, 2, 10, 1920);
    plan.videoCodecId = AV_CODEC_ID_DNXHD;
    plan.audioCodecId = AV_CODEC_ID_PCM_S16BE;
    Interleave(plan);
    return plan;
}

FilePlan H264Plan() {
    FilePlan plan;
    plan.name = "h264_aac_multistream.mp4";
    plan.container = Fourcc("CMP4");
    const EncodedVideo video = EncodeH264(320, 240, 30, 2, AVRational{30000, 1001});
    Check(video.ok, "encode H.264 with libx264 and B-frames", video.error);
    const EncodedAudio aac = EncodeAacTone(48000, 2, 128000, 47);
    Check(aac.ok, "encode AAC", aac.error);
    DescribeVideo(plan.video, "VT64", 320, 240, 30000.0 / 1001.0);
    DescribeAudio(plan.audio, "AAC ", 48000, 2, 16);
    // Replaces the 48000 * 2 * 16 = 1536000 that DescribeAudio worked out for uncompressed audio
    // with the rate given to the AAC encoder.
    plan.audio.SetAudioBitrate(128000);
    plan.sps = video.sps;
    plan.pps = video.pps;
    // Converts the packets to length-prefixed units. It does not fill in the SPS and PPS, which
    // are therefore copied from the encoder result first.
    AddVideo(plan, video, true);
    AddAac(plan, aac);
    plan.videoCodecId = AV_CODEC_ID_H264;
    plan.audioCodecId = AV_CODEC_ID_AAC;
    Interleave(plan);
    return plan;
}

// ---- The runs ----

// The KT_Log.dll the plug-in loaded: LogMessage at ordinal 1, LogFormat at 2, set_error and
// DumpXmpMetadata (under this compiler's name for it) beside them, and nothing else.
void CheckKtLog() {
    HMODULE log = GetModuleHandleW(L"KT_Log.dll");
    Check(log != nullptr, "the plug-in loaded KT_Log.dll");
    if (log == nullptr) return;
    const auto byOrdinal = [&](WORD ordinal) {
        // GetProcAddress takes an ordinal in place of a name when the pointer's low word holds it
        // and the rest is zero.
        return reinterpret_cast<void*>(GetProcAddress(log, MAKEINTRESOURCEA(ordinal)));
    };
    const auto byName = [&](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(log, name));
    };
    // An ordinal and a name that belong to the same export resolve to the same address, so equal
    // pointers prove the numbering.
    Check(byName("LogMessage") != nullptr && byOrdinal(1) == byName("LogMessage") &&
              byName("LogFormat") != nullptr && byOrdinal(2) == byName("LogFormat"),
          "KT_Log.dll: LogMessage is ordinal 1, LogFormat ordinal 2");
    const std::vector<std::string> names = ExportedNames(log);
    size_t xmp = 0;
    // Searches for a part of the name, because a C++ export carries its compiler's decoration
    // around it.
    for (const std::string& name : names) xmp += Contains(name, "DumpXmpMetadata") ? 1 : 0;
    // Four names in total, together with the two found above, set_error and exactly one
    // DumpXmpMetadata, leave no room for a further export.
    Check(names.size() == 4 && byName("set_error") != nullptr && xmp == 1,
          "KT_Log.dll: exports LogMessage, LogFormat, set_error and DumpXmpMetadata only",
          std::to_string(names.size()) + " names");
}

// Loads the plug-in, checks its exports, tables and their log lines.
void CheckExports(const PluginLibrary& plugin, Log& log) {
    Check(plugin.ok(), "LoadLibraryW finds the three exports", plugin.error());
    if (!plugin.ok()) return;
    const std::vector<std::string> names = ExportedNames(plugin.handle());
    // Listed alphabetically, because the vector comparison depends on order and the export table
    // is sorted.
    const std::vector<std::string> expected = {"GetEncoders", "GetFileFormats",
                                               "GetFileMultiStreamFormats"};
    Check(names == expected,
          "exports exactly GetEncoders, GetFileFormats, GetFileMultiStreamFormats",
          std::to_string(names.size()) + " names");

    // Set before the table lookups, so that the lines they log fall after the mark.
    log.Mark();
    const SingleStreamRow mov = plugin.SingleStream(Fourcc("AMOV"));
    const SingleStreamRow mp4 = plugin.SingleStream(Fourcc("CMP4"));
    Check(mov.row && mp4.row && mov.create && mov.writeVideo && mov.writeAudio && mov.close &&
              mp4.create && mp4.setVideoExtraData && mp4.setAudioExtraData,
          "GetFileFormats has AMOV and CMP4 rows with their callbacks");
    const MultiStreamRow multiMov = plugin.MultiStream(Fourcc("AMOV"));
    const MultiStreamRow multiMp4 = plugin.MultiStream(Fourcc("CMP4"));
    Check(multiMov.row && multiMp4.row && multiMp4.create && multiMp4.addStreamInfo &&
              multiMp4.init && multiMp4.write && multiMp4.close && multiMp4.writeExtraData,
          "GetFileMultiStreamFormats has AMOV and CMP4 rows with their callbacks");
    const uint8_t* encoders = plugin.Encoders();
    // Starts at 1, so a null list cannot pass for one whose first word is 0.
    uint32_t firstEncoder = 1;
    // Copied with memcpy because the list comes as plain bytes, with no promise about alignment.
    if (encoders != nullptr) std::memcpy(&firstEncoder, encoders, sizeof firstEncoder);
    Check(encoders != nullptr && firstEncoder == 0, "GetEncoders returns an empty list");
    const std::string lines = log.SinceMark();
    CheckKtLog();
    Check(Contains(lines, "qv_Vandry.dll: Return file formats...") &&
              Contains(lines, "qv_Vandryff: GetFileMultiStreamFormats...") &&
              Contains(lines, "qv_codecs.dll: return Encoders..."),
          "each export logs its line", lines);
}

// Creates with a description the plug-in cannot take and checks the codes it reports.
void CheckRefused(const PluginLibrary& plugin, Log& log, const std::string& folder,
                  const std::string& what, uint32_t container, const char (&videoFourcc)[5],
                  const std::vector<uint32_t>& codes) {
    // The row is always the AMOV one; the bad container fourcc goes into the description alone, so
    // create gets to see and refuse it. A missing row has already been reported by CheckExports.
    const SingleStreamRow row = plugin.SingleStream(Fourcc("AMOV"));
    if (row.row == nullptr) return;
    MediaInfoBytes info;
    DescribeVideo(info, videoFourcc, 320, 240, 25.0);
    info.SetFileFourcc(container);
    info.SetErrorHandle(reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EED)));
    log.Mark();
    const std::u16string path = U16(folder + "\\refused.mov");
    void* file = row.create(path.c_str(), info.data(), 0);
    if (file != nullptr) row.close(file, nullptr, nullptr);
    const std::string lines = log.SinceMark();
    size_t at = 0;
    bool inOrder = true;
    for (uint32_t code : codes) {
        // Each search starts where the previous code was found, so {0x090000D5, 0x0300001F} passes
        // only if the first code was logged ahead of the second.
        at = lines.find(SetErrorText(code), at);
        inOrder = inOrder && at != std::string::npos;
        if (at == std::string::npos) break;
    }
    Check(file == nullptr && inOrder, what, lines);
}

// A locale whose numbers have a decimal comma, as a host in Germany may set; "" if none exists.
std::string SetCommaLocale() {
    for (const char* name : {"de-DE", "German_Germany.1252", "German", "fr-FR"}) {
        // Locale names differ between systems, so one that is not known here just moves on to the
        // next.
        if (std::setlocale(LC_ALL, name) == nullptr) continue;
        char text[8];
        // Formats a number to prove the comma, since setlocale succeeding does not tell which
        // decimal separator the locale uses.
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        if (std::strcmp(text, "1,5") == 0) return name;
    }
    // A candidate may have been set and still failed the comma test, so the default is restored.
    // On success the locale stays active and the caller must reset it.
    std::setlocale(LC_ALL, "C");
    return std::string();
}

int RunWrite(const std::string& pluginFolder, const std::string& outFolder) {
    Log log(outFolder + "\\kt_log.txt");
    PluginLibrary plugin(pluginFolder + "\\qv_Vandry.dll");
    CheckExports(plugin, log);
    // Nothing below can run without the plug-in; the 1 makes the exit code non-zero as well.
    if (!plugin.ok()) return 1;
    // Holds only as long as neither the exports nor this host has touched FFmpeg, so no encoding
    // or probing may be moved above it.
    Check(GetModuleHandleW(L"avformat-59.dll") == nullptr, "the exports load no FFmpeg");

    CheckRefused(plugin, log, outFolder, "an unknown container fourcc reports 0x090000D4",
                 Fourcc("XXXX"), "apch", {0x090000D4});
    CheckRefused(plugin, log, outFolder,
                 "an unknown video fourcc reports 0x090000D5, then 0x0300001F", Fourcc("AMOV"),
                 "zzzz", {0x090000D5, 0x0300001F});

    std::vector<std::string> written;
    // The first create loads FFmpeg for the plug-in; only then does this host load it for its
    // own encoders, from the same folder.
    {
        const std::string path =
            outFolder + "\\" + u8"prores_422hq_pcm24_\u00e9t\u00e9_\u65e5\u672c.mov";
        const SingleStreamRow row = plugin.SingleStream(Fourcc("AMOV"));
        MediaInfoBytes info;
        DescribeVideo(info, "apch", 320, 180, 25.0);
        info.SetFileFourcc(Fourcc("AMOV"));
        const std::u16string path16 = U16(path);
        void* file = row.row ? row.create(path16.c_str(), info.data(), 0) : nullptr;
        Check(file != nullptr, "a first CreateMediaFile succeeds");
        if (file != nullptr) row.close(file, nullptr, nullptr);
        // Clears away the file of this trial create, so that the ProRes run below starts without
        // one under the same name.
        DeleteFileW(WideOf(path).c_str());
        for (const wchar_t* dll : {L"avutil-57.dll", L"avcodec-59.dll", L"avformat-59.dll"}) {
            const std::string loaded = LoadedModulePath(dll);
            // An empty path means the DLL is not loaded at all; a path in another folder means
            // Windows found a different copy.
            Check(!loaded.empty() && SameFolder(loaded, pluginFolder),
                  "the plug-in loaded " + Utf8Of(dll) + " from its own folder", loaded);
        }
    }
    // The first direct FFmpeg call in this run, so it has to stay below the block above. Keeps
    // anything less than an error out of the output between the check lines.
    av_log_set_level(AV_LOG_ERROR);

    FilePlan prores = ProresPlan();
    const std::string proresPath = outFolder + "\\" + prores.name;
    Check(WriteSingleStream(plugin, prores, proresPath, [] {}),
          prores.name + ": every sample written (single-stream)");
    // Runs even after a failed write, so the output also shows what did reach the file.
    CheckReadBack(prores, proresPath);
    written.push_back(prores.name);

    FilePlan dnxhr = DnxhrPlan();
    const std::string dnxhrPath = outFolder + "\\" + dnxhr.name;
    Check(WriteSingleStream(plugin, dnxhr, dnxhrPath, [] {}),
          dnxhr.name + ": every sample written (single-stream)");
    CheckReadBack(dnxhr, dnxhrPath);
    written.push_back(dnxhr.name);

    // Multi-stream, with the host in a locale that writes 29,97: the log must still say 29.97.
    FilePlan h264 = H264Plan();
    const std::string h264Path = outFolder + "\\" + h264.name;
    // Set after H264Plan has encoded and before the plug-in writes, so the comma locale is in
    // force for the multi-stream calls under test.
    const std::string locale = SetCommaLocale();
    Check(!locale.empty(), "a locale with a decimal comma can be set");
    log.Mark();
    Check(WriteMultiStream(plugin, h264, h264Path),
          h264.name + ": every sample written (multi-stream)");
    const std::string lines = log.SinceMark();
    // 30000 / 1001 is 29.97002997, which prints as 29.970030 with six decimals; formatted under
    // the comma locale it would read 29,970030 and not be found.
    Check(Contains(lines, "framerate=29.970030,"),
          "the log's frame rate has a decimal point in locale " + locale, lines);
    // Back to the default before the read-back, so the comma stays confined to the calls being
    // tested.
    std::setlocale(LC_ALL, "C");
    CheckReadBack(h264, h264Path);
    written.push_back(h264.name);

    // For the read-back on Linux: name, video packets, audio packets and PCM samples per channel
    // (0: not counted).
    std::ofstream list(WideOf(outFolder + "\\written.txt").c_str(), std::ios::binary);
    // One tab-separated line per file, with the name in UTF-8; binary mode keeps the line end a
    // single byte. The ProRes line ends in 0 audio packets and 23040 samples.
    for (const FilePlan* plan : {&prores, &dnxhr, &h264})
        list << plan->name << '\t' << plan->videoPackets << '\t' << plan->audioPackets << '\t'
             << plan->pcmSamples << '\n';
    // Failed checks do not show in this value; wmain adds them through gFailed.
    return 0;
}

// With no FFmpeg beside the plug-in, the exports still answer and a create fails, naming the
// missing DLL in the log.
int RunMissing(const std::string& pluginFolder, const std::string& outFolder) {
    // A log name of its own, so this run does not delete the log of a full run in the same output
    // folder.
    Log log(outFolder + "\\kt_log_missing.txt");
    PluginLibrary plugin(pluginFolder + "\\qv_Vandry.dll");
    CheckExports(plugin, log);
    if (!plugin.ok()) return 1;
    const SingleStreamRow row = plugin.SingleStream(Fourcc("AMOV"));
    MediaInfoBytes info;
    DescribeVideo(info, "apch", 320, 180, 25.0);
    info.SetFileFourcc(Fourcc("AMOV"));
    info.SetErrorHandle(reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EED)));
    const std::string path = outFolder + "\\no_ffmpeg.mov";
    // The second attempt makes sure that a failed load leaves nothing behind that changes the
    // outcome: it must fail again and log the reason anew, hence the new mark on each pass.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        log.Mark();
        const std::u16string path16 = U16(path);
        void* file = row.row ? row.create(path16.c_str(), info.data(), 0) : nullptr;
        if (file != nullptr) row.close(file, nullptr, nullptr);
        const std::string lines = log.SinceMark();
        // The log must name avutil-57.dll in particular and carry the error code as well as the
        // text; a null file alone is not enough.
        Check(file == nullptr && Contains(lines, "cannot load FFmpeg library") &&
                  Contains(lines, "avutil-57.dll") && Contains(lines, SetErrorText(0x0300001F)),
              "without FFmpeg, create " + std::to_string(attempt) +
                  " fails and the log names the missing DLL",
              lines);
    }
    // INVALID_FILE_ATTRIBUTES is the answer for a path that does not exist, so neither attempt may
    // have left even an empty file.
    Check(GetFileAttributesW(WideOf(path).c_str()) == INVALID_FILE_ATTRIBUTES,
          "without FFmpeg, no file is left");
    return 0;
}

}  // namespace

// wmain: the folders may have names outside the ANSI code page.
int wmain(int argc, wchar_t** argv) {
    // The program name and exactly three arguments; a wrong call exits with 2, apart from the 1
    // used for failed checks.
    if (argc != 4) {
        std::fprintf(stderr, "usage: windows_host write|missing PLUGIN_FOLDER OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string mode = Utf8Of(argv[1]);
    const std::string pluginFolder = Utf8Of(argv[2]);
    const std::string outFolder = Utf8Of(argv[3]);
    // Neither the plug-in's folder nor this program's: the plug-in must not rely on either.
    SetCurrentDirectoryW(argv[3]);
    // Any mode other than "missing" starts the full run.
    const int status =
        mode == "missing" ? RunMissing(pluginFolder, outFolder) : RunWrite(pluginFolder, outFolder);
    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    // Either an early return from the run or a single failed check gives exit code 1.
    return status != 0 || gFailed != 0 ? 1 : 0;
}
