#include "interface/single_stream.h"

#include <new>

#include "interface/catalogues.h"
#include "interface/extra_data_slots.h"
#include "interface/host_services.h"
#include "muxer/ffmpeg_muxer.h"

// Nothing may escape into the host: every callback catches everything and answers with its
// failure value.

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
            return static_cast<FFBaseMuxer*>(muxer);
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
    if (file == nullptr || sample == nullptr) return 0;
    try {
        return static_cast<FFBaseMuxer*>(file)->WriteAudio(sample, frameSizes);
    } catch (...) {
        return 0;
    }
}

int32_t WriteVideoSample(void* file, MediaSample* sample, int32_t /*streamIndex*/) {
    if (file == nullptr || sample == nullptr) return 0;
    try {
        return static_cast<FFBaseMuxer*>(file)->WriteVideo(sample);
    } catch (...) {
        return 0;
    }
}

void CloseMediaFile(void* file, void* /*reserved1*/, void* /*reserved2*/) {
    try {
        if (file != nullptr) {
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
    gExtraDataSlots.Store(ExtraDataSlots::kAudio, data, count);
}

void SetVideoExtraData(void* /*file*/, const uint8_t* first, int32_t firstCount,
                       const uint8_t* second, int32_t secondCount) {
    gExtraDataSlots.Store(ExtraDataSlots::kVideoSecond, second, secondCount);
    gExtraDataSlots.Store(ExtraDataSlots::kVideoFirst, first, firstCount);
}

}  // extern "C"
