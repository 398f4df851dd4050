#include "host/video_timeline.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace host {

namespace {

constexpr AVRational kHostClock{1, 10000000};

}  // namespace

VideoTimeline::~VideoTimeline() {
    if (parser_ != nullptr) av_parser_close(parser_);
    avcodec_free_context(&parserContext_);
}

bool VideoTimeline::Start(const AVStream* stream, const VideoMapping& mapping, std::string* error) {
    timeBase_ = stream->time_base;
    h264_ = stream->codecpar->codec_id == AV_CODEC_ID_H264;
    form_ = mapping.h264Form;
    prefixBytes_ = mapping.prefixBytes;
    if (!h264_) return true;
    // The parser reads each picture's order count from its slice headers (and the parameter
    // sets from the configuration bytes or the stream), which is what display order needs.
    parser_ = av_parser_init(AV_CODEC_ID_H264);
    parserContext_ = avcodec_alloc_context3(nullptr);
    if (parser_ == nullptr || parserContext_ == nullptr ||
        avcodec_parameters_to_context(parserContext_, stream->codecpar) < 0) {
        *error = "out of memory for the H.264 parser";
        return false;
    }
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // every packet is one picture already
    return true;
}

void VideoTimeline::Add(const AVPacket* packet) {
    Entry e{packet->pts, packet->dts, packet->duration, segment_, 0};
    if (packet->pts == AV_NOPTS_VALUE) missingPts_ = true;
    if (packet->dts == AV_NOPTS_VALUE) missingDts_ = true;
    if (h264_ && packet->data != nullptr && packet->size > 0) {
        const size_t size = static_cast<size_t>(packet->size);
        std::vector<NalUnit> units;
        if (form_ == H264Form::kStartCodes) {
            units = SplitStartCodes(packet->data, size);
        } else {
            SplitLengthPrefixed(packet->data, size, prefixBytes_, &units);
        }
        // An IDR picture starts the order counts afresh, and every picture before it is shown
        // before it.
        const bool idr = std::any_of(units.begin(), units.end(),
                                     [](const NalUnit& u) { return NalTypeOf(u) == kNalIdr; });
        if (idr && !entries_.empty()) e.segment = ++segment_;
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_, parserContext_, &out, &outSize, packet->data, packet->size,
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        e.order = parser_->output_picture_number;
    }
    entries_.push_back(e);
}

bool VideoTimeline::Finish(AVRational rate, std::string* error) {
    const size_t n = entries_.size();
    times_.assign(n, PacketTimes{});
    how_.clear();
    if (n == 0) return true;

    std::vector<int64_t> pts(n);
    if (!missingPts_) {
        for (size_t i = 0; i < n; ++i) {
            const Entry& e = entries_[i];
            pts[i] = av_rescale_q(e.pts, timeBase_, kHostClock);
            times_[i].duration =
                e.duration > 0 ? av_rescale_q(e.duration, timeBase_, kHostClock) : 0;
        }
        how_ = "decoding times rebuilt from the presentation times";
    } else {
        if (rate.num <= 0 || rate.den <= 0) {
            *error =
                "the video has no time stamps and no frame rate to make them from (give one "
                "with --rate)";
            return false;
        }
        // Display order: by segment, then by picture order count; other codecs show their
        // pictures in the order they come.
        std::vector<size_t> shown(n);
        std::iota(shown.begin(), shown.end(), size_t{0});
        if (h264_) {
            std::stable_sort(shown.begin(), shown.end(), [this](size_t a, size_t b) {
                const Entry& x = entries_[a];
                const Entry& y = entries_[b];
                return x.segment != y.segment ? x.segment < y.segment : x.order < y.order;
            });
        }
        const AVRational frame = av_inv_q(rate);
        for (size_t r = 0; r < n; ++r) {
            const int64_t start = av_rescale_q(static_cast<int64_t>(r), frame, kHostClock);
            pts[shown[r]] = start;
            times_[shown[r]].duration =
                av_rescale_q(static_cast<int64_t>(r + 1), frame, kHostClock) - start;
        }
        char text[160];
        std::snprintf(text, sizeof text, "times made from the frame rate, %.3f fps, %s",
                      av_q2d(rate),
                      h264_ ? "in the order of the pictures' H.264 order counts"
                            : "in the order the pictures come");
        how_ = text;
    }

    // Decoding times: the presentation times in increasing order, moved back as little as it
    // takes for no picture to be decoded after it is shown.
    std::vector<int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    int64_t shift = 0;
    for (size_t i = 0; i < n; ++i) shift = std::max(shift, sorted[i] - pts[i]);
    for (size_t i = 0; i < n; ++i) {
        times_[i].pts = pts[i];
        times_[i].dts = sorted[i] - shift;
    }
    return true;
}

}  // namespace host
