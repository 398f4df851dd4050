// The video stream's description of its pictures, completed from the first sample: the host's
// record carries no field order or pixel aspect (nor, for H.264, any colour), but the pictures
// do, and the movie header is written only at the trailer.
#include <cstddef>
#include <cstdint>

#include "muxer/ffmpeg_muxer.h"
#include "muxer/picture_description.h"

void CFFMpegMuxer::DescribeVideoStream(const uint8_t* data, int32_t length) {
    if (videoStream_ == nullptr || data == nullptr || length <= 0) return;
    const auto size = static_cast<size_t>(length);
    PictureDescription description;
    switch (videoStream_->codecpar->codec_id) {
        case AV_CODEC_ID_PRORES:
            description = DescribeProresFrame(data, size, mediaInfo_.video.fourcc);
            break;
        case AV_CODEC_ID_DNXHD:
            description = DescribeDnxFrame(data, size);
            break;
        case AV_CODEC_ID_H264: {
            // The sample is in start-code form by now, and so is the codec context's extradata
            // (the stream's may be an avcC record, or still to come).
            const AVCodecContext* context = videoCodecContext_;
            const uint8_t* sets = context != nullptr ? context->extradata : nullptr;
            const int setsSize = context != nullptr ? context->extradata_size : 0;
            description = DescribeH264Pictures(data, size, sets,
                                               setsSize > 0 ? static_cast<size_t>(setsSize) : 0);
            break;
        }
        default:
            return;
    }
    ApplyPictureDescription(description, videoStream_);
}
