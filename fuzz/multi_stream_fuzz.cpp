// libFuzzer target for the multi-stream calls, driven by a byte script through the rows of
// GetFileMultiStreamFormats as a host drives them: create, add streams of any type code and
// index, init (again and again), write samples and extradata blobs by output index, close. The
// harness keeps its own model of each handle's entries and checks the routing of every write and
// the merged description of every file it opens.
//
// Input: operations until the input ends; each starts with an operation byte.
// Focus: multistream/multi_stream_callbacks.cpp multistream/multi_stream_file.cpp
// multistream/extra_data_blob.cpp
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fuzz/support/fuzz_host.h"
#include "interface/catalogues.h"
#include "multistream/multi_stream_file.h"
#include "muxer/ffmpeg_muxer.h"

namespace {

using fuzz::Reader;

// A failed check aborts the process, which libFuzzer reports as a crash and saves the input for.
// Unlike assert, it stays active when NDEBUG is defined.
void Require(bool condition) {
    if (!condition) std::abort();
}

// Upper bound on one run: the loop in LLVMFuzzerTestOneInput stops here even when input is left.
constexpr int kMaxOperations = 40;
// At this many live handles Create returns without reading a byte, so the next byte is again an
// operation byte.
constexpr size_t kMaxHandles = 3;

constexpr Fourcc kVideoFourccs[] = {MakeFourcc("apch"), MakeFourcc("ap4h"), MakeFourcc("VT64"),
                                    MakeFourcc("C264"), MakeFourcc("VTHW"), MakeFourcc("apco"),
                                    MakeFourcc("H264"), MakeFourcc("AVHD")};
constexpr Fourcc kAudioFourccs[] = {MakeFourcc("PCMB"), MakeFourcc("AAC "), MakeFourcc("WAAC"),
                                    MakeFourcc("MACX")};
constexpr Fourcc kContainers[] = {MakeFourcc("AMOV"), MakeFourcc("CMP4")};
// Zero, negative, NaN and 300 sit beside ordinary rates. An init may fail on them: Init accepts 0
// as well as 1.
constexpr double kRates[] = {
    25.0, 29.97002997, 23.976, 50.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 300.0};
constexpr int32_t kSampleRates[] = {48000, 44100, 0, 96000};
constexpr int32_t kBits[] = {16, 24, 32, 8};
// Route and CheckMerge look only at AUDIO and VIDEO, so entries of the three SUBPIC kinds count
// for neither routing nor the merged description.
constexpr int32_t kTypes[] = {VIDEO, AUDIO, SUBPIC, SUBPIC_Internal, SUBPIC_External};

// Takes one byte of input whatever the table's size. N comes from the array itself, so a longer
// table needs no change here, up to 256 entries.
template <typename T, size_t N>
T Pick(Reader& in, const T (&table)[N]) {
    return table[in.U8() % N];
}

// A fourcc from the table, or (rarely) any 32-bit value.
template <size_t N>
Fourcc PickFourcc(Reader& in, const Fourcc (&table)[N]) {
    // Values from 0xF0 up, 16 of 256, read four more bytes and use them as they are. Otherwise the
    // remainder picks: 0x0A in a table of eight gives 10 % 8 = 2, the third entry.
    const uint8_t choice = in.U8();
    return choice < 0xF0 ? table[choice % N] : in.U32();
}

// What one addStreamInfo call was told, reduced to the parts that the checks compare later. A
// section that was not described keeps fourcc 0 and its "no" flag at 1.
struct EntryModel {
    int32_t type;
    int32_t outIndex;
    Fourcc videoFourcc, audioFourcc;
    int32_t noVideo, noAudio;
};

struct HandleModel {
    void* handle = nullptr;
    // Kept in the order of adding, which both checks depend on: Route takes the first match,
    // CheckMerge the last.
    std::vector<EntryModel> entries;
    bool open = false;  // the last init succeeded
};

// Each unit costs one byte, and two more unless that byte is divisible by three. Zeros can
// therefore stand anywhere, also before further text. Unit i lands at offset + 2 * i, so 20 bytes
// are written.
void Language(Reader& in, fuzz::MediaImage& image, size_t offset) {
    // Ten units, terminated or not.
    for (size_t i = 0; i < 10; ++i)
        image.Set<char16_t>(offset + 2 * i, in.U8() % 3 == 0 ? 0 : in.U16());
}

// A stream description: compact fields from the input, the rest as a host leaves it.
EntryModel Describe(Reader& in, fuzz::MediaImage& image, int32_t type, int32_t outIndex) {
    // Bits: 1 video, 2 audio, 4 subpicture, 8 audio language (read only together with 2), 16 codec
    // buffer. For example 0x13 describes video, audio and a codec buffer. The sections do not
    // depend on the entry's type, so a VIDEO entry may well describe no video.
    const uint8_t flags = in.U8();
    EntryModel entry{type, outIndex, 0, 0, 1, 1};
    if ((flags & 1) != 0) {
        entry.videoFourcc = PickFourcc(in, kVideoFourccs);
        // Sides are 16, 32, 48 or 64: a byte of 6 gives 16 * (1 + 2) = 48.
        const int32_t width = 16 * (1 + in.U8() % 4);
        const int32_t height = 16 * (1 + in.U8() % 4);
        image.DescribeVideo(entry.videoFourcc, width, height, Pick(in, kRates));
        entry.noVideo = 0;
    } else {
        image.NoVideo();
    }
    if ((flags & 2) != 0) {
        entry.audioFourcc = PickFourcc(in, kAudioFourccs);
        // The channel count runs from -1 to 7, so negative and zero counts are tried too.
        image.DescribeAudio(entry.audioFourcc, Pick(in, kSampleRates),
                            static_cast<int32_t>(in.U8() % 9) - 1, Pick(in, kBits));
        entry.noAudio = 0;
        if ((flags & 8) != 0)
            Language(in, image, offsetof(MediaInfo, audio) + offsetof(AudioInfo, language));
    } else {
        image.NoAudio();
    }
    if ((flags & 4) != 0) {
        image.Set<uint32_t>(offsetof(MediaInfo, subpic) + offsetof(SubpicInfo, fourcc), in.U32());
        Language(in, image, offsetof(MediaInfo, subpic) + offsetof(SubpicInfo, language));
    } else {
        image.Set<int32_t>(offsetof(MediaInfo, noSubpic), 1);
    }
    // The buffer belongs to the video section but is set whether or not video was described. It
    // holds 0 to 31 bytes, and the declared length matches.
    if ((flags & 16) != 0) {
        const std::vector<uint8_t> codec = in.Bytes(in.U8() % 32);
        image.SetBuffer(offsetof(MediaInfo, video) + offsetof(VideoInfo, codec) +
                            offsetof(CodecSettings, buffer),
                        codec, static_cast<int32_t>(codec.size()));
    }
    return entry;
}

// The first entry with the index decides, when it is audio or video; others pass the sample on.
const EntryModel* Route(const HandleModel& model, int32_t outIndex) {
    // An entry of another type with the same index does not end the search. With SUBPIC, VIDEO and
    // AUDIO entries all at index 2, the VIDEO entry is returned. The pointer is valid only until
    // the next entry is added.
    for (const EntryModel& entry : model.entries) {
        if (entry.outIndex != outIndex) continue;
        if (entry.type == AUDIO || entry.type == VIDEO) return &entry;
    }
    return nullptr;
}

// The merged description the single-stream file was created from: the last entry of each type.
void CheckMerge(const HandleModel& model) {
    // Both pointers are followed without a null test, so this may run only after an init that
    // returned 1.
    const auto* file = static_cast<const MultiStreamFile*>(model.handle);
    const auto* muxer =
        static_cast<const CFFMpegMuxer*>(static_cast<FFBaseMuxer*>(file->fileHandle));
    Fourcc video = 0, audio = 0;
    int32_t noVideo = 1, noAudio = 1;
    // Each entry counts only for its own type: audio described in a VIDEO entry is ignored. A
    // later entry replaces an earlier one completely, so a VIDEO entry with apch followed by one
    // without video must give fourcc 0 and noVideo 1.
    for (const EntryModel& entry : model.entries) {
        if (entry.type == VIDEO) video = entry.videoFourcc, noVideo = entry.noVideo;
        if (entry.type == AUDIO) audio = entry.audioFourcc, noAudio = entry.noAudio;
    }
    const MediaInfo& merged = muxer->mediaInfo();
    Require(merged.video.fourcc == video && merged.noVideo == noVideo);
    Require(merged.audio.fourcc == audio && merged.noAudio == noAudio);
}

// Mostly 0 to 3, so that entries share indexes and writes find them. The top eight byte values
// give any 32-bit index, negative ones included.
int32_t OutIndex(Reader& in) {
    const uint8_t choice = in.U8();
    return choice < 0xF8 ? static_cast<int32_t>(choice % 4) : in.I32();
}

// State of one run. Each operation reads its own choices from the input, calls the library and
// then updates the model to match, so the model has to change in step with every call that
// succeeds.
struct Script {
    const MultiStreamFormatDesc* rows = GetFileMultiStreamFormats();
    std::vector<HandleModel> handles;
    std::vector<void*> closed;  // never followed, only compared
    static constexpr uint64_t kDecoy = 0x5641524459414E44;
    uint64_t decoy = kDecoy;  // what a foreign pointer points at; no call may change it
    // Not owned. Must be set before the first operation, since Init and Refused take their paths
    // from here.
    const fuzz::ScratchFile* outputs[2];

