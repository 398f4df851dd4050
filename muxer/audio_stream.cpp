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

// The speakers of each channel configuration of an AudioSpecificConfig (ISO/IEC 14496-3), as
// FFmpeg's own AAC encoder and decoder name them; configuration 7 is eight channels.
struct ChannelConfigurationRow {
    int32_t configuration;
    int32_t channels;
    uint64_t mask;
};
constexpr ChannelConfigurationRow kChannelConfigurations[] = {
    {1, 1, AV_CH_LAYOUT_MONO},          // C
    {2, 2, AV_CH_LAYOUT_STEREO},        // L R
    {3, 3, AV_CH_LAYOUT_SURROUND},      // C L R
    {4, 4, AV_CH_LAYOUT_4POINT0},       // C L R Cs
    {5, 5, AV_CH_LAYOUT_5POINT0_BACK},  // C L R Ls Rs
    {6, 6, AV_CH_LAYOUT_5POINT1_BACK},  // C L R Ls Rs LFE
    {7, 8, AV_CH_LAYOUT_7POINT1},       // C L R Ls Rs Lrs Rrs LFE
};

// Reads an AudioSpecificConfig's leading fields, most significant bit first; every read is
// checked against the length.
class ConfigBits {
  public:
    ConfigBits(const uint8_t* bytes, int32_t length) : bytes_(bytes), bits_(int64_t{length} * 8) {}
    bool Read(int count, uint32_t* value) {
        if (count > bits_ - position_) return false;
        uint32_t v = 0;
        for (int i = 0; i < count; ++i, ++position_)
            v = v << 1 | ((bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1u);
        *value = v;
        return true;
    }

  private:
    const uint8_t* bytes_;
    int64_t bits_;
    int64_t position_ = 0;
};

// The channelConfiguration of an AudioSpecificConfig: after the object type (5 bits, escaped
// by 31 to 6 more) and the sampling frequency index (4 bits, escaped by 15 to an explicit
// 24-bit rate). 0 when the bytes are too short to hold it; 0 is also what a configuration
// that leaves the channels to a program config element says.
uint32_t ChannelConfiguration(const uint8_t* bytes, int32_t length) {
    ConfigBits bits(bytes, length);
    uint32_t objectType = 0, frequencyIndex = 0, rate = 0, configuration = 0;
    if (!bits.Read(5, &objectType)) return 0;
    if (objectType == 31 && !bits.Read(6, &objectType)) return 0;
    if (!bits.Read(4, &frequencyIndex)) return 0;
    if (frequencyIndex == 15 && !bits.Read(24, &rate)) return 0;
    if (!bits.Read(4, &configuration)) return 0;
    return configuration;
}

// The layout an AAC stream's configuration defines, or 0 when the bytes define none or one of
// another channel count than the host's: the slots outlive a file, and a count that disagrees
// is better taken as left over from an earlier file than as the truth about this one.
uint64_t ConfiguredAacMask(const uint8_t* bytes, int32_t length, int32_t channels) {
    const uint32_t configuration = ChannelConfiguration(bytes, length);
    for (const ChannelConfigurationRow& row : kChannelConfigurations) {
        if (static_cast<uint32_t>(row.configuration) == configuration)
            return row.channels == channels ? row.mask : 0;
    }
    return 0;
}

// PCM carries the default speakers for its count (mono, stereo, ... 5.1, 6.1, 7.1), so that
// MOV describes them in 'chan'; larger counts stay without positions.
void SetPcmLayout(AVChannelLayout* layout, int32_t channels) {
    constexpr int32_t kMostNamedPcmChannels = 8;
    if (channels < 1 || channels > kMostNamedPcmChannels) {
        SetUnspecifiedLayout(layout, channels);
        return;
    }
    av_channel_layout_uninit(layout);
    av_channel_layout_default(layout, channels);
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
    // A track without channels is one no decoder can read.
    if (audio.channels <= 0) return false;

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

    const ExtraDataSlots::Slot slot = gExtraDataSlots.Get(ExtraDataSlots::kAudio);
    const int32_t slotLength =
        slot.length < kExtraDataSlotBytes ? slot.length : kExtraDataSlotBytes;

    if (std::strcmp(encoder->name, "aac") == 0) {
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        // The configuration the host hands over describes its stream; the count's table is for
        // streams that come without one.
        uint64_t mask =
            slotLength > 0 ? ConfiguredAacMask(slot.bytes, slotLength, audio.channels) : 0;
        if (mask == 0) mask = AacLayoutMask(audio.channels);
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
        SetPcmLayout(&context->ch_layout, audio.channels);
    }

    const bool aacRate = IsAacRateFourcc(audio.fourcc);
    if (aacRate && context->bit_rate > AacBitRateLimit(context->sample_rate, audio.channels)) {
        context->bit_rate = AacCappedBitRate(audio.channels);
    }

    if (avcodec_open2(context, encoder, nullptr) < 0) return false;

    // The header carries the host's rate, whatever the encoder was opened with.
    if (aacRate) context->bit_rate = audio.bitrate;

    if (slotLength > 0) {
        auto* bytes = static_cast<uint8_t*>(
            av_malloc(static_cast<size_t>(slotLength) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (bytes == nullptr) return false;
        std::memcpy(bytes, slot.bytes, static_cast<size_t>(slotLength));
        std::memset(bytes + slotLength, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        av_freep(&context->extradata);
        context->extradata = bytes;
        context->extradata_size = slotLength;
    }
    return true;
}
