// Video writing: one packet per host sample, H.264 in the form the muxer keeps (and the host's
// buffer left in start-code form), and the NAL-unit splitter that the interface offers beside it.
#include <cstdint>
#include <cstring>

#include "interface/catalogues.h"
#include "muxer/avc_record.h"
#include "muxer/borrowed_packet.h"
#include "muxer/byte_order.h"
#include "muxer/ffmpeg_muxer.h"
#include "muxer/fourcc_groups.h"
#include "muxer/nal_units.h"
#include "muxer/time_base_rules.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

int64_t AddWrapping(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

constexpr int kNalSliceNonIdr = 1;
constexpr int kNalSliceIdr = 5;

}  // namespace

int32_t CFFMpegMuxer::WriteVideo(MediaSample* sample) {
    if (sample == nullptr || videoStream_ == nullptr || formatContext_ == nullptr) return 0;
    const int32_t length = sample->video.length;
    if (length <= 0 || sample->video.data == nullptr) return 0;

    const Fourcc fourcc = mediaInfo_.video.fourcc;
    AVPacket packet;
    InitBorrowedPacket(&packet);
    packet.data = sample->video.data;
    packet.size = length;
    bool rewriteAfter = false;
    if (FindEncoderCodecId(fourcc, nullptr) == AV_CODEC_ID_H264 &&
        !PrepareH264Packet(sample->video.data, length, &packet, &rewriteAfter)) {
        return 0;
    }

    const AVRational streamTimeBase = videoStream_->time_base;
    if (mode_ == 1) {
        if (fourcc_groups::IsHostClock(fourcc)) {
            // Already in the stream's units. The duration goes along too: without it the track
            // would end where its last sample begins, and readers would drop that picture.
            packet.pts = sample->pts;
            packet.dts = sample->dts;
            packet.duration = sample->duration;
        } else {
            packet.pts = av_rescale_q(sample->pts, kHostTimeBase, streamTimeBase);
            packet.dts = av_rescale_q(sample->dts, kHostTimeBase, streamTimeBase);
            packet.duration = av_rescale_q(sample->duration, kHostTimeBase, streamTimeBase);
        }
    } else if (IsValidTimeBase(videoTimeBase_)) {
        packet.pts = av_rescale_q(frameCounter_, videoTimeBase_, streamTimeBase);
    }

    if (sample->keyFrame != 0) packet.flags |= AV_PKT_FLAG_KEY;
    packet.stream_index = videoStream_->index;

    if (videoCodecContext_ != nullptr) {
// FFmpeg 6 replaced the field with a 64-bit one; the counter is the same.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(59, 59, 100)
        videoCodecContext_->frame_num = frameCounter_;
#else
        videoCodecContext_->frame_number = frameCounter_;
#endif
    }

    if (extradataPending_) InstallFirstSampleExtradata(packet.data, packet.size);
    const bool accepted = SubmitPacket(&packet);
    // The host gets its sample back in start-code form, as without pass-through; the rewrite
    // touches the prefixes alone.
    if (rewriteAfter) LengthPrefixesToStartCodes(sample->video.data, static_cast<uint32_t>(length));
    if (frameCounter_ == 0) DescribeVideoStream(sample->video.data, length);
    frameCounter_ = static_cast<int32_t>(static_cast<uint32_t>(frameCounter_) + 1u);
    return accepted ? length : 0;
}

int32_t CFFMpegMuxer::WriteVideoNalUnits(MediaSample* sample) {
    if (sample == nullptr || sample->video.data == nullptr || sample->video.length <= 0) return 0;

    MediaSample unit;
    std::memcpy(&unit, sample, sizeof unit);
    int64_t pts = sample->pts;
    int64_t dts = sample->dts;
    const int64_t step = sample->duration;

    uint8_t* const begin = sample->video.data;
    uint8_t* const end = begin + sample->video.length;
    // Bytes before the first 4-byte start code belong to no unit and are skipped; a buffer
    // without one writes nothing.
    uint8_t* p = const_cast<uint8_t*>(FindStartCode4(begin, sample->video.length));
    if (p == nullptr) return 0;

    int32_t total = 0;
    while (p < end) {
        // p is at a start code, so at least 4 bytes remain.
        const auto rest = static_cast<int32_t>(end - p - 4);
        const uint8_t* next = FindStartCode4(p + 4, rest);
        const auto n = static_cast<int32_t>((next != nullptr ? next : end) - p);
        // A start code with no type byte of its own is not a unit: skipped.
        const int type = n >= 5 ? (p[4] & 0x1F) : 0;
        if (type == kNalSliceNonIdr || type == kNalSliceIdr) {
            WriteBe32(p, static_cast<uint32_t>(n - 4));
            total += n;
            unit.video.data = p;
            unit.video.length = n;
            unit.pts = pts;
            unit.dts = dts;
            unit.duration = step;
            unit.keyFrame = type == kNalSliceIdr ? 1 : 0;
            WriteVideo(&unit);
            pts = AddWrapping(pts, step);
            dts = AddWrapping(dts, step);
        }
        p += n;
    }
    return total;
}

int32_t CFFMpegMuxer::IsNalSplitFourcc() {
    return fourcc_groups::IsNalSplit(mediaInfo_.video.fourcc) ? 1 : 0;
}

bool CFFMpegMuxer::PrepareH264Packet(uint8_t* data, int32_t length, AVPacket* packet,
                                     bool* rewriteAfter) {
    const auto size = static_cast<uint32_t>(length);
    const H264FormDecision decision = DecideH264Form(data, size, h264Form_);
    if (decision.settled) h264Form_ = decision.form;
    if (h264PassThrough_ && decision.form == H264Form::kLengthPrefixed && decision.validChain) {
        *rewriteAfter = true;
        return true;
    }
    if (decision.form != H264Form::kStartCodes && LengthPrefixesToStartCodes(data, size) == 0)
        return false;
    if (!h264PassThrough_) return true;
    AnnexBToMuxerUnits(data, size, &muxerUnits_);
    // A sample in which the muxer finds no unit at all would be stored as no bytes; it is not
    // written.
    if (muxerUnits_.empty() || muxerUnits_.size() > static_cast<size_t>(INT32_MAX)) return false;
    packet->data = muxerUnits_.data();
    packet->size = static_cast<int>(muxerUnits_.size());
    return true;
}
