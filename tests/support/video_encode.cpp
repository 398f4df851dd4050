/*
 * Turns generated pictures into encoded packets through libavcodec and checks them by decoding
 * them again. Settings become an opened encoder context, and one reusable frame is painted and
 * sent for each picture. Packets are drained after each send and once more after the flush, all
 * collecting in one result object. Its success flag is set last, after the packets have decoded
 * without errors to the requested number of frames, so an early return leaves it false with an
 * error text. The remaining functions convert H.264 units between start-code and length-prefixed
 * forms and rescale times.
 */
#include "support/video_encode.h"

#include <cstring>
#include <memory>

#include "support/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace vtest {

namespace {

// The libav free functions take the address of a pointer and null it. These deleters receive the
// pointer by value, so they pass the address of their own copy.
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A diagonal ramp per plane that shifts with the frame index, inside the legal range of the
// component's depth, so that every frame differs and no encoder sees a flat picture.
void FillPicture(AVFrame* frame, int index) {
    // Plane, step and depth come from the pixel format's descriptor, so one loop serves planar
    // formats of different depths and chroma subsampling. Component 3, alpha where the format has
    // it, is filled at full size like luma.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& comp = desc->comp[c];
        const bool chroma = c == 1 || c == 2;
        const int w = chroma ? AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w) : frame->width;
        const int h = chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        const int depth = comp.depth;
        // For 8 bits this gives low 16 and span 218, so values run from 16 to 233; for 10 bits,
        // low 64 and span 875 give 64 to 938.
        const int low = 16 << (depth - 8);
        const int span = (219 << (depth - 8)) - 1;
        uint8_t* plane = frame->data[comp.plane];
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The remainder is taken before low is added. In 8-bit luma, x=100, y=0, index 0
                // gives 300 % 218 = 82, stored as 98.
                const int v = low + ((x * 3 + y * 2 + index * 7 + c * 40) << (depth - 8)) % span;
                if (depth > 8) {
                    auto* row =
                        reinterpret_cast<uint16_t*>(plane + y * frame->linesize[comp.plane]);
                    // The descriptor's step is in bytes, so it is halved to index 16-bit samples.
                    row[x * (comp.step / 2)] = static_cast<uint16_t>(v);
                } else {
                    plane[y * frame->linesize[comp.plane] + x * comp.step] =
                        static_cast<uint8_t>(v);
                }
            }
        }
    }
}

// Moves every packet that is ready into the result. EAGAIN (the encoder wants another frame) and
// EOF (the flush is complete) both count as success; other negative codes set the error.
bool Drain(AVCodecContext* ctx, AVPacket* pkt, EncodedVideo* out) {
    for (;;) {
        const int r = avcodec_receive_packet(ctx, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            out->error = "avcodec_receive_packet: " + AvError(r);
            return false;
        }
        EncodedVideoPacket p;
        // The bytes are copied out because the same packet is reused and its buffer is released
        // below.
        p.data.assign(pkt->data, pkt->data + pkt->size);
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        // An unset duration becomes one tick, which is one frame because the time base is the
        // inverse of the frame rate.
        p.duration = pkt->duration > 0 ? pkt->duration : 1;
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out->packets.push_back(std::move(p));
        av_packet_unref(pkt);
    }
}

}  // namespace

std::vector<std::vector<uint8_t>> EncodedVideo::Payloads() const {
    std::vector<std::vector<uint8_t>> out;
    for (const EncodedVideoPacket& p : packets) out.push_back(p.data);
    return out;
}

