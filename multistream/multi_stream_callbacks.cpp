#include "multistream/multi_stream_callbacks.h"

#include <cstring>
#include <memory>
#include <new>

#include "interface/catalogues.h"
#include "interface/handle_registry.h"
#include "interface/host_services.h"
#include "multistream/extra_data_blob.h"
#include "multistream/multi_stream_file.h"

// Nothing may escape into the host: every callback catches everything and answers with its
// failure value. MediaInfo is over 71 KB, so temporaries live on the heap.

namespace {

constexpr size_t kLanguageUnits = 10;

// The object behind a live handle, or null. A handle this plug-in did not hand out, or has
// already closed, is never dereferenced: one log line, and the caller answers with its failure
// value. A null handle is the host's "no file" and is not logged.
MultiStreamFile* FileOf(void* handle, const char16_t* callback) {
    if (handle == nullptr) return nullptr;
    if (MultiStreamHandles().Contains(handle)) return static_cast<MultiStreamFile*>(handle);
    LogFormat(
        u"qv_%ls: %ls: not an open file of this plug-in (closed or never created); "
        u"ignored.",
        kModuleTag, callback);
    return nullptr;
}

// The host's language text for a log line, "und" when empty. The host's field holds 10 units;
// if it carries no terminating zero, 9 units are shown so that the log never reads past it.
struct LanguageText {
    char16_t units[kLanguageUnits] = {};

    explicit LanguageText(const char16_t (&field)[kLanguageUnits]) {
        if (field[0] == 0) {
            std::memcpy(units, u"und", sizeof u"und");
            return;
        }
        for (size_t i = 0; i + 1 < kLanguageUnits && field[i] != 0; ++i) units[i] = field[i];
    }
};

void LogStreamType(const char16_t* format, int32_t programId, int32_t inStreamIndex,
                   int32_t outStreamIndex) {
    LogFormat(format, kModuleTag, static_cast<int>(programId), static_cast<int>(inStreamIndex),
              static_cast<int>(outStreamIndex));
}

void LogSubpicDetails(const SubpicInfo& subpic) {
    char16_t fourcc[5];
    const LanguageText language(subpic.language);
    LogFormat(u"qv_%ls:AddStreamInfoMultiStream::streamfourcc = [%ls] , language=%ls \n",
              kModuleTag, FourccToText(fourcc, subpic.fourcc), language.units);
}

void LogStreamInfo(int32_t streamType, int32_t programId, int32_t inStreamIndex,
                   int32_t outStreamIndex, const MediaInfo& info) {
    char16_t fourcc[5];
    switch (streamType) {
        case VIDEO:
            LogStreamType(
                u"qv_%ls:AddStreamInfoMultiStream::streamtype = VIDEO,programid=%d "
                u",InStreamindex =%d ,OutStreamIndex=%d \n",
                programId, inStreamIndex, outStreamIndex);
            LogFormat(
                u"qv_%ls:AddStreamInfoMultiStream::streamfourcc= [%ls],width=%d ,height "
                u"=%d ,framerate=%0.6f,bitrate=%d \n",
                kModuleTag, FourccToText(fourcc, info.video.fourcc),
                static_cast<int>(info.video.width), static_cast<int>(info.video.height),
                info.video.framerate, static_cast<int>(info.video.bitrate));
            break;
        case AUDIO: {
            LogStreamType(
                u"qv_%ls:AddStreamInfoMultiStream::streamtype = AUDIO,programid=%d "
                u",InStreamindex =%d ,OutStreamIndex=%d \n",
                programId, inStreamIndex, outStreamIndex);
            const LanguageText language(info.audio.language);
            LogFormat(
                u"qv_%ls:AddStreamInfoMultiStream::streamfourcc= [%ls], channel=%d "
                u",samplerate =%d ,bitrate=%d ,language=%ls \n",
                kModuleTag, FourccToText(fourcc, info.audio.fourcc),
                static_cast<int>(info.audio.channels), static_cast<int>(info.audio.samplerate),
                static_cast<int>(info.audio.bitrate), language.units);
            break;
        }
        case SUBPIC_Internal:
            LogStreamType(
                u"qv_%ls:AddStreamInfoMultiStream::streamtype = "
                u"SUBPIC_Internal,programid=%d ,InStreamindex =%d ,OutStreamIndex=%d \n",
                programId, inStreamIndex, outStreamIndex);
            LogSubpicDetails(info.subpic);
            break;
        case SUBPIC_External:
            LogStreamType(
                u"qv_%ls:AddStreamInfoMultiStream::streamtype = "
                u"SUBPIC_External,programid=%d ,InStreamindex =%d ,OutStreamIndex=%d \n",
                programId, inStreamIndex, outStreamIndex);
            LogSubpicDetails(info.subpic);
            break;
        default:
            break;  // SUBPIC and unknown codes are stored silently
    }
}

// The last entry of each type wins; only audio entries bring the file-level block. The merged
// record's errorHandle stays null: set_error during this create names a null handle.
void MergeEntries(const MultiStreamFile& file, Fourcc fileFourcc, MediaInfo& merged) {
    for (uint64_t i = 0; i < file.StreamCount(); ++i) {
        const StreamEntry& entry = file.StreamAt(i);
        switch (entry.streamType) {
            case VIDEO:
                merged.video = entry.info.video;
                merged.noVideo = entry.info.noVideo;
                break;
            case AUDIO:
                merged.audio = entry.info.audio;
                merged.noAudio = entry.info.noAudio;
                std::memcpy(&merged.extras, &entry.info.extras, sizeof merged.extras);
                break;
            case SUBPIC:
                merged.subpic = entry.info.subpic;
                merged.noSubpic = entry.info.noSubpic;
                break;
            default:
                break;
        }
    }
    merged.fileFourcc = fileFourcc;
}

// Closes the single-stream file that an earlier InitMediaFileMultiStream created, so a repeated
// init never leaves it open and unreachable.
void CloseSingleStreamFile(MultiStreamFile& file) {
    if (file.fileHandle == nullptr) return;
    void* handle = file.fileHandle;
    file.fileHandle = nullptr;
    if (file.formatRow != nullptr && file.formatRow->close != nullptr)
        file.formatRow->close(handle, nullptr, nullptr);
}

void LogInitOutcome(bool success, Fourcc fileFourcc, const char16_t* path) {
    char16_t fourcc[5];
    FourccToText(fourcc, fileFourcc);
    if (success) {
        LogFormat(u"qv_%ls: InitMediaFileMultiStream Success,file fourcc =[%ls] ,filename =[%ls]",
                  kModuleTag, fourcc, path);
    } else {
        LogFormat(u"qv_%ls: InitMediaFileMultiStream Failed,file fourcc =[%ls] ,filename =[%ls]",
                  kModuleTag, fourcc, path);
    }
}

}  // namespace

