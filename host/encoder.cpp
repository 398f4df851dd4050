/*
 * Wraps libavcodec so that RGBA pictures and interleaved float audio go in and packets timed in
 * 100-ns units come out. Open must succeed before any other call; then come the encode calls in
 * time order and one Flush, after which the packet list is complete. Both encoders share
 * SendAndDrain, which pushes one frame and collects whatever packets are ready, so packets pile up
 * in packets_ a varying number of calls behind the input. Failures return false with a message,
 * and the destructors free whatever a failed Open had allocated.
 */
#include "host/encoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace host {

namespace {

// 100-ns ticks: one picture at 25 fps is 400000 of them, and 1024 samples at 48000 Hz round to
// 213333.
constexpr AVRational kHostClock{1, 10000000};

// Moves every packet the encoder has ready into `out`, after those already there.
bool Drain(AVCodecContext* context, std::vector<EncodedPacket>* out, std::string* error) {
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        *error = "out of memory for an encoded packet";
        return false;
    }
    for (;;) {
        const int r = avcodec_receive_packet(context, packet);
        // EAGAIN means the encoder wants more input, EOF that a flushed encoder is empty. Both are
        // the normal way out of the loop.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            *error = std::string(context->codec->name) + " failed: " + AvErrorText(r);
            av_packet_free(&packet);
            return false;
        }
        EncodedPacket p;
        // The bytes are copied, so `packet` can be reused on the next turn.
        p.data.assign(packet->data, packet->data + packet->size);
        // Where the encoder sets no decoding time, the presentation time stands in, because
        // WriteClip orders the tracks by dts.
        const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        p.pts = av_rescale_q(packet->pts, context->time_base, kHostClock);
        p.dts = av_rescale_q(dts, context->time_base, kHostClock);
        p.duration = av_rescale_q(packet->duration, context->time_base, kHostClock);
        p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        out->push_back(std::move(p));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return true;
}

// A null frame starts the flush. Draining after every send keeps the encoder's output queue empty,
// so the next send is not turned away with EAGAIN.
bool SendAndDrain(AVCodecContext* context, AVFrame* frame, std::vector<EncodedPacket>* out,
                  std::string* error) {
    const int r = avcodec_send_frame(context, frame);
    // EOF comes back when an encoder that is already flushing is flushed again, which is harmless.
    if (r < 0 && r != AVERROR_EOF) {
        *error = std::string(context->codec->name) + " refused a frame: " + AvErrorText(r);
        return false;
    }
    return Drain(context, out, error);
}

std::vector<uint8_t> ExtradataOf(const AVCodecContext* context) {
    if (context == nullptr || context->extradata_size <= 0) return {};
    return std::vector<uint8_t>(context->extradata, context->extradata + context->extradata_size);
}

// Must run between allocating the context and avcodec_open2, since the encoder reads its options
// while opening.
bool ApplyOptions(AVCodecContext* context, const CodecOptions& options, std::string* error) {
    for (const auto& [key, value] : options) {
        // The encoder's own option first: prores_ks and dnxhd read their private "profile",
        // not the context's.
        int r = AVERROR_OPTION_NOT_FOUND;
        if (context->priv_data != nullptr)
            r = av_opt_set(context->priv_data, key.c_str(), value.c_str(), 0);
        // Only an unknown key falls through to the generic options, as "g" does for libx264. A
        // known key with a bad value keeps its error and is reported.
        if (r == AVERROR_OPTION_NOT_FOUND) r = av_opt_set(context, key.c_str(), value.c_str(), 0);
        if (r < 0) {
            *error = "option " + key + "=" + value + " rejected: " + AvErrorText(r);
            return false;
        }
    }
    return true;
}

}  // namespace

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// ---- Video ----

VideoEncoder::~VideoEncoder() {
    avcodec_free_context(&context_);
    sws_freeContext(sws_);
    av_frame_free(&frame_);
}

