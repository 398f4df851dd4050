#include "interface/single_stream.h"

#include <new>

#include "interface/catalogues.h"
#include "interface/extra_data_slots.h"
#include "interface/handle_registry.h"
#include "interface/host_services.h"
#include "muxer/ffmpeg_muxer.h"

// Nothing may escape into the host: every callback catches everything and answers with its
// failure value.

namespace {

// The muxer behind a live handle, or null. A handle this plug-in did not hand out, or has
// already closed, is never dereferenced: one log line, and the caller answers with its
// failure value. A null handle stands for no file and is not logged.
FFBaseMuxer* LiveMuxer(void* file, const char16_t* callback) {
    if (file == nullptr) return nullptr;
    if (SingleStreamHandles().Contains(file)) return static_cast<FFBaseMuxer*>(file);
    LogFormat(
        u"qv_Vandry.dll: %s: not an open file of this plug-in (closed or never created); "
        u"ignored.",
        callback);
    return nullptr;
}

}  // namespace

extern "C" {

void* CreateMediaFile(const char16_t* path, const MediaInfo* info, int64_t createParam) {
    CFFMpegMuxer* muxer = nullptr;
    try {
        LogFormat(u"qv_Vandry.dll: Creating media file[%s]...", path);
        if (info == nullptr) return nullptr;  // no error handle to report to
        const ContainerEntry* container = FindContainer(info->fileFourcc);
        if (container == nullptr) {
            set_error(info->errorHandle, ERR_CONTAINER_NOT_FOUND);
            return nullptr;
        }
        muxer = new (std::nothrow) CFFMpegMuxer();
        if (muxer != nullptr && muxer->OpenFile(path, info, container->mode, createParam)) {
            FFBaseMuxer* handle = muxer;
            if (SingleStreamHandles().Add(handle)) return handle;
            muxer->CloseFile();  // a handle the later calls would refuse is no use to the host
        }
    } catch (...) {
    }
    try {
        delete muxer;
    } catch (...) {
    }
    try {
        if (info != nullptr) {
            set_error(info->errorHandle, ERR_MUXER_OPEN_FAILED);
            LogFormat(u"qv_Vandry.dll: Creating media file Faild \n");
        }
    } catch (...) {
    }
    return nullptr;
}

int32_t WriteAudioSample(void* file, MediaSample* sample, int32_t* frameSizes,
                         int32_t /*streamIndex*/) {
    try {
        FFBaseMuxer* muxer = LiveMuxer(file, u"WriteAudioSample");
        if (muxer == nullptr || sample == nullptr) return 0;
        return muxer->WriteAudio(sample, frameSizes);
    } catch (...) {
        return 0;
    }
}

int32_t WriteVideoSample(void* file, MediaSample* sample, int32_t /*streamIndex*/) {
    try {
        FFBaseMuxer* muxer = LiveMuxer(file, u"WriteVideoSample");
        if (muxer == nullptr || sample == nullptr) return 0;
        return muxer->WriteVideo(sample);
    } catch (...) {
        return 0;
    }
}

void CloseMediaFile(void* file, void* /*reserved1*/, void* /*reserved2*/) {
    try {
        if (file != nullptr) {
            // Taking the handle back first makes a second close of it a foreign handle.
            if (!SingleStreamHandles().Remove(file)) {
                LiveMuxer(file, u"CloseMediaFile");
                return;
            }
            auto* muxer = static_cast<FFBaseMuxer*>(file);
            muxer->CloseFile();
            delete muxer;
        }
        LogMessage(u"qv_Vandry.dll: media file closed.");
    } catch (...) {
    }
}

void SetAudioExtraData(void* /*file*/, const uint8_t* data, int32_t count,
                       int32_t /*streamIndex*/) {
    try {
        gExtraDataSlots.Store(ExtraDataSlots::kAudio, data, count);
    } catch (...) {
    }
}

void SetVideoExtraData(void* /*file*/, const uint8_t* first, int32_t firstCount,
                       const uint8_t* second, int32_t secondCount) {
    try {
        gExtraDataSlots.StoreVideo(first, firstCount, second, secondCount);
    } catch (...) {
    }
}

}  // extern "C"