    // Chosen anew for every call, so a handle created through one row may be initialised, written
    // or closed through the other.
    const MultiStreamFormatDesc& Row(Reader& in) { return rows[in.U8() % 2]; }
    // The pointer goes into the vector and is valid only until Create or Close changes it; no
    // operation keeps it. With no handles, no byte is read.
    HandleModel* Handle(Reader& in) {
        if (handles.empty()) return nullptr;
        return &handles[in.U8() % handles.size()];
    }

    void Create(Reader& in) {
        if (handles.size() >= kMaxHandles) return;
        void* handle = Row(in).create();
        Require(handle != nullptr);
        handles.push_back(HandleModel{handle, {}, false});
    }

    void AddStream(Reader& in) {
        HandleModel* model = Handle(in);
        if (model == nullptr) return;
        const int32_t type = in.U8() < 0xF0 ? Pick(in, kTypes) : in.I32();
        const int32_t programId = in.I32();
        const int32_t inIndex = in.I32();
        const int32_t outIndex = OutIndex(in);
        // Lives only for this operation, while init comes later, so a description still read
        // through this pointer by then would be gone.
        fuzz::MediaImage image;
        const EntryModel entry = Describe(in, image, type, outIndex);
        Require(Row(in).addStreamInfo(model->handle, type, programId, inIndex, outIndex,
                                      image.info()) == 1);
        // Also recorded when the handle is already open: Route sees the entry at once, CheckMerge
        // only at the next successful init.
        model->entries.push_back(entry);
    }

