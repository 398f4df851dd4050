// libavcodec encoders for the demo: the host encodes, the plug-in only packs what comes out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
}

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

namespace host {

struct EncodedPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0, dts = 0, duration = 0;  // 100-ns ticks
    bool key = false;
};

using CodecOptions = std::vector<std::pair<std::string, std::string>>;

struct VideoEncoderConfig {
    std::string encoder;  // libavcodec name: "prores_ks", "libx264", "dnxhd"
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    AVRational frameRate{25, 1};
    bool globalHeader = false;  // parameter sets in extradata rather than in the stream
    CodecOptions options;
};

class VideoEncoder {
  public:
    VideoEncoder() = default;
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    bool Open(const VideoEncoderConfig& config, std::string* error);
    // Converts an RGBA picture (BT.709, limited range) and encodes it as picture `index`.
    bool EncodeRgba(const uint8_t* rgba, int stride, int64_t index, std::string* error);
    bool Flush(std::string* error);

    std::vector<EncodedPacket>& packets() { return packets_; }
    std::vector<uint8_t> extradata() const;

  private:
    AVCodecContext* context_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<EncodedPacket> packets_;
};

struct AudioEncoderConfig {
    std::string encoder;  // "aac", "pcm_s24le", "pcm_f32be", "pcm_s16be"
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
    int sampleRate = 48000;
    int channels = 2;
    int64_t bitRate = 0;
};

class AudioEncoder {
  public:
    AudioEncoder() = default;
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    bool Open(const AudioEncoderConfig& config, std::string* error);
    // Samples per call the encoder insists on, or 0 when any count will do (PCM).
    int frameSize() const;
    // Interleaved float samples from sample `first` on; converted to the encoder's format.
    bool Encode(const float* interleaved, int count, int64_t first, std::string* error);
    bool Flush(std::string* error);

    std::vector<EncodedPacket>& packets() { return packets_; }
    std::vector<uint8_t> extradata() const;

  private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<EncodedPacket> packets_;
};

std::string AvErrorText(int code);

}  // namespace host
