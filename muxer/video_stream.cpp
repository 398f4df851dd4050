// Video stream set-up. The host delivers encoded pictures, so the encoder is opened only for the
// stream parameters it gives the header (size, time base, pixel format, profile, colour, tag);
// it never receives a frame.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "interface/catalogues.h"
#include "interface/extra_data_slots.h"
#include "interface/host_services.h"
#include "muxer/avc_record.h"
#include "muxer/ffmpeg_muxer.h"
#include "muxer/fourcc_groups.h"
#include "muxer/h264_sps.h"
#include "muxer/time_base_rules.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

namespace {

bool NameIn(const char* name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(name, names[i]) == 0) return true;
    }
    return false;
}

constexpr const char* kGlobalHeaderFormats[] = {"mp4", "mov", "3gp"};
constexpr const char* kRotateFormats[] = {"mp4", "mov", "3gp", "3g2", "f4v", "ismv"};

// Host colour code to what each family writes. ProRes and DNxHD accept different sets of codes;
// a code without a row, or a family value of BT.709 in a row, means the code is not carried.
template <typename T>
struct ColourRow {
    int32_t host;
    T prores;
    T dnxhd;
};

constexpr ColourRow<AVColorPrimaries> kPrimaries[] = {
    {1, AVCOL_PRI_BT709, AVCOL_PRI_BT709},
    {2, AVCOL_PRI_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED},
    {3, AVCOL_PRI_RESERVED, AVCOL_PRI_RESERVED},
    {4, AVCOL_PRI_BT470M, AVCOL_PRI_BT470M},
    {5, AVCOL_PRI_BT470BG, AVCOL_PRI_BT470BG},
    {6, AVCOL_PRI_SMPTE170M, AVCOL_PRI_SMPTE170M},
    {7, AVCOL_PRI_SMPTE240M, AVCOL_PRI_SMPTE240M},
    {8, AVCOL_PRI_FILM, AVCOL_PRI_FILM},
    {9, AVCOL_PRI_BT2020, AVCOL_PRI_BT2020},
    {10, AVCOL_PRI_BT709, AVCOL_PRI_SMPTE428},
    {11, AVCOL_PRI_BT709, AVCOL_PRI_SMPTE431},
    {12, AVCOL_PRI_BT709, AVCOL_PRI_SMPTE432},
    {22, AVCOL_PRI_BT709, AVCOL_PRI_EBU3213},
};

// The host's 13 (sRGB) lands on 11 (IEC 61966-2-4) in both families; files have always said so.
constexpr ColourRow<AVColorTransferCharacteristic> kTransfers[] = {
    {1, AVCOL_TRC_BT709, AVCOL_TRC_BT709},
    {2, AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED},
    {8, AVCOL_TRC_LINEAR, AVCOL_TRC_LINEAR},
    {13, AVCOL_TRC_IEC61966_2_4, AVCOL_TRC_IEC61966_2_4},
    {14, AVCOL_TRC_BT2020_10, AVCOL_TRC_BT2020_10},
    {15, AVCOL_TRC_BT2020_12, AVCOL_TRC_BT2020_12},
    {16, AVCOL_TRC_SMPTE2084, AVCOL_TRC_SMPTE2084},
    {17, AVCOL_TRC_BT709, AVCOL_TRC_SMPTE428},
    {18, AVCOL_TRC_ARIB_STD_B67, AVCOL_TRC_ARIB_STD_B67},
};

constexpr ColourRow<AVColorSpace> kMatrices[] = {
    {1, AVCOL_SPC_BT709, AVCOL_SPC_BT709},
    {5, AVCOL_SPC_BT470BG, AVCOL_SPC_BT470BG},
    {9, AVCOL_SPC_BT2020_NCL, AVCOL_SPC_BT2020_NCL},
    {10, AVCOL_SPC_BT2020_CL, AVCOL_SPC_BT2020_CL},
    {11, AVCOL_SPC_BT709, AVCOL_SPC_SMPTE2085},
    {12, AVCOL_SPC_BT709, AVCOL_SPC_CHROMA_DERIVED_NCL},
    {13, AVCOL_SPC_BT709, AVCOL_SPC_CHROMA_DERIVED_CL},
    {14, AVCOL_SPC_BT709, AVCOL_SPC_ICTCP},
};

