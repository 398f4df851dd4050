// Audio stream set-up: the encoder is opened only so that the header carries complete codec
// parameters; it never receives a frame.
#include <cstdint>
#include <cstring>

#include "interface/catalogues.h"
#include "interface/extra_data_slots.h"
#include "muxer/ffmpeg_muxer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// The fourccs whose bit rate is capped for the open and put back afterwards. Not the same set as
// the encoder table's AAC rows: "MACX" is left alone.
bool IsAacRateFourcc(Fourcc fourcc) {
    return fourcc == MakeFourcc("MAAC") || fourcc == MakeFourcc("AAC ") ||
           fourcc == MakeFourcc("WAAC");
}

// Layout masks the "aac" encoder gets by channel count; 0 where there is no row.
uint64_t AacLayoutMask(int32_t channels) {
    switch (channels) {
        case 1:
            return AV_CH_LAYOUT_MONO;  // 0x4
        case 2:
            return AV_CH_LAYOUT_STEREO;  // 0x3
        case 3:
            return AV_CH_LAYOUT_2_1;  // 0x103
        case 4:
            return AV_CH_LAYOUT_4POINT0;  // 0x107
        case 5:
            return AV_CH_LAYOUT_5POINT0;  // 0x607
        case 6:
            return AV_CH_LAYOUT_6POINT0;  // 0x707, six channels without LFE
        default:
            return 0;
    }
}

// A count of channels with no speaker positions: what the old channels field alone said.
void SetUnspecifiedLayout(AVChannelLayout* layout, int32_t channels) {
    av_channel_layout_uninit(layout);
    layout->order = AV_CHANNEL_ORDER_UNSPEC;
    layout->nb_channels = channels;
}

// 6144 bits per channel for every 1024 samples, in all channels, as the host's 32-bit code
// computes it; unsigned so that absurd rates or counts wrap instead of overflowing.
uint32_t AacBitRateLimit(int32_t sampleRate, int32_t channels) {
    const double perChannel = 6144.0 * static_cast<uint32_t>(sampleRate) / 1024.0 + 0.5;
    const auto limit = static_cast<uint32_t>(static_cast<int64_t>(perChannel));
    return limit * static_cast<uint32_t>(channels);
}

int64_t AacCappedBitRate(int32_t channels) {
    return static_cast<int32_t>(static_cast<uint32_t>(channels) * 128000u);
}

}  // namespace

bool CFFMpegMuxer::SetupAudioStream(const MediaInfo& info, OpenState& /*state*/) {
    const AudioInfo& audio = info.audio;

    audioStream_ = avformat_new_stream(formatContext_, nullptr);
    if (audioStream_ == nullptr) return false;

    int32_t codecId = FindEncoderCodecId(audio.fourcc, nullptr);
    if (codecId == AV_CODEC_ID_PCM_S16BE) {
        if (audio.bitsPerSample == 32) {
            codecId = AV_CODEC_ID_PCM_F32BE;
        } else if (audio.bitsPerSample == 24) {
            codecId = AV_CODEC_ID_PCM_S24LE;
        }
    }
    const AVCodec* encoder = avcodec_find_encoder(static_cast<AVCodecID>(codecId));
    if (encoder == nullptr) return false;

    audioCodecContext_ = avcodec_alloc_context3(encoder);
    if (audioCodecContext_ == nullptr) return false;
    AVCodecContext* context = audioCodecContext_;
    context->codec_id = static_cast<AVCodecID>(codecId);
    context->codec_type = AVMEDIA_TYPE_AUDIO;
    context->bit_rate = audio.bitrate;
    context->sample_rate = audio.samplerate;

    if (std::strcmp(encoder->name, "aac") == 0) {
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        const uint64_t mask = AacLayoutMask(audio.channels);
        if (mask == 0 || av_channel_layout_from_mask(&context->ch_layout, mask) < 0) {
            SetUnspecifiedLayout(&context->ch_layout, audio.channels);
        }
    } else {
        if (audio.bitsPerSample == 32) {
            context->sample_fmt = AV_SAMPLE_FMT_FLT;
        } else if (audio.bitsPerSample == 24) {
            context->sample_fmt = AV_SAMPLE_FMT_S32;
        } else {
            context->sample_fmt = AV_SAMPLE_FMT_S16;
        }
        SetUnspecifiedLayout(&context->ch_layout, audio.channels);
    }

    const bool aacRate = IsAacRateFourcc(audio.fourcc);
    if (aacRate && context->bit_rate > AacBitRateLimit(context->sample_rate, audio.channels)) {
        context->bit_rate = AacCappedBitRate(audio.channels);
    }

    if (avcodec_open2(context, encoder, nullptr) < 0) return false;

    // The header carries the host's rate, whatever the encoder was opened with.
    if (aacRate) context->bit_rate = audio.bitrate;

    const ExtraDataSlots::Slot& slot = gExtraDataSlots.Get(ExtraDataSlots::kAudio);
    if (slot.length > 0) {
        const int32_t length =
            slot.length < kExtraDataSlotBytes ? slot.length : kExtraDataSlotBytes;
        auto* bytes = static_cast<uint8_t*>(
            av_malloc(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (bytes == nullptr) return false;
        std::memcpy(bytes, slot.bytes, static_cast<size_t>(length));
        std::memset(bytes + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        av_freep(&context->extradata);
        context->extradata = bytes;
        context->extradata_size = length;
    }
    return true;
}
