// Reading written files back: libavformat for what a player sees, ffprobe for a second opinion,
// a small atom walker for the boxes FFmpeg does not expose, and libavcodec to decode the samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFrame;

namespace vtest {

struct ProbedStream {
    int index = -1;
    std::string codecType;  // "video", "audio", ... (av_get_media_type_string)
    std::string codecName;  // avcodec_get_name
    int codecId = 0;
    uint32_t codecTag = 0;
    int width = 0, height = 0;
    int pixFmt = -1;  // AVPixelFormat of codecpar->format for video
    int profile = -99, level = -99;
    int fieldOrder = 0;
    AVRational timeBase{0, 1}, rFrameRate{0, 1}, avgFrameRate{0, 1}, sampleAspect{0, 1};
    int colorPrimaries = 0, colorTrc = 0, colorSpace = 0, colorRange = 0, chromaLocation = 0;
    int bitsPerCodedSample = 0, bitsPerRawSample = 0;
    int sampleRate = 0, channels = 0;
    uint64_t channelMask = 0;  // 0 unless the layout is in native order
    int sampleFmt = -1;        // AVSampleFormat of codecpar->format for audio, decoder-independent
    int frameSize = 0, blockAlign = 0;
    int64_t bitRate = 0;          // codecpar->bit_rate after avformat_find_stream_info
    int64_t declaredBitRate = 0;  // codecpar->bit_rate as the demuxer read it from the file
    std::vector<uint8_t> extradata;
    std::map<std::string, std::string> metadata;
    bool hasDisplayMatrix = false;
    double rotation = 0.0;  // av_display_rotation_get of the display matrix, as ffprobe shows it
    int64_t duration = 0;   // in timeBase units
    int64_t startTime = 0;
    int64_t nbFrames = 0;
    int disposition = 0;
};

struct ProbedPacket {
    int streamIndex = -1;
    int64_t pts = 0, dts = 0, duration = 0;
    int64_t pos = -1;
    int flags = 0;  // AV_PKT_FLAG_*
    int size = 0;
    uint64_t hash = 0;          // Fnv1a64 of the payload
    std::vector<uint8_t> data;  // empty unless the payload was asked for
};

struct ProbedFile {
    bool ok = false;
    std::string error;
    std::string formatName;  // AVInputFormat::name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
    std::map<std::string, std::string> metadata;
    int64_t bitRate = 0;          // AVFormatContext::bit_rate after avformat_find_stream_info
    int64_t declaredBitRate = 0;  // AVFormatContext::bit_rate straight after avformat_open_input
    int64_t duration = 0;         // AV_TIME_BASE units
    int64_t startTime = 0;
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;  // in file order, when asked for

    const ProbedStream* FirstOfType(const std::string& codecType) const;
    std::vector<const ProbedPacket*> PacketsOf(int streamIndex) const;
};

ProbedFile ProbeFile(const std::string& path, bool withPackets, bool withPacketData = true);

// FNV-1a, 64 bits.
uint64_t Fnv1a64(const void* data, size_t size, uint64_t seed = 0xcbf29ce484222325ull);

// Shell command through popen; returns its standard output. exitCode gets the exit status
// (-1 when the command could not be started or did not exit normally).
std::string RunCommand(const std::string& cmd, int* exitCode = nullptr);
// Single-quoted for /bin/sh.
std::string ShellQuote(const std::string& s);
// VANDRY_FFPROBE -v error -print_format json <extraArgs> <path>; extraArgs is passed to the
// shell as written (e.g. "-show_streams -show_format").
std::string FfprobeJson(const std::string& path, const std::string& extraArgs,
                        int* exitCode = nullptr);

// Atoms of a MOV/MP4 file, walked as a tree (containers, full boxes, sample entries), so bytes in
// mdat never match by chance. Each result is the whole atom: size, type and payload.
bool FindAtom(const std::string& path, const char fourcc[4]);
std::vector<uint8_t> AtomBytes(const std::string& path, const char fourcc[4]);  // first, or empty
std::vector<std::vector<uint8_t>> AllAtoms(const std::string& path, const char fourcc[4]);
// The types on the path to every atom, e.g. "moov/trak/mdia/minf/stbl/stsd/avc1/colr".
std::vector<std::string> AtomPaths(const std::string& path);

// Big-endian readers over atom bytes; out-of-range reads abort.
uint16_t Be16(const std::vector<uint8_t>& b, size_t offset);
uint32_t Be32(const std::vector<uint8_t>& b, size_t offset);
uint64_t Be64(const std::vector<uint8_t>& b, size_t offset);
// The timescale of an mvhd or mdhd atom (either version), 0 for anything else.
uint32_t AtomTimescale(const std::vector<uint8_t>& atom);
uint32_t MovieTimescale(const std::string& path);                // mvhd
std::vector<uint32_t> MediaTimescales(const std::string& path);  // every mdhd, in track order

struct DecodedStream {
    bool ok = false;
    std::string error;
    int packets = 0;
    int framesDecoded = 0;
    int decodeErrors = 0;           // failed send/receive calls
    int corruptFrames = 0;          // frames flagged corrupt or with decode_error_flags
    std::vector<int64_t> framePts;  // best_effort_timestamp, stream time base
    // Video.
    int width = 0, height = 0, pixFmt = -1;
    std::vector<uint64_t> frameHashes;  // HashVideoFrame per frame, in output order
    // Audio.
    int sampleRate = 0, channels = 0, sampleFmt = -1;
    int64_t samplesDecoded = 0;  // per channel
    std::vector<float> samples;  // interleaved, every format converted to float
    std::vector<uint8_t> raw;    // decoder output as is: packed formats interleaved,
                                 // planar formats plane after plane within each frame
};

// Decodes every packet of one stream of a file with libavcodec (single thread; strict means
// AV_EF_EXPLODE so bitstream damage counts as an error rather than being concealed). The
// demuxer's edit list applies, so AAC priming samples do not come out.
DecodedStream DecodeAllFrames(const std::string& path, int streamIndex, bool strict = true);
// What a decoder needs to know about a stream before its first packet. ProRes takes its alpha
// handling from the codec tag, PCM its layout from the rate and channel count.
struct DecoderSetup {
    int codecId = 0;
    uint32_t codecTag = 0;
    std::vector<uint8_t> extradata;
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0;
    int bitsPerCodedSample = 0, blockAlign = 0;

    static DecoderSetup FromStream(const ProbedStream& stream);
};

// The same over packets held in memory, e.g. what a test encoded itself.
DecodedStream DecodePackets(const DecoderSetup& setup,
                            const std::vector<std::vector<uint8_t>>& packets, bool strict = true);

// Fnv1a64 over the visible bytes of every plane (row padding excluded), with the format and
// size mixed in; 0 for a frame without a known pixel format.
uint64_t HashVideoFrame(const AVFrame* frame);

}  // namespace vtest