enum class Family { kProres, kDnxhd };

template <typename T, size_t N>
T Translate(const ColourRow<T> (&table)[N], int32_t host, Family family, T fallback) {
    for (const ColourRow<T>& row : table) {
        if (row.host == host) return family == Family::kProres ? row.prores : row.dnxhd;
    }
    return fallback;
}

struct ColourFields {
    size_t primaries, transfer, matrix;  // offsets in CodecSettings
};

void SetColours(AVCodecContext* context, const CodecSettings& codec, const ColourFields& fields,
                Family family) {
    context->color_primaries =
        Translate(kPrimaries, codec.ReadParam(fields.primaries), family, AVCOL_PRI_BT709);
    context->color_trc =
        Translate(kTransfers, codec.ReadParam(fields.transfer), family, AVCOL_TRC_BT709);
    context->colorspace =
        Translate(kMatrices, codec.ReadParam(fields.matrix), family, AVCOL_SPC_BT709);
}

struct ProresRow {
    Fourcc fourcc;
    int profile;
    const char* option;  // the encoder's "profile", only for the 4444 profiles
};

constexpr ProresRow kProresRows[] = {
    {MakeFourcc("apco"), FF_PROFILE_PRORES_PROXY, nullptr},
    {MakeFourcc("apcs"), FF_PROFILE_PRORES_LT, nullptr},
    {MakeFourcc("apcn"), FF_PROFILE_PRORES_STANDARD, nullptr},
    {MakeFourcc("apch"), FF_PROFILE_PRORES_HQ, nullptr},
    {MakeFourcc("ap4h"), FF_PROFILE_PRORES_4444, "4444"},
    {MakeFourcc("ap4x"), FF_PROFILE_PRORES_XQ, "4444xq"},
};

struct DnxhdRow {
    AVPixelFormat pixFmt;
    const char* option;  // the encoder's "profile": dnxhd, dnxhr_lb, sq, hq, hqx, 444
};

constexpr DnxhdRow kDnxhdRows[] = {
    {AV_PIX_FMT_YUV422P, "0"}, {AV_PIX_FMT_YUV422P, "1"},     {AV_PIX_FMT_YUV422P, "2"},
    {AV_PIX_FMT_YUV422P, "3"}, {AV_PIX_FMT_YUV422P10LE, "4"}, {AV_PIX_FMT_YUV444P10LE, "5"},
};

// 0 for every value but the three quarter turns.
int32_t QuarterTurn(int32_t rotation) {
    return rotation == 90 || rotation == 180 || rotation == 270 ? rotation : 0;
}

// The MOV/MP4 muxer of FFmpeg 5 and later takes the track matrix only from display-matrix side
// data, no longer from "rotate". av_display_rotation_set(m, 90) gives the matrix that "rotate"
// 90 always produced (0 1 / -1 0): readers report it as a rotation of -90 degrees.
bool AttachDisplayRotation(AVStream* stream, AVCodecContext* context, int32_t degrees) {
    constexpr size_t kMatrixBytes = 9 * sizeof(int32_t);
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
    // Stream side data has moved into the codec parameters, which the open sequence fills from
    // the codec context right before the header.
    (void)stream;
    AVPacketSideData* entry =
        av_packet_side_data_new(&context->coded_side_data, &context->nb_coded_side_data,
                                AV_PKT_DATA_DISPLAYMATRIX, kMatrixBytes, 0);
    if (entry == nullptr) return false;
    uint8_t* matrix = entry->data;
#else
    (void)context;
    uint8_t* matrix = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, kMatrixBytes);
    if (matrix == nullptr) return false;
#endif
    int32_t values[9];
    av_display_rotation_set(values, degrees);
    std::memcpy(matrix, values, kMatrixBytes);
    return true;
}

}  // namespace

