/*
 * Reads a media file back through FFmpeg, decodes it and records what was found, so that a written
 * file can be checked and shown. InspectFile describes the streams first, then opens a decoder for
 * each, feeds packets in the order the file yields them and finally flushes the decoders. Each
 * Decoder points into the report's stream list, so that list must not grow once decoding is set
 * up. Decoding faults are counted per stream and do not stop the run, while container faults go
 * into the report's error text and mark the file as not opened. One picture from near the middle
 * of a video stream can be saved as a PNG.
 */
#include "host/media_report.h"

#include <sys/stat.h>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace host {

namespace {

// FFmpeg's closing functions take the address of a pointer and set it to null. Here that is the
// deleter's own copy, which is enough because unique_ptr is giving up the pointer anyway.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// A zero tag means that the container gave none; the empty string makes PrintReport leave the tag
// out.
std::string TagText(uint32_t tag) {
    if (tag == 0) return {};
    char text[AV_FOURCC_MAX_STRING_SIZE] = {};
    av_fourcc_make_string(text, tag);
    return text;
}

// FFmpeg's name lookups return null for values they do not know, and building a std::string from
// null is undefined, so such names pass through here.
const char* OrDash(const char* s) {
    return s != nullptr ? s : "-";
}

// Decoding state for one stream. The context stays null when no decoder could be opened, and the
// report pointer is not owned. A targetFrame of -1 never matches, because frames are counted from
// 0.
struct Decoder {
    CodecPtr context;
    StreamReport* report = nullptr;
    int64_t targetFrame = -1;  // which picture becomes the still
    FramePtr still;
};

// Takes out every picture or audio frame that is ready. EAGAIN means the decoder wants another
// packet and EOF that it has been flushed; both are normal ends. Any other failure is counted and
// ends this round, and the next packet is still tried.
void Drain(Decoder& d, AVFrame* frame) {
    for (;;) {
        const int r = avcodec_receive_frame(d.context.get(), frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) {
            ++d.report->decodeErrors;
            if (d.report->firstError.empty()) d.report->firstError = ErrorText(r);
            return;
        }
        // A decoder may hand out a frame and flag it as damaged at the same time. Such a frame
        // counts as an error and as a decoded frame.
        if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
            ++d.report->decodeErrors;
            if (d.report->firstError.empty()) d.report->firstError = "corrupt frame";
        }
        // The count is compared before it is raised, so targetFrame is zero-based. The clone holds
        // its own reference to the picture data, which is why the unref below does not take the
        // still away.
        if (d.report->frames == d.targetFrame && !d.still) d.still.reset(av_frame_clone(frame));
        ++d.report->frames;
        av_frame_unref(frame);
    }
}