    void Init(Reader& in) {
        HandleModel* model = Handle(in);
        if (model == nullptr) return;
        const uint8_t choice = in.U8();
        const Fourcc container = choice < 0xF0 ? kContainers[choice % 2] : in.U32();
        const uint8_t pathChoice = in.U8() % 3;
        // The third choice passes a null path.
        const char16_t* path = pathChoice < 2 ? outputs[pathChoice]->wide() : nullptr;
        const int32_t result = Row(in).init(model->handle, container, path, in.I64());
        Require(result == 0 || result == 1);
        // A failed init on a handle that was open marks it closed in the model, and from then on
        // Write demands 0.
        model->open = result == 1;
        if (model->open) {
            Require(!model->entries.empty());
            CheckMerge(*model);
        }
    }

    void Write(Reader& in) {
        HandleModel* model = Handle(in);
        if (model == nullptr) return;
        const int32_t outIndex = OutIndex(in);
        const uint8_t flags = in.U8();
        std::vector<uint8_t> payload = in.Bytes(in.U8() % 128);
        fuzz::HostSample sample;
        // Gaps of up to 10 s: PCM fills them with silence.
        const int64_t at = static_cast<int64_t>(in.U8()) * 40000;
        // Times are multiples of 40000, up to 255 * 40000 = 10200000, and need not rise from one
        // write to the next.
        sample.SetTimes(at, at, 40000);
        sample.SetKeyFrame(flags & 1);
        std::unique_ptr<fuzz::FrameSizes> sizes;
        int64_t covered = static_cast<int64_t>(payload.size());
        // The kind of sample is chosen without regard to the entry it will reach, so video samples
        // also go to audio entries and the reverse.
        if ((flags & 2) != 0) {
            if ((flags & 4) != 0) payload.insert(payload.begin(), {0, 0, 0, 1, 0x65});
            sample.SetVideo(payload, static_cast<int32_t>(payload.size()));
        } else {
            // The declared length is taken before the resize. The block is then sized to what the
            // frame sizes cover, so the two may differ.
            const auto length = static_cast<int32_t>(payload.size());
            if ((flags & 8) != 0) {
                const fuzz::FrameSizeList frames = fuzz::ReadFrameSizes(in, 16);
                covered = fuzz::CoveredBytes(frames.count, frames.sizes, length);
                payload.resize(static_cast<size_t>(covered));
                sizes = std::make_unique<fuzz::FrameSizes>(frames.count, frames.sizes);
            }
            sample.SetAudio(1, payload, length);
        }
        const int32_t result =
            Row(in).write(model->handle, outIndex, sample.get(), sizes ? sizes->get() : nullptr);
        const EntryModel* route = Route(*model, outIndex);
        // Without a route or an open file the result must be exactly 0. Otherwise any non-negative
        // result passes, so an open file may still decline a sample.
        if (route == nullptr || !model->open) {
            Require(result == 0);
        } else {
            Require(result >= 0);
        }
        (void)covered;
    }