bool CFFMpegMuxer::SetupVideoStream(const MediaInfo& info, OpenState& state) {
    const VideoInfo& video = info.video;
    const Fourcc fourcc = video.fourcc;

    videoStream_ = avformat_new_stream(formatContext_, nullptr);
    if (videoStream_ == nullptr) return false;

    const int32_t codecId = FindEncoderCodecId(fourcc, nullptr);
    const AVCodec* encoder = avcodec_find_encoder(static_cast<AVCodecID>(codecId));
    if (fourcc_groups::IsProres4444(fourcc)) encoder = avcodec_find_encoder_by_name("prores_ks");
    if (encoder == nullptr) {
        set_error(state.errorHandle, ERR_VIDEO_ENCODER_NOT_FOUND);
        return false;
    }

    videoCodecContext_ = avcodec_alloc_context3(encoder);
    if (videoCodecContext_ == nullptr) return false;
    AVCodecContext* context = videoCodecContext_;
    context->codec_id = static_cast<AVCodecID>(codecId);
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    context->bit_rate = video.bitrate;
    context->width = video.width;
    context->height = video.height;

    // A rate without a time base under either rule (zero, negative, NaN, out of range) gives no
    // usable stream: the packets could not be timed. The host-clock fourccs time their packets
    // in host ticks and never use the rate, so theirs is not checked.
    const bool hostClock = fourcc_groups::IsHostClock(fourcc);
    AVRational timeBase = CodecTimeBaseForRate(video.framerate);
    AVRational counterTimeBase{0, 0};
    CounterTimeBaseForRate(video.framerate, &counterTimeBase);
    if (!hostClock && (!IsValidTimeBase(timeBase) || !IsValidTimeBase(counterTimeBase)))
        return false;
    ReduceFraction(&timeBase.num, &timeBase.den);
    context->time_base = timeBase;

    if (hostClock) {
        videoStream_->time_base = AVRational{1, 10000000};
        context->time_base = AVRational{1, 10000000};
    } else {
        // Only a hint: the muxer settles the stream's time base from it when the header is
        // written (29.97 gives 1/30000 rather than its default 1/90000).
        videoStream_->time_base = context->time_base;
    }

    if (codecId == AV_CODEC_ID_H264) {
        context->has_b_frames = 1;
        context->max_b_frames = 2;
#if !defined(FF_API_TICKS_PER_FRAME) || FF_API_TICKS_PER_FRAME
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        context->ticks_per_frame = 2;
#pragma GCC diagnostic pop
#endif
    }

    if (!hostClock) {
        const AVRational rate{context->time_base.den, context->time_base.num};
        videoStream_->r_frame_rate = rate;
        videoStream_->avg_frame_rate = rate;
    }
    if (fourcc_groups::Is300Rate(fourcc)) videoStream_->r_frame_rate = AVRational{300, 1};

    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->gop_size = 12;
    context->profile = FF_PROFILE_H264_BASELINE;
    context->level = 41;
    context->thread_count = 1;

    const int32_t rotation = QuarterTurn(video.rotation);
    if (NameIn(state.formatName, kGlobalHeaderFormats, std::size(kGlobalHeaderFormats))) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    const bool rotateFormat = NameIn(state.formatName, kRotateFormats, std::size(kRotateFormats));
    if (rotateFormat) {
        const char* text = rotation == 90    ? "90"
                           : rotation == 180 ? "180"
                           : rotation == 270 ? "270"
                                             : "0";
        av_dict_set(&videoStream_->metadata, "rotate", text, 0);
    }

    if (codecId == AV_CODEC_ID_PRORES) {
        context->pix_fmt = AV_PIX_FMT_YUV422P10LE;
        context->gop_size = 0;
        context->field_order = AV_FIELD_PROGRESSIVE;
        context->sample_aspect_ratio = AVRational{1, 1};
        const bool alpha = video.codec.ReadParam(codec_params::kProresAlpha) != 0;
        const int den = context->time_base.den;
        av_dict_set_int(&state.formatOptions, "video_track_timescale", den != 0 ? den : 1000, 0);
        state.movflagsValue |= kMovflagWriteColr;
        SetColours(context, video.codec,
                   {codec_params::kProresPrimaries, codec_params::kProresTransfer,
                    codec_params::kProresMatrix},
                   Family::kProres);
        for (const ProresRow& row : kProresRows) {
            if (row.fourcc != fourcc) continue;
            context->profile = row.profile;
            context->codec_tag = fourcc;
            if (row.option != nullptr) {
                context->pix_fmt = alpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE;
                av_dict_set(&state.codecOptions, "profile", row.option, 0);
            }
        }
    }

    if (context->codec_id == AV_CODEC_ID_DNXHD) {
        state.movflagsValue |= kMovflagWriteColr;
        SetColours(
            context, video.codec,
            {codec_params::kDnxPrimaries, codec_params::kDnxTransfer, codec_params::kDnxMatrix},
            Family::kDnxhd);
        const int32_t profile = video.codec.ReadParam(codec_params::kDnxProfile);
        if (profile >= 0 && profile < static_cast<int32_t>(std::size(kDnxhdRows))) {
            context->pix_fmt = kDnxhdRows[profile].pixFmt;
            av_dict_set(&state.codecOptions, "profile", kDnxhdRows[profile].option, 0);
        }
    }

    if (avcodec_open2(context, encoder, &state.codecOptions) < 0) return false;

    if (codecId == AV_CODEC_ID_H264) {
        ExtraDataSlots::Slot first, second;
        gExtraDataSlots.GetVideo(&first, &second);
        if (first.length > 0 && second.length > 0) {
            // The host's parameter sets replace the encoder's: first blob (SPS) first, each
            // after a 4-byte start code.
            static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
            const auto firstLength = static_cast<size_t>(first.length);
            const auto secondLength = static_cast<size_t>(second.length);
            const size_t size = firstLength + secondLength + 8;
            auto* bytes = static_cast<uint8_t*>(av_malloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (bytes == nullptr) return false;
            uint8_t* at = bytes;
            std::memcpy(at, kStartCode, 4);
            std::memcpy(at + 4, first.bytes, firstLength);
            at += 4 + firstLength;
            std::memcpy(at, kStartCode, 4);
            std::memcpy(at + 4, second.bytes, secondLength);
            std::memset(bytes + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
            av_freep(&context->extradata);
            context->extradata = bytes;
            context->extradata_size = static_cast<int>(size);
            // The muxer would turn these into an avcC record and every packet into length
            // prefixes; given the record it keeps the packets as they come.
            h264PassThrough_ = AvccFromAnnexB(bytes, size, &headerAvcc_);
        } else if (context->extradata_size > 0) {
            // The muxer fixes its avcC from the stream's extradata at the header, or, when
            // there is none, at the first packet. Held back from the header, the encoder's
            // parameter sets give way to the ones a first sample carries in band, which
            // describe the real stream (see SetHeaderExtradata).
            extradataPending_ = true;
        }
    }

    if (rotateFormat && rotation != 0 && !AttachDisplayRotation(videoStream_, context, rotation))
        return false;
    return true;
}

void CFFMpegMuxer::SetHeaderExtradata() {
    if (videoStream_ == nullptr) return;
    AVCodecParameters* par = videoStream_->codecpar;
    if (extradataPending_) {
        av_freep(&par->extradata);
        par->extradata_size = 0;
    }
    if (h264PassThrough_) {
        auto* bytes =
            static_cast<uint8_t*>(av_malloc(headerAvcc_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (bytes == nullptr) {
            h264PassThrough_ = false;  // the start-code extradata stays, and so does the form
        } else {
            std::memcpy(bytes, headerAvcc_.data(), headerAvcc_.size());
            std::memset(bytes + headerAvcc_.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
            av_freep(&par->extradata);
            par->extradata = bytes;
            par->extradata_size = static_cast<int>(headerAvcc_.size());
        }
    }
    headerAvcc_.clear();
    headerAvcc_.shrink_to_fit();
}

void CFFMpegMuxer::InstallFirstSampleExtradata(const uint8_t* data, int32_t length) {
    extradataPending_ = false;
    const H264ParameterSets sets =
        FindH264ParameterSets(data, static_cast<uint32_t>(length), H264Form::kStartCodes);
    std::vector<uint8_t> chosen = AnnexBParameterSets(sets);
    if (chosen.empty() && videoCodecContext_ != nullptr) {
        const uint8_t* own = videoCodecContext_->extradata;
        chosen.assign(own, own + videoCodecContext_->extradata_size);
    }
    AVCodecParameters* par = videoStream_->codecpar;
    auto* bytes = static_cast<uint8_t*>(av_malloc(chosen.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (bytes == nullptr) return;  // the muxer then builds its avcC from the packet itself
    std::memcpy(bytes, chosen.data(), chosen.size());
    std::memset(bytes + chosen.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_freep(&par->extradata);
    par->extradata = bytes;
    par->extradata_size = static_cast<int>(chosen.size());
}
