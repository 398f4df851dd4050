/*
 * Produces audio for tests from one sine formula, ToneAt, either encoded to AAC through libavcodec
 * or written out as 16-bit PCM. The encoder path opens a codec context, then alternates between
 * sending one frame of tone and draining the packets it yields until the requested number is
 * collected. Failures are reported in the result's error text with ok left false. FrameSizesOf and
 * Concatenate then turn the same range of packets into a size list and a payload, so both must be
 * given equal first and count.
 */
#include "support/audio_encode.h"

#include <cmath>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace vtest {

namespace {

// The free function wants the address of the pointer so that it can null it; here that is the
// by-value parameter, which is why a deleter can pass it. The two structs below work the same way.
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The sample index counts from the start of the tone, not of the frame, so the phase runs on
// across frames. Channel 1 of a 440 Hz tone is 550 Hz. The amplitude is 0.5.
double ToneAt(int sampleRate, int channel, int64_t sample, double hz) {
    const double pi = 3.14159265358979323846;
    return 0.5 *
           std::sin(2.0 * pi * (hz + 110.0 * channel) * static_cast<double>(sample) / sampleRate);
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

EncodedAudio EncodeAacTone(int sampleRate, int channels, int64_t bitRate, int packets,
                           uint64_t layoutMask, double hz) {
    EncodedAudio out;
    out.sampleRate = sampleRate;
    out.channels = channels;
    out.bitRate = bitRate;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) {
        out.error = "no aac encoder";
        return out;
    }
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = sampleRate;
    // Planar float: one plane of samples per channel, which the fill loop below relies on.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = bitRate;
    if (layoutMask != 0) {
        av_channel_layout_from_mask(&ctx->ch_layout, layoutMask);
        // A mask of 0x3 describes two speakers, so with channels set to 6 the call ends here with
        // an error.
        if (ctx->ch_layout.nb_channels != channels) {
            out.error = "layout mask does not have " + std::to_string(channels) + " channels";
            return out;
        }
    } else {
        av_channel_layout_default(&ctx->ch_layout, channels);
    }
    // One tick is one sample, which is why the frame's pts can simply be the running sample count.
    ctx->time_base = AVRational{1, sampleRate};
    int r = avcodec_open2(ctx.get(), codec, nullptr);
    if (r < 0) {
        out.error = "avcodec_open2: " + AvError(r);
        return out;
    }
    // The frame size and the extradata are filled in by avcodec_open2, so they can only be read
    // after it.
    out.frameSize = ctx->frame_size;
    out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);

    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    int64_t next = 0;
    while (static_cast<int>(out.packets.size()) < packets) {
        // These fields must be in place before av_frame_get_buffer, which sizes the planes from
        // them. They are set again on each pass because av_frame_unref resets the frame.
        frame->nb_samples = ctx->frame_size;
        frame->format = ctx->sample_fmt;
        frame->sample_rate = sampleRate;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if ((r = av_frame_get_buffer(frame.get(), 0)) < 0) {
            out.error = "av_frame_get_buffer: " + AvError(r);
            return out;
        }
        for (int c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
            for (int s = 0; s < frame->nb_samples; ++s)
                plane[s] = static_cast<float>(ToneAt(sampleRate, c, next + s, hz));
        }
        frame->pts = next;
        next += frame->nb_samples;
        r = avcodec_send_frame(ctx.get(), frame.get());
        // The encoder keeps its own reference to what it needs. Dropping ours ahead of the error
        // check covers both outcomes.
        av_frame_unref(frame.get());
        if (r < 0) {
            out.error = "avcodec_send_frame: " + AvError(r);
            return out;
        }
        // One frame may yield no packet at first. The drain goes on after the wanted number is
        // reached, but the surplus is only released, not stored.
        while ((r = avcodec_receive_packet(ctx.get(), pkt.get())) == 0) {
            if (static_cast<int>(out.packets.size()) < packets)
                out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt.get());
        }
        // EAGAIN is the normal end of the drain and means that the encoder wants another frame;
        // other codes end the run as an error.
        if (r != AVERROR(EAGAIN)) {
            out.error = "avcodec_receive_packet: " + AvError(r);
            return out;
        }
    }
    out.ok = true;
    return out;
}

std::vector<uint8_t> PcmS16beTone(int sampleRate, int channels, int samples, double hz) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(samples) * channels * 2);
    for (int s = 0; s < samples; ++s) {
        for (int c = 0; c < channels; ++c) {
            // Half amplitude times 32767 rounds to at most 16384 either way, well inside int16_t.
            // The unsigned copy makes the shift plain: -2 becomes FFFE and is stored as FF, FE.
            const auto v = static_cast<int16_t>(std::lround(ToneAt(sampleRate, c, s, hz) * 32767));
            const auto u = static_cast<uint16_t>(v);
            out.push_back(static_cast<uint8_t>(u >> 8));
            out.push_back(static_cast<uint8_t>(u & 0xff));
        }
    }
    return out;
}

// For packets of 10, 20 and 30 bytes, first 1 and count 2 give {2, 20, 30}. A range past the end
// throws from at().
std::vector<int32_t> FrameSizesOf(const std::vector<std::vector<uint8_t>>& packets, size_t first,
                                  size_t count) {
    std::vector<int32_t> sizes{static_cast<int32_t>(count)};
    for (size_t i = first; i < first + count; ++i)
        sizes.push_back(static_cast<int32_t>(packets.at(i).size()));
    return sizes;
}

std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& packets, size_t first,
                                 size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = first; i < first + count; ++i)
        out.insert(out.end(), packets.at(i).begin(), packets.at(i).end());
    return out;
}

}  // namespace vtest
