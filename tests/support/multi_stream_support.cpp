/*
 * Encodes a synthetic moving picture in memory with libavcodec and hands back the packets, timed
 * in units of 100 ns. EncodeProres and EncodeH264 only choose encoder, pixel format and settings;
 * both run through Encode, which opens the context, feeds it painted frames one at a time, drains
 * packets after each, then flushes. Failures come back as text in the result's error field with ok
 * left unset. For H.264 the parameter sets are cut out of the encoder's extradata by SplitAnnexB,
 * which also works on its own.
 */
#include "support/multi_stream_support.h"

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace vtest {
namespace multi {

namespace {

// The FFmpeg free functions take the address of a pointer and null it; here that is only the
// by-value parameter.
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A picture that changes from frame to frame, so that every packet differs.
void FillPicture(AVFrame* frame, int index) {
    // Both formats halve the chroma width, but 4:2:2 keeps full chroma height where 4:2:0 halves
    // it, rounding up.
    const bool tenBit = frame->format == AV_PIX_FMT_YUV422P10LE;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame->width : (frame->width + 1) / 2;
        const int h = plane == 0 || tenBit ? frame->height : (frame->height + 1) / 2;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
            for (int x = 0; x < w; ++x) {
                // Wraps at 256: x=10, y=4, index=2, plane=1 gives 30+8+10+40 = 88, stored as 352
                // in ten bits. The largest ten-bit value is 255<<2 = 1020.
                const int v = (x * 3 + y * 2 + index * 5 + plane * 40) & 0xFF;
                if (tenBit) {
                    reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v << 2);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

// Multiplies before dividing so rounding never accumulates: at 30000/1001, frame 1 is 333666 and
// frame 3 exactly 1001000.
int64_t Ticks(int64_t frame, int fpsNum, int fpsDen) {
    return frame * 10000000LL * fpsDen / fpsNum;
}

EncodedVideo Encode(const char* encoderName, AVPixelFormat pixFmt, int width, int height,
                    int frames, int fpsNum, int fpsDen, void (*configure)(AVCodecContext*, int),
                    int option) {
    EncodedVideo out;
    out.width = width;
    out.height = height;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr) {
        out.error = std::string("no encoder ") + encoderName;
        return out;
    }
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = pixFmt;
    // One time base unit is one frame, so pts is the plain frame index that Ticks expects.
    ctx->time_base = AVRational{fpsDen, fpsNum};
    ctx->framerate = AVRational{fpsNum, fpsDen};
    ctx->thread_count = 1;
    // Must run before avcodec_open2, which reads these settings. A plain function pointer cannot
    // capture, hence the separate option argument.
    configure(ctx.get(), option);
    int r = avcodec_open2(ctx.get(), codec, nullptr);
    if (r < 0) {
        out.error = "avcodec_open2: " + AvError(r);
        return out;
    }
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    // Takes packets until the encoder wants more input (EAGAIN) or is fully flushed (EOF); both
    // count as success. Any other code stays in the shared r for the caller's message.
    auto drain = [&]() {
        while ((r = avcodec_receive_packet(ctx.get(), pkt.get())) == 0) {
            VideoFrame f;
            f.data.assign(pkt->data, pkt->data + pkt->size);
            f.pts = Ticks(pkt->pts, fpsNum, fpsDen);
            f.dts = Ticks(pkt->dts, fpsNum, fpsDen);
            f.duration = Ticks(1, fpsNum, fpsDen);
            f.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            out.frames.push_back(std::move(f));
            av_packet_unref(pkt.get());
        }
        return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
    };
    for (int i = 0; i < frames; ++i) {
        // Set again on every pass because av_frame_unref below resets these fields along with the
        // buffer.
        frame->format = pixFmt;
        frame->width = width;
        frame->height = height;
        if ((r = av_frame_get_buffer(frame.get(), 0)) < 0) {
            out.error = "av_frame_get_buffer: " + AvError(r);
            return out;
        }
        FillPicture(frame.get(), i);
        frame->pts = i;
        r = avcodec_send_frame(ctx.get(), frame.get());
        av_frame_unref(frame.get());
        // The short circuit keeps a send error in r; drain would overwrite it.
        if (r < 0 || !drain()) {
            out.error = "encoding: " + AvError(r);
            return out;
        }
    }
    // A null frame starts the flush, releasing packets the encoder still holds back.
    avcodec_send_frame(ctx.get(), nullptr);
    if (!drain()) {
        out.error = "flushing: " + AvError(r);
        return out;
    }
    if (ctx->extradata_size > 0) {
        const std::vector<uint8_t> extradata(ctx->extradata, ctx->extradata + ctx->extradata_size);
        for (const auto& unit : SplitAnnexB(extradata)) {
            if (unit.empty()) continue;
            // The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7 (SPS),
            // 0x68 gives 8 (PPS). A later unit of the same type replaces an earlier one.
            if ((unit[0] & 0x1F) == 7) out.sps = unit;
            if ((unit[0] & 0x1F) == 8) out.pps = unit;
        }
    }
    out.ok = static_cast<int>(out.frames.size()) == frames;
    if (!out.ok) out.error = "encoder gave " + std::to_string(out.frames.size()) + " packets";
    return out;
}

}  // namespace

EncodedVideo EncodeProres(int width, int height, int frames, int fpsNum, int fpsDen, int profile) {
    return Encode(
        "prores_ks", AV_PIX_FMT_YUV422P10LE, width, height, frames, fpsNum, fpsDen,
        [](AVCodecContext* ctx, int p) { ctx->profile = p; }, profile);
}

EncodedVideo EncodeH264(int width, int height, int frames, int fpsNum, int fpsDen) {
    return Encode(
        "libx264", AV_PIX_FMT_YUV420P, width, height, frames, fpsNum, fpsDen,
        [](AVCodecContext* ctx, int) {
            // Puts SPS and PPS into extradata, where Encode looks for them. Without B-frames,
            // packets leave in display order.
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            ctx->max_b_frames = 0;
            ctx->gop_size = 10;
            av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        },
        0);
}

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> units;
    const size_t n = bytes.size();
    size_t i = 0;
    // SIZE_MAX means no start code seen yet, so bytes before the first one are dropped. For 00 00
    // 00 01 67 42 00 00 01 68 the units are 67 42 and 68.
    size_t start = SIZE_MAX;
    while (i + 3 <= n) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && bytes[end - 1] == 0) --end;  // the 4-byte form's zero
                units.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start),
                                   bytes.begin() + static_cast<ptrdiff_t>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end of the input, trailing zeros included; it is empty if the
    // input ends in a start code.
    if (start != SIZE_MAX)
        units.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(start), bytes.end());
    return units;
}

}  // namespace multi
}  // namespace vtest