// Converts the picture to RGB, encodes it as a single PNG and writes that to path. The scaler
// context is a raw pointer, so each return between its creation and the conversion has to free it.
bool SavePng(const AVFrame* frame, const std::string& path, std::string* error) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (desc == nullptr) {
        *error = "unknown picture format";
        return false;
    }
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const AVPixelFormat target = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;

    SwsContext* sws =
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                       frame->width, frame->height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        *error = "no conversion to RGB";
        return false;
    }
    // Honour the picture's own matrix so the still looks like what a player shows.
    const int space =
        frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU709 : frame->colorspace;
    // The source range follows the picture and the output is full range. The last three arguments
    // are neutral: brightness 0, then contrast and saturation of 1.0 in 16.16 fixed point, where 1
    // << 16 stands for one.
    sws_setColorspaceDetails(sws, sws_getCoefficients(space),
                             frame->color_range == AVCOL_RANGE_JPEG, sws_getCoefficients(space), 1,
                             0, 1 << 16, 1 << 16);
    FramePtr rgb(av_frame_alloc());
    if (!rgb) {
        sws_freeContext(sws);
        *error = "out of memory";
        return false;
    }
    rgb->format = target;
    rgb->width = frame->width;
    rgb->height = frame->height;
    // Format, width and height must be set before this call, since they determine how much memory
    // it allocates. An alignment of 0 lets FFmpeg choose.
    if (av_frame_get_buffer(rgb.get(), 0) < 0) {
        sws_freeContext(sws);
        *error = "out of memory";
        return false;
    }
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize);
    sws_freeContext(sws);

    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    CodecPtr enc(png ? avcodec_alloc_context3(png) : nullptr);
    if (!enc) {
        *error = "no PNG encoder";
        return false;
    }
    enc->width = frame->width;
    enc->height = frame->height;
    enc->pix_fmt = target;
    // FFmpeg requires a time base for a video encoder. A single still has no timing, so the value
    // has no effect on the picture.
    enc->time_base = AVRational{1, 25};
    int r = avcodec_open2(enc.get(), png, nullptr);
    PacketPtr packet(av_packet_alloc());
    if (!packet) r = AVERROR(ENOMEM);
    // Each step runs only if those before it worked, so r keeps the first failure for the message
    // below. One picture yields its packet without a flush because PNG compresses every image on
    // its own.
    if (r >= 0) r = avcodec_send_frame(enc.get(), rgb.get());
    if (r >= 0) r = avcodec_receive_packet(enc.get(), packet.get());
    if (r < 0) {
        *error = "PNG encoding failed: " + ErrorText(r);
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    const bool ok = std::fwrite(packet->data, 1, static_cast<size_t>(packet->size), f) ==
                    static_cast<size_t>(packet->size);
    // fclose stands first so that the file is closed even after a short write. Its result matters
    // as well: buffered data may reach the disk only now, and a full disk can show up here.
    if (std::fclose(f) != 0 || !ok) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Adds exactly one entry per stream, in FFmpeg's order and without skipping any type. InspectFile
// relies on this when it uses one index for streams, decoders and reports.
void DescribeStreams(AVFormatContext* fmt, FileReport* report) {
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        StreamReport s;
        s.index = static_cast<int>(i);
        s.type = OrDash(av_get_media_type_string(par->codec_type));
        s.codec = avcodec_get_name(par->codec_id);
        const char* profile = avcodec_profile_name(par->codec_id, par->profile);
        if (profile != nullptr) s.profile = profile;
        s.tag = TagText(par->codec_tag);
        s.bitRate = par->bit_rate;
        // Stream durations count in the stream's own time base: 90000 units of 1/30000 make 3
        // seconds. When the container gives no duration, the report keeps its default.
        if (st->duration != AV_NOPTS_VALUE) s.duration = st->duration * av_q2d(st->time_base);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            s.width = par->width;
            s.height = par->height;
            s.pixelFormat = OrDash(av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
            // Prefers the average rate and falls back to FFmpeg's estimated base rate when no
            // average is known.
            const AVRational rate =
                st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) s.frameRate = av_q2d(rate);
            s.colour = std::string(OrDash(av_color_primaries_name(par->color_primaries))) + "/" +
                       OrDash(av_color_transfer_name(par->color_trc)) + "/" +
                       OrDash(av_color_space_name(par->color_space));
            const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
            if (matrix != nullptr) {
                s.hasRotation = true;
                // FFmpeg gives the angle in degrees counterclockwise, from -180 to 180.
                s.rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
            }
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.sampleRate = par->sample_rate;
            s.channels = par->ch_layout.nb_channels;
            s.sampleFormat =
                OrDash(av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
        }
        report->streams.push_back(s);
    }
}

}  // namespace

// Demands frames without errors from each video and audio stream; other kinds are passed over. A
// stream without a decoder fails too, because InspectFile counts that as a decoding error.
bool FileReport::Clean() const {
    if (!opened || streams.empty()) return false;
    for (const StreamReport& s : streams) {
        if (s.type != "video" && s.type != "audio") continue;
        if (s.frames == 0 || s.decodeErrors != 0) return false;
    }
    return true;
}