// Sets up the encoder, the RGBA converter and one reusable picture, all of the same size.
bool VideoEncoder::Open(const VideoEncoderConfig& config, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(config.encoder.c_str());
    if (codec == nullptr) {
        *error = "FFmpeg has no encoder " + config.encoder;
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) {
        *error = "out of memory for the " + config.encoder + " encoder";
        return false;
    }
    context_->width = config.width;
    context_->height = config.height;
    context_->pix_fmt = config.pixelFormat;
    // The inverse of the frame rate, 1/25 for 25 fps, so a picture's time stamp is simply its
    // index.
    context_->time_base = av_inv_q(config.frameRate);
    context_->framerate = config.frameRate;
    context_->sample_aspect_ratio = AVRational{1, 1};
    context_->color_primaries = AVCOL_PRI_BT709;
    context_->color_trc = AVCOL_TRC_BT709;
    context_->colorspace = AVCOL_SPC_BT709;
    context_->color_range = AVCOL_RANGE_MPEG;
    if (config.globalHeader) context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!ApplyOptions(context_, config.options, error)) return false;
    int r = avcodec_open2(context_, codec, nullptr);
    if (r < 0) {
        *error = config.encoder + " would not open: " + AvErrorText(r);
        return false;
    }
    // Source and target sizes are equal, so this changes only the pixel format and the chroma
    // resolution.
    sws_ = sws_getContext(config.width, config.height, AV_PIX_FMT_RGBA, config.width, config.height,
                          config.pixelFormat, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (sws_ == nullptr) {
        *error = "no conversion from RGBA to the encoder's picture format";
        return false;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in, limited-range BT.709 out, with neutral brightness, contrast and
    // saturation (1 << 16 is 1.0). This has to agree with the colour tags set on the context, or
    // players would show shifted colours.
    sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    frame_ = av_frame_alloc();
    if (frame_ == nullptr) {
        *error = "out of memory for a picture";
        return false;
    }
    frame_->format = config.pixelFormat;
    frame_->width = config.width;
    frame_->height = config.height;
    r = av_frame_get_buffer(frame_, 0);
    if (r < 0) {
        *error = "out of memory for a picture";
        return false;
    }
    return true;
}

bool VideoEncoder::EncodeRgba(const uint8_t* rgba, int stride, int64_t index, std::string* error) {
    // The encoder may still hold a reference to the previous picture, for instance while
    // reordering B-frames. This gives the frame a buffer of its own in that case, so drawing the
    // new picture cannot change the old one.
    if (av_frame_make_writable(frame_) < 0) {
        *error = "out of memory for a picture";
        return false;
    }
    const uint8_t* src[1] = {rgba};
    const int srcStride[1] = {stride};
    sws_scale(sws_, src, srcStride, 0, context_->height, frame_->data, frame_->linesize);
    // Counts in time_base units, so indexes must rise from call to call.
    frame_->pts = index;
    frame_->color_primaries = AVCOL_PRI_BT709;
    frame_->color_trc = AVCOL_TRC_BT709;
    frame_->colorspace = AVCOL_SPC_BT709;
    frame_->color_range = AVCOL_RANGE_MPEG;
    return SendAndDrain(context_, frame_, &packets_, error);
}

bool VideoEncoder::Flush(std::string* error) {
    return SendAndDrain(context_, nullptr, &packets_, error);
}

std::vector<uint8_t> VideoEncoder::extradata() const {
    return ExtradataOf(context_);
}

// ---- Audio ----

AudioEncoder::~AudioEncoder() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
}

// Allocates the frame without a buffer, because Encode sizes it for each block.
bool AudioEncoder::Open(const AudioEncoderConfig& config, std::string* error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(config.encoder.c_str());
    if (codec == nullptr) {
        *error = "FFmpeg has no encoder " + config.encoder;
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) {
        *error = "out of memory for the " + config.encoder + " encoder";
        return false;
    }
    context_->sample_fmt = config.sampleFormat;
    context_->sample_rate = config.sampleRate;
    av_channel_layout_default(&context_->ch_layout, config.channels);
    // One tick per sample, so time stamps are sample positions.
    context_->time_base = AVRational{1, config.sampleRate};
    context_->bit_rate = config.bitRate;
    // Puts the codec setup into the extradata, where the demo finds the AAC configuration.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = avcodec_open2(context_, codec, nullptr);
    if (r < 0) {
        *error = config.encoder + " would not open: " + AvErrorText(r);
        return false;
    }
    frame_ = av_frame_alloc();
    if (frame_ == nullptr) {
        *error = "out of memory for audio";
        return false;
    }
    return true;
}

// Returns 0 for encoders that take any block length, such as PCM; otherwise the samples per
// channel each frame must hold, except the last. Valid only after Open, which is when the encoder
// sets its frame size.
int AudioEncoder::frameSize() const {
    return (context_->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0
               ? 0
               : context_->frame_size;
}

// `count` is samples per channel and `first` the position of the first one, so `interleaved` must
// hold count times channels values. They must lie within -1 to 1, as the integer formats are
// scaled without clipping.
bool AudioEncoder::Encode(const float* interleaved, int count, int64_t first, std::string* error) {
    // Drops the previous block's buffer and resets the fields, so they are all set again below. A
    // new buffer each time leaves alone any block the encoder still holds.
    av_frame_unref(frame_);
    frame_->format = context_->sample_fmt;
    frame_->sample_rate = context_->sample_rate;
    frame_->nb_samples = count;
    av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
    if (av_frame_get_buffer(frame_, 0) < 0) {
        *error = "out of memory for audio";
        return false;
    }
    const int channels = context_->ch_layout.nb_channels;
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < channels; ++c) {
            const float v = interleaved[i * channels + c];
            switch (context_->sample_fmt) {
                // Planar: each channel has its own plane. The other formats keep the interleaved
                // order in plane 0.
                case AV_SAMPLE_FMT_FLTP:
                    reinterpret_cast<float*>(frame_->data[c])[i] = v;
                    break;
                case AV_SAMPLE_FMT_FLT:
                    reinterpret_cast<float*>(frame_->data[0])[i * channels + c] = v;
                    break;
                // The constant is a double, so the product stays exact enough that 1.0 gives
                // 2147483647; in float it would round up to 2147483648 and overflow.
                case AV_SAMPLE_FMT_S32:
                    reinterpret_cast<int32_t*>(frame_->data[0])[i * channels + c] =
                        static_cast<int32_t>(std::lrint(v * 2147483647.0));
                    break;
                // A value of 0.5 becomes 16383.5, which rounds to 16384.
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<int16_t*>(frame_->data[0])[i * channels + c] =
                        static_cast<int16_t>(std::lrint(v * 32767.0));
                    break;
                default:
                    *error = "unsupported sample format for the demo tone";
                    return false;
            }
        }
    }
    frame_->pts = first;
    return SendAndDrain(context_, frame_, &packets_, error);
}

// Releases what the encoder holds back, including the packets for a short last block.
bool AudioEncoder::Flush(std::string* error) {
    return SendAndDrain(context_, nullptr, &packets_, error);
}

std::vector<uint8_t> AudioEncoder::extradata() const {
    return ExtradataOf(context_);
}

}  // namespace host
