// libFuzzer target for the process-wide extradata store: SetAudioExtraData and SetVideoExtraData
// with arbitrary counts (negative, zero, at and past the slot size, null pointers), checked
// against a model of the three slots after every call, and files opened from what the slots
// hold. A block never holds more than its count, and a count past the slot size gets a short
// block, so a store that read before refusing is an ASan report.
//
// Input: calls until the input ends; each starts with an operation byte.
// Focus: interface/extra_data_slots.cpp muxer/audio_stream.cpp
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_host.h"
#include "interface/extra_data_slots.h"
#include "interface/single_stream.h"
#include "muxer/ffmpeg_muxer.h"

namespace {

using fuzz::Reader;

void Require(bool condition) {
    if (!condition) std::abort();
}

constexpr int kMaxCalls = 24;
constexpr int32_t kLargestBlock = 2 * kExtraDataSlotBytes;

// What the host passes: a count, and a block that holds count bytes when that is reasonable.
struct HostBytes {
    int32_t count = 0;
    fuzz::Block block;
    bool null = false;
    const uint8_t* data() const { return null ? nullptr : block.data(); }
};

HostBytes ReadHostBytes(Reader& in) {
    HostBytes bytes;
    const uint8_t shape = in.U8();
    bytes.count = fuzz::ReadCount(in);
    bytes.null = (shape & 1) != 0;
    size_t held;
    if (bytes.count > 0 && bytes.count <= kLargestBlock)
        held = static_cast<size_t>(bytes.count);
    else
        held = shape >> 4;  // a count the store refuses (or none): a few bytes at most
    const size_t head = in.U8() % 32;
    std::vector<uint8_t> content = in.Bytes(head < held ? head : held);
    content.resize(held, in.U8());
    bytes.block = fuzz::Block(content.data(), content.size());
    return bytes;
}

// The store's contract, slot by slot.
struct SlotModel {
    std::vector<uint8_t> bytes;
    void Store(const HostBytes& host) {
        // A count the slot cannot take empties it, so no bytes of an earlier call stay behind.
        if (host.count <= 0 || host.count > kExtraDataSlotBytes || host.data() == nullptr) {
            bytes.clear();
            return;
        }
        bytes.assign(host.data(), host.data() + host.count);
    }
};

void CheckSlot(const ExtraDataSlots::Slot& slot, const SlotModel& model) {
    Require(slot.length >= 0 && slot.length <= kExtraDataSlotBytes);
    Require(static_cast<size_t>(slot.length) == model.bytes.size());
    Require(model.bytes.empty() ||
            std::memcmp(slot.bytes, model.bytes.data(), model.bytes.size()) == 0);
}

void Check(const SlotModel (&model)[ExtraDataSlots::kSlotCount]) {
    ExtraDataSlots::Slot first, second;
    gExtraDataSlots.GetVideo(&first, &second);
    CheckSlot(first, model[ExtraDataSlots::kVideoFirst]);
    CheckSlot(second, model[ExtraDataSlots::kVideoSecond]);
    Require(gExtraDataSlots.Get(-1).length == 0 && gExtraDataSlots.Get(3).length == 0);
    for (int i = 0; i < ExtraDataSlots::kSlotCount; ++i) {
        CheckSlot(gExtraDataSlots.Get(i), model[i]);
    }
}

struct FileConfig {
    Fourcc container;
    Fourcc video;  // 0: none
    Fourcc audio;  // 0: none
};

constexpr FileConfig kFiles[] = {
    {MakeFourcc("CMP4"), 0, MakeFourcc("AAC ")},
    {MakeFourcc("CMP4"), MakeFourcc("VT64"), 0},
    {MakeFourcc("AMOV"), MakeFourcc("C264"), MakeFourcc("AAC ")},
    {MakeFourcc("AMOV"), 0, MakeFourcc("PCMB")},
};

// Opens a file from the slots, writes a sample to each stream and closes it. The audio stream
// carries the audio slot exactly.
void WriteFile(Reader& in, const fuzz::ScratchFile& output,
               const SlotModel (&model)[ExtraDataSlots::kSlotCount]) {
    const FileConfig& config = kFiles[in.U8() % std::size(kFiles)];
    fuzz::MediaImage image;
    image.SetContainer(config.container);
    if (config.video != 0)
        image.DescribeVideo(config.video, 32, 32, 25.0);
    else
        image.NoVideo();
    if (config.audio != 0)
        image.DescribeAudio(config.audio, 48000, 2, 16);
    else
        image.NoAudio();
    void* file = CreateMediaFile(output.wide(), image.info(), 0);
    if (file == nullptr) return;
    const auto* muxer = static_cast<CFFMpegMuxer*>(static_cast<FFBaseMuxer*>(file));
    if (const AVCodecContext* audio = muxer->audioCodecContext()) {
        const std::vector<uint8_t>& slot = model[ExtraDataSlots::kAudio].bytes;
        if (!slot.empty()) {
            Require(audio->extradata_size == static_cast<int>(slot.size()));
            Require(std::memcmp(audio->extradata, slot.data(), slot.size()) == 0);
        }
    }
    fuzz::HostSample sample;
    const std::vector<uint8_t> payload = in.Bytes(1 + in.U8() % 64);
    if (config.video != 0) {
        std::vector<uint8_t> picture{0, 0, 0, 1, 0x65};
        picture.insert(picture.end(), payload.begin(), payload.end());
        sample.SetVideo(picture, static_cast<int32_t>(picture.size()));
        sample.SetKeyFrame(1);
        sample.SetTimes(0, 0, 400000);
        WriteVideoSample(file, sample.get(), 0);
    }
    if (config.audio != 0) {
        sample.SetAudio(1, payload, static_cast<int32_t>(payload.size()));
        sample.SetTimes(0, 0, 213333);
        WriteAudioSample(file, sample.get(), nullptr, 0);
    }
    CloseMediaFile(file, nullptr, nullptr);
    Require(output.Exists() && fuzz::FolderEntries(fuzz::ScratchFolder()).size() == 1);
    output.Remove();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchFile output("extradata", "mov");
    Reader in(data, size);
    // Every run starts from empty slots, whatever the last one left.
    for (int i = 0; i < ExtraDataSlots::kSlotCount; ++i) gExtraDataSlots.Store(i, nullptr, 0);
    SlotModel model[ExtraDataSlots::kSlotCount];

    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
        switch (in.U8() % 4) {
            case 0: {
                const HostBytes bytes = ReadHostBytes(in);
                SetAudioExtraData(nullptr, bytes.data(), bytes.count, in.I32());
                model[ExtraDataSlots::kAudio].Store(bytes);
                break;
            }
            case 1: {
                const HostBytes first = ReadHostBytes(in);
                const HostBytes second = ReadHostBytes(in);
                SetVideoExtraData(nullptr, first.data(), first.count, second.data(), second.count);
                model[ExtraDataSlots::kVideoFirst].Store(first);
                model[ExtraDataSlots::kVideoSecond].Store(second);
                break;
            }
            case 2: {
                if ((in.U8() & 1) != 0) {
                    // Both video slots in one step, as SetVideoExtraData stores them.
                    const HostBytes first = ReadHostBytes(in);
                    const HostBytes second = ReadHostBytes(in);
                    gExtraDataSlots.StoreVideo(first.data(), first.count, second.data(),
                                               second.count);
                    model[ExtraDataSlots::kVideoFirst].Store(first);
                    model[ExtraDataSlots::kVideoSecond].Store(second);
                    break;
                }
                // The store itself, with any slot index; only the three slots exist.
                const int32_t index = static_cast<int8_t>(in.U8());
                const HostBytes bytes = ReadHostBytes(in);
                gExtraDataSlots.Store(index, bytes.data(), bytes.count);
                if (index >= 0 && index < ExtraDataSlots::kSlotCount) model[index].Store(bytes);
                break;
            }
            default:
                WriteFile(in, output, model);
                break;
        }
        Check(model);
    }
    return 0;
}