extern "C" {

void* CreateMediaFileMultiStream() {
    try {
        LogFormat(u"qv_%ls: CreateMediaFileMultiStream \n", kModuleTag);
    } catch (...) {
    }
    MultiStreamFile* file = new (std::nothrow) MultiStreamFile();
    if (file == nullptr) return nullptr;
    if (!MultiStreamHandles().Add(file)) {
        delete file;
        return nullptr;
    }
    try {
        // The first row from the start, so extradata reaches the slots before the file exists.
        file->formatRow = GetFileFormats();
    } catch (...) {
    }
    return file;
}

int32_t AddStreamInfoMultiStream(void* handle, int32_t streamType, int32_t programId,
                                 int32_t inStreamIndex, int32_t outStreamIndex,
                                 const MediaInfo* info) {
    MultiStreamFile* file = nullptr;
    try {
        file = FileOf(handle, u"AddStreamInfoMultiStream");
    } catch (...) {
    }
    // Without a record there is nothing to log or copy.
    if (file == nullptr || info == nullptr) return 1;
    try {
        LogStreamInfo(streamType, programId, inStreamIndex, outStreamIndex, *info);
    } catch (...) {
    }
    try {
        file->AddStream(streamType, programId, inStreamIndex, outStreamIndex, *info);
    } catch (...) {
        // Out of memory: the earlier entries are intact and the call has no failure result;
        // the missing stream shows as writes that find no entry.
    }
    return 1;
}

int32_t InitMediaFileMultiStream(void* handle, uint32_t fileFourcc, const char16_t* path,
                                 int64_t createParam) {
    bool success = false;
    MultiStreamFile* object = nullptr;
    try {
        object = FileOf(handle, u"InitMediaFileMultiStream");
    } catch (...) {
    }
    // A null or foreign handle is never dereferenced: the call just fails with its usual line.
    if (object != nullptr) {
        MultiStreamFile& file = *object;
        try {
            CloseSingleStreamFile(file);
            file.formatRow = FindFileFormat(fileFourcc);
            if (file.formatRow != nullptr && file.StreamCount() > 0 &&
                file.formatRow->create != nullptr) {
                auto merged = std::make_unique<MediaInfo>();
                MergeEntries(file, fileFourcc, *merged);
                file.fileHandle = file.formatRow->create(path, merged.get(), createParam);
                success = file.fileHandle != nullptr;
            }
        } catch (...) {
            success = file.fileHandle != nullptr;
        }
    }
    try {
        LogInitOutcome(success, fileFourcc, path);
    } catch (...) {
    }
    return success ? 1 : 0;
}

int32_t WriteSampleMultiStream(void* handle, int32_t outStreamIndex, MediaSample* sample,
                               int32_t* frameSizes) {
    try {
        const MultiStreamFile* object = FileOf(handle, u"WriteSampleMultiStream");
        if (object == nullptr || sample == nullptr) return 0;
        const MultiStreamFile& file = *object;
        const FileFormatDesc* row = file.formatRow;
        if (row == nullptr) return 0;
        for (uint64_t i = 0; i < file.StreamCount(); ++i) {
            const StreamEntry& entry = file.StreamAt(i);
            if (entry.outStreamIndex != outStreamIndex) continue;
            // Entries of other types pass the sample on to later entries with the same index.
            if (entry.streamType == AUDIO && row->writeAudio != nullptr)
                return row->writeAudio(file.fileHandle, sample, frameSizes, entry.outStreamIndex);
            if (entry.streamType == VIDEO && row->writeVideo != nullptr)
                return row->writeVideo(file.fileHandle, sample, entry.outStreamIndex);
        }
    } catch (...) {
    }
    return 0;
}

void CloseMediaFileMultiStream(void* handle) {
    bool live = handle == nullptr;
    try {
        // Taking the handle back first makes a second close of it a foreign handle.
        live = live || MultiStreamHandles().Remove(handle);
        if (!live) FileOf(handle, u"CloseMediaFileMultiStream");
    } catch (...) {
    }
    if (!live) return;
    if (handle != nullptr) {
        MultiStreamFile* file = static_cast<MultiStreamFile*>(handle);
        try {
            if (file->formatRow != nullptr && file->formatRow->close != nullptr)
                file->formatRow->close(file->fileHandle, nullptr, nullptr);
        } catch (...) {
        }
        file->fileHandle = nullptr;
        delete file;
    }
    try {
        LogFormat(u"qv_%ls: CloseMediaFileMultiStream \n", kModuleTag);
    } catch (...) {
    }
}

void WriteExtraDataMultiStream(void* handle, int32_t outStreamIndex, const uint8_t* blob,
                               int32_t size) {
    try {
        LogFormat(u"qv_%ls: WriteExtraDataMultiStream,streamidx =[%d] \n", kModuleTag,
                  static_cast<int>(outStreamIndex));
    } catch (...) {
    }
    try {
        const MultiStreamFile* object = FileOf(handle, u"WriteExtraDataMultiStream");
        if (object == nullptr) return;
        const MultiStreamFile& file = *object;
        const FileFormatDesc* row = file.formatRow;
        if (row == nullptr) return;
        for (uint64_t i = 0; i < file.StreamCount(); ++i) {
            const StreamEntry& entry = file.StreamAt(i);
            if (entry.outStreamIndex != outStreamIndex) continue;
            if (entry.streamType == AUDIO && row->setAudioExtraData != nullptr) {
                const BlobPart part = ParseAudioBlob(blob, size);
                row->setAudioExtraData(file.fileHandle, part.data, part.length,
                                       entry.outStreamIndex);
                return;
            }
            if (entry.streamType == VIDEO && row->setVideoExtraData != nullptr) {
                // The blob's second part is the callback's first blob.
                const VideoBlobParts parts = ParseVideoBlob(blob, size);
                row->setVideoExtraData(file.fileHandle, parts.second.data, parts.second.length,
                                       parts.first.data, parts.first.length);
                return;
            }
        }
    } catch (...) {
    }
}

}  // extern "C"