    void ExtraData(Reader& in) {
        HandleModel* model = Handle(in);
        if (model == nullptr) return;
        const int32_t outIndex = OutIndex(in);
        int32_t size = fuzz::ReadCount(in);
        // Keeps blocks small: 4096 stays, 4097 becomes 1, 8192 becomes 0. A zero or negative size
        // goes to the call unchanged, with an empty block.
        if (size > 4096) size %= 4096;
        const std::vector<uint8_t> bytes = in.Bytes(size > 0 ? static_cast<size_t>(size) : 0);
        const fuzz::Block blob(bytes.data(), bytes.size());
        Row(in).writeExtraData(model->handle, outIndex, blob.data(), size);
    }

    void Close(Reader& in) {
        if (handles.empty()) return;
        const size_t at = in.U8() % handles.size();
        Row(in).close(handles[at].handle);
        // The address has to be saved before the erase drops the model; Foreign offers it again
        // later.
        closed.push_back(handles[at].handle);
        handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // A handle no call may follow: one closed earlier (unless its address is live again), a
    // pointer to something else, or the single-stream file behind a live handle.
    void* Foreign(Reader& in) {
        // Choice 0 with nothing closed yet, and choice 1 with no single-stream file present, both
        // end at the decoy.
        const uint8_t choice = in.U8() % 3;
        if (choice == 0 && !closed.empty()) {
            void* handle = closed[in.U8() % closed.size()];
            for (const HandleModel& model : handles) {
                // The allocator can give a closed address to a newer handle. Calls with it would
                // then rightly succeed and break the checks in Refused.
                if (model.handle == handle) return &decoy;
            }
            return handle;
        }
        if (choice == 1) {
            for (const HandleModel& model : handles) {
                void* single = static_cast<const MultiStreamFile*>(model.handle)->fileHandle;
                if (single != nullptr) return single;
            }
        }
        return &decoy;
    }

    // Every multi-stream call, and the single-stream ones, with a handle they must refuse.
    void Refused(Reader& in) {
        void* handle = Foreign(in);
        const MultiStreamFormatDesc& row = Row(in);
        fuzz::MediaImage image;
        image.NoVideo();
        image.DescribeAudio(MakeFourcc("PCMB"), 48000, 2, 16);
        fuzz::HostSample sample;
        const std::vector<uint8_t> payload(16, 0x11);
        sample.SetAudio(1, payload, 16);
        switch (in.U8() % 6) {
            case 0:
                // The call returns 1 for a refused handle as well, so this result does not tell
                // the two apart.
                Require(row.addStreamInfo(handle, AUDIO, 0, 0, 0, image.info()) == 1);
                break;
            case 1:
                Require(row.init(handle, MakeFourcc("AMOV"), outputs[0]->wide(), 0) == 0);
                break;
            case 2:
                Require(row.write(handle, 0, sample.get(), nullptr) == 0);
                break;
            case 3:
                row.writeExtraData(handle, 0, payload.data(), 16);
                break;
            case 4:
                // Only the decoy is passed to close here; with another handle this case does
                // nothing.
                if (handle == &decoy) row.close(handle);
                break;
            default: {
                // A multi-stream object is no single-stream file either.
                const FileFormatDesc* single = GetFileFormats();
                // Usually a live multi-stream handle, which stays in the model, so later
                // operations go on using it after these calls.
                void* other = handles.empty() ? handle : handles[in.U8() % handles.size()].handle;
                Require(single->writeAudio(other, sample.get(), nullptr, 0) == 0);
                Require(single->writeVideo(other, sample.get(), 0) == 0);
                single->close(other, nullptr, nullptr);
                break;
            }
        }
        Require(decoy == kDecoy);
    }

    void CloseAll() {
        // The first row closes every handle, whichever row created it.
        for (HandleModel& model : handles) rows[0].close(model.handle);
        handles.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLibraries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Created once per process and shared by all runs, which is why each run removes the files
    // itself at the end.
    static const fuzz::ScratchFile movOutput("multi", "mov");
    static const fuzz::ScratchFile mp4Output("multi", "mp4");
    Reader in(data, size);
    Script script;
    script.outputs[0] = &movOutput;
    script.outputs[1] = &mp4Output;
    // The input is tested only between operations, so the last one may run out of bytes midway.
    for (int n = 0; n < kMaxOperations && !in.empty(); ++n) {
        switch (in.U8() % 7) {
            case 0:
                script.Create(in);
                break;
            case 1:
                script.AddStream(in);
                break;
            case 2:
                script.Init(in);
                break;
            case 3:
                script.Write(in);
                break;
            case 4:
                script.ExtraData(in);
                break;
            case 5:
                script.Close(in);
                break;
            default:
                script.Refused(in);
                break;
        }
    }
    // Handles must be closed before the outputs are removed and the folder is checked, or files
    // still in use could be left in it.
    script.CloseAll();
    movOutput.Remove();
    mp4Output.Remove();
    // Every file closed: nothing else (no reserve) is left beside the outputs.
    Require(fuzz::FolderEntries(fuzz::ScratchFolder()).empty());
    return 0;
}