EncodedVideo EncodeTestPictures(const VideoEncodeSettings& s) {
    EncodedVideo out;
    const AVCodec* codec = avcodec_find_encoder_by_name(s.encoder.c_str());
    if (codec == nullptr) {
        out.error = "no encoder " + s.encoder;
        return out;
    }
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = s.pixFmt;
    ctx->time_base = av_inv_q(s.frameRate);
    ctx->framerate = s.frameRate;
    ctx->bit_rate = s.bitRate;
    ctx->max_b_frames = s.maxBFrames;
    ctx->profile = s.profile;
    ctx->gop_size = 12;
    ctx->thread_count = 1;
    if (s.globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* raw = nullptr;
    for (const auto& option : s.options)
        av_dict_set(&raw, option.first.c_str(), option.second.c_str(), 0);
    // These are set after the caller's options, so they replace entries with the same key.
    if (s.encoder == "libx264") {
        av_dict_set(&raw, "preset", "veryfast", 0);
        if (s.maxBFrames > 0) {
            const std::string params = "bframes=" + std::to_string(s.maxBFrames) + ":b-adapt=0";
            av_dict_set(&raw, "x264-params", params.c_str(), 0);
        }
    }
    std::unique_ptr<AVDictionary, DictFree> options(raw);
    // avcodec_open2 frees the dictionary it is given and puts one with the unused entries in its
    // place. Ownership is therefore given up for the call and taken back afterwards, on failure
    // too.
    AVDictionary* dict = options.release();
    const int opened = avcodec_open2(ctx.get(), codec, &dict);
    options.reset(dict);
    if (opened < 0) {
        out.error = "avcodec_open2(" + s.encoder + "): " + AvError(opened);
        return out;
    }
    // Whatever is left was not recognised by the encoder. A misspelled option thus fails here
    // instead of being silently ignored; the empty key with the suffix flag fetches the first
    // leftover.
    if (av_dict_count(options.get()) > 0) {
        out.error = "encoder " + s.encoder + " did not take option " +
                    av_dict_get(options.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)->key;
        return out;
    }

    // Read after the open, since the encoder may fill in or adjust these values and creates the
    // extradata then.
    out.encoder = codec->name;
    out.codecId = codec->id;
    out.codecTag = ctx->codec_tag;
    out.width = ctx->width;
    out.height = ctx->height;
    out.pixFmt = ctx->pix_fmt;
    out.profile = ctx->profile;
    out.bitRate = ctx->bit_rate;
    out.timeBase = ctx->time_base;
    if (ctx->extradata != nullptr && ctx->extradata_size > 0)
        out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);

    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    // Format and size must be set before av_frame_get_buffer, which computes the plane sizes from
    // them.
    frame->format = s.pixFmt;
    frame->width = s.width;
    frame->height = s.height;
    int r = av_frame_get_buffer(frame.get(), 0);
    if (r < 0) {
        out.error = "av_frame_get_buffer: " + AvError(r);
        return out;
    }
    for (int i = 0; i < s.frames; ++i) {
        // The encoder may still hold a reference to the previous picture's buffer. This gives the
        // frame a buffer of its own in that case, so painting can't alter a picture still waiting
        // to be encoded.
        r = av_frame_make_writable(frame.get());
        if (r < 0) {
            out.error = "av_frame_make_writable: " + AvError(r);
            return out;
        }
        FillPicture(frame.get(), i);
        frame->pts = i;
        r = avcodec_send_frame(ctx.get(), frame.get());
        if (r < 0) {
            out.error = "avcodec_send_frame: " + AvError(r);
            return out;
        }
        if (!Drain(ctx.get(), pkt.get(), &out)) return out;
    }
    // A null frame starts the flush: the encoder releases the packets it was holding back, and the
    // drain then runs to EOF.
    avcodec_send_frame(ctx.get(), nullptr);
    if (!Drain(ctx.get(), pkt.get(), &out)) return out;

    if (out.codecId == AV_CODEC_ID_H264) {
        for (const std::vector<uint8_t>& unit : SplitStartCodeUnits(out.extradata)) {
            if (unit.empty()) continue;
            // The low five bits of the first byte are the NAL unit type: 0x67 gives 7 (SPS) and
            // 0x68 gives 8 (PPS). Empty units are skipped above because they have no such byte.
            const int type = unit[0] & 0x1F;
            if (type == 7 && out.sps.empty()) out.sps = unit;
            if (type == 8 && out.pps.empty()) out.pps = unit;
        }
    }

    DecoderSetup setup;
    setup.codecId = out.codecId;
    setup.codecTag = out.codecTag;
    setup.extradata = out.extradata;
    setup.width = out.width;
    setup.height = out.height;
    const DecodedStream decoded = DecodePackets(setup, out.Payloads());
    if (!decoded.ok || decoded.decodeErrors != 0 || decoded.corruptFrames != 0 ||
        decoded.framesDecoded != s.frames) {
        out.error = "the encoder's own output does not decode cleanly: " + decoded.error;
        return out;
    }
    out.frameHashes = decoded.frameHashes;
    out.ok = true;
    return out;
}

EncodedVideo EncodeH264(int width, int height, int frames, int maxBFrames, AVRational frameRate) {
    VideoEncodeSettings s;
    s.encoder = "libx264";
    s.width = width;
    s.height = height;
    s.frames = frames;
    s.maxBFrames = maxBFrames;
    s.frameRate = frameRate;
    return EncodeTestPictures(s);
}

// Bytes before the first start code are dropped, and a buffer without one yields no units. Two
// adjacent start codes yield an empty unit, so callers must check before reading the first byte.
std::vector<std::vector<uint8_t>> SplitStartCodeUnits(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> units;
    const size_t n = data.size();
    // Positions just after each start code.
    std::vector<size_t> starts;
    std::vector<size_t> codeBegins;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a 4-byte start code, not to the preceding
            // unit. In 00 00 00 01 67 00 00 01 68 the codes begin at 0 and 5 and the units start
            // at 4 and 8, giving {67} and {68}.
            const size_t begin = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            codeBegins.push_back(begin);
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? codeBegins[k + 1] : n;
        units.emplace_back(data.begin() + static_cast<ptrdiff_t>(starts[k]),
                           data.begin() + static_cast<ptrdiff_t>(end));
    }
    return units;
}

std::vector<uint8_t> ToLengthPrefixed(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& unit : units) {
        // The size excludes the prefix itself: a unit of 300 bytes is preceded by 00 00 01 2C.
        const auto size = static_cast<uint32_t>(unit.size());
        out.push_back(static_cast<uint8_t>(size >> 24));
        out.push_back(static_cast<uint8_t>(size >> 16));
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

std::vector<uint8_t> ToStartCodes(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& unit : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

int64_t ToHostTicks(int64_t time, AVRational timeBase) {
    // With a time base of 1/25, time 3 becomes 1200000 ticks; with 1/30, time 2 rounds to 666667.
    return av_rescale_q(time, timeBase, AVRational{1, 10000000});
}

}  // namespace vtest