// Returns a report in every case, with failures described inside it. An empty stillPath means that
// no still is wanted.
FileReport InspectFile(const std::string& path, const std::string& stillPath) {
    FileReport report;
    report.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) report.fileSize = static_cast<int64_t>(st.st_size);

    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        report.error = "cannot open: " + ErrorText(r);
        return report;
    }
    // Ownership starts only here because avformat_open_input frees the context itself when it
    // fails.
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
    r = avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0) {
        report.error = "cannot read the stream parameters: " + ErrorText(r);
        return report;
    }
    report.opened = true;
    report.format = fmt->iformat->name;
    if (fmt->duration != AV_NOPTS_VALUE) report.duration = fmt->duration / double(AV_TIME_BASE);
    DescribeStreams(fmt.get(), &report);

    std::vector<Decoder> decoders(fmt->nb_streams);
    int stillStream = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* stream = fmt->streams[i];
        Decoder& d = decoders[i];
        // The pointer holds because DescribeStreams has already added every entry; adding to
        // report.streams after this could move them and leave it dangling.
        d.report = &report.streams[i];
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) {
            d.report->firstError = "no decoder";
            ++d.report->decodeErrors;
            continue;
        }
        d.context.reset(avcodec_alloc_context3(codec));
        if (!d.context || avcodec_parameters_to_context(d.context.get(), stream->codecpar) < 0) {
            // A null context marks the stream as undecodable. Its packets are still counted in the
            // reading loop, but nothing is sent to a decoder.
            d.context.reset();
            d.report->firstError = "out of memory for a decoder";
            ++d.report->decodeErrors;
            continue;
        }
        d.context->pkt_timebase = stream->time_base;
        // Asks the decoder to fail on errors it detects instead of carrying on, so that faults in
        // the file show up in the error count.
        d.context->err_recognition |= AV_EF_EXPLODE;
        // Zero lets FFmpeg pick the number of threads. Threaded decoders may hold frames back,
        // which the flush after the reading loop brings out.
        d.context->thread_count = 0;
        r = avcodec_open2(d.context.get(), codec, nullptr);
        if (r < 0) {
            d.context.reset();
            d.report->firstError = "decoder would not open: " + ErrorText(r);
            ++d.report->decodeErrors;
            continue;
        }
        // The first video stream whose decoder opened supplies the still; later ones keep a
        // targetFrame of -1.
        if (stillStream < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !stillPath.empty()) {
            stillStream = static_cast<int>(i);
            int64_t count = stream->nb_frames;
            // Without a frame count in the container, one is estimated: 3 seconds at 25 frames per
            // second give 75, and picture 37 becomes the still. If nothing is known, the first
            // picture is taken.
            if (count <= 0 && d.report->duration > 0 && d.report->frameRate > 0)
                count = static_cast<int64_t>(d.report->duration * d.report->frameRate);
            d.targetFrame = count > 0 ? count / 2 : 0;
        }
    }

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        report.error = "out of memory for reading";
        report.opened = false;
        return report;
    }
    while ((r = av_read_frame(fmt.get(), packet.get())) >= 0) {
        Decoder& d = decoders[static_cast<size_t>(packet->stream_index)];
        ++d.report->packets;
        if (d.context) {
            const int s = avcodec_send_packet(d.context.get(), packet.get());
            if (s < 0) {
                ++d.report->decodeErrors;
                if (d.report->firstError.empty()) d.report->firstError = ErrorText(s);
            }
            // Emptying the decoder after every packet makes room for the next one. This also runs
            // after a refused packet, as earlier frames may still be waiting.
            Drain(d, frame.get());
        }
        av_packet_unref(packet.get());
    }
    // End of file is the normal way out of the loop; any other code means that only part of the
    // file was read.
    if (r != AVERROR_EOF) report.error = "reading stopped early: " + ErrorText(r);
    for (Decoder& d : decoders) {
        if (!d.context) continue;
        // A null packet tells the decoder that no more input follows, so it releases frames held
        // back for reordering or by threads. Without this the last frames would be missing from
        // the count.
        avcodec_send_packet(d.context.get(), nullptr);
        Drain(d, frame.get());
    }

    if (stillStream >= 0) {
        Decoder& d = decoders[static_cast<size_t>(stillStream)];
        if (!d.still) {
            report.stillError = "no picture decoded";
        } else if (SavePng(d.still.get(), stillPath, &report.stillError)) {
            report.still = stillPath;
        }
    }
    // A read that broke off makes Clean return false, yet the stream entries stay, so PrintReport
    // can still show how far reading got. A failed still is kept apart in stillError and does not
    // count against the file.
    if (!report.error.empty()) report.opened = false;
    return report;
}

void PrintReport(const FileReport& report, std::FILE* out) {
    std::fprintf(out, "%s\n", report.path.c_str());
    // Only a file without any stream entries is called unreadable. One that failed later is
    // printed in full, with its error on the "problem" line.
    if (!report.opened && report.streams.empty()) {
        std::fprintf(out, "  unreadable: %s\n", report.error.c_str());
        return;
    }
    std::fprintf(out, "  container %s, %.1f kB, %.3f s\n", report.format.c_str(),
                 report.fileSize / 1000.0, report.duration);
    for (const StreamReport& s : report.streams) {
        std::string codec = s.codec;
        if (!s.profile.empty()) codec += " (" + s.profile + ")";
        if (!s.tag.empty()) codec += " '" + s.tag + "'";
        if (s.type == "video") {
            std::fprintf(out, "  #%d video  %s, %dx%d %s, %.3f fps, colour %s", s.index,
                         codec.c_str(), s.width, s.height, s.pixelFormat.c_str(), s.frameRate,
                         s.colour.c_str());
            if (s.hasRotation) std::fprintf(out, ", display matrix %.0f deg", s.rotation);
        } else if (s.type == "audio") {
            std::fprintf(out, "  #%d audio  %s, %d Hz, %d ch, %s", s.index, codec.c_str(),
                         s.sampleRate, s.channels, s.sampleFormat.c_str());
            if (s.bitRate > 0)
                std::fprintf(out, ", %lld kb/s", static_cast<long long>(s.bitRate / 1000));
        } else {
            std::fprintf(out, "  #%d %s  %s", s.index, s.type.c_str(), codec.c_str());
        }
        std::fprintf(out, ", %.3f s\n", s.duration);
        // The text built for the error case is a temporary that lives until the whole call has
        // finished, so the pointer from c_str stays valid while fprintf uses it.
        std::fprintf(out, "           %lld packets read back, %lld frames decoded, %s\n",
                     static_cast<long long>(s.packets), static_cast<long long>(s.frames),
                     s.decodeErrors == 0 ? "no errors"
                                         : (std::to_string(s.decodeErrors) +
                                            " errors (first: " + s.firstError + ")")
                                               .c_str());
    }
    if (!report.error.empty()) std::fprintf(out, "  problem: %s\n", report.error.c_str());
    if (!report.still.empty()) std::fprintf(out, "  still: %s\n", report.still.c_str());
    if (!report.stillError.empty())
        std::fprintf(out, "  still: not saved (%s)\n", report.stillError.c_str());
}

}  // namespace host
