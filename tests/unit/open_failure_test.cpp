// Failures inside the open that valid host input cannot provoke: the library refusing a format
// context or an output format, and a retained buffer whose length no block can have. Each must
// report its code in order and leave no file behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "interface/host_services.h"
#include "interface/single_stream.h"
#include "kt_log_recording.h"
#include "muxer/ffmpeg_muxer.h"
#include "support/host_abi.h"

namespace {
bool gRefuseFormatContext = false;
bool gRefuseOutputFormat = false;
}  // namespace

// Interposed over libavformat's own, for the whole test program.
extern "C" AVFormatContext* avformat_alloc_context() {
    using Fn = AVFormatContext* (*)();
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "avformat_alloc_context"));
    return gRefuseFormatContext ? nullptr : real();
}

extern "C" const AVOutputFormat* av_guess_format(const char* shortName, const char* filename,
                                                 const char* mimeType) {
    using Fn = const AVOutputFormat* (*)(const char*, const char*, const char*);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "av_guess_format"));
    return gRefuseOutputFormat ? nullptr : real(shortName, filename, mimeType);
}

namespace {

std::unique_ptr<MediaInfo> PcmInfo() {
    auto info = std::make_unique<MediaInfo>();
    info->fileFourcc = MakeFourcc("AMOV");
    info->noAudio = 0;
    info->audio.fourcc = MakeFourcc("PCMB");
    info->audio.samplerate = 48000;
    info->audio.channels = 2;
    info->audio.bitsPerSample = 16;
    return info;
}

std::vector<uint32_t> Codes(void* handle) {
    std::vector<uint32_t> codes;
    for (int i = 0; i < KTRec_EventCount(); ++i) {
        if (KTRec_EventKind(i) != KTREC_SET_ERROR) continue;
        EXPECT_EQ(KTRec_EventHandle(i), handle);
        codes.push_back(KTRec_EventCode(i));
    }
    return codes;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(OpenFailure, EachFailureReportsItsCodeBeforeTheGenericOne) {
    ByteBuffer badRetained;
    badRetained.length = -1;  // as an unsigned count: 4 GiB, more than the host can have given
    struct Case {
        const char* name;
        bool refuseContext, refuseFormat, badRetained;
        std::vector<uint32_t> codes;
    } cases[] = {
        {"no format context",
         true,
         false,
         false,
         {ERR_FORMAT_CONTEXT_ALLOC, ERR_MUXER_OPEN_FAILED}},
        {"no output format", false, true, false, {ERR_CONTAINER_NOT_FOUND, ERR_MUXER_OPEN_FAILED}},
        {"retained length out of reach", false, false, true, {ERR_MUXER_OPEN_FAILED}},
    };
    int errorRecord = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = PcmInfo();
        info->errorHandle = &errorRecord;
        if (c.badRetained) info->extras.retainedBuffer = &badRetained;
        const std::string path = vtest::TempPath(std::string(c.name) + ".mov");
        KTRec_Reset();
        gRefuseFormatContext = c.refuseContext;
        gRefuseOutputFormat = c.refuseFormat;
        void* file = CreateMediaFile(vtest::U16(path).c_str(), info.get(), 0);
        gRefuseFormatContext = gRefuseOutputFormat = false;
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(Codes(&errorRecord), c.codes);
        EXPECT_FALSE(Exists(path));
    }
    badRetained.length = 0;
}

TEST(OpenFailure, OpenFileChecksTheContainerItself) {
    auto info = PcmInfo();
    info->fileFourcc = MakeFourcc("XXXX");
    KTRec_Reset();
    CFFMpegMuxer muxer;
    EXPECT_FALSE(muxer.OpenFile(vtest::U16(vtest::TempPath("x.mov")).c_str(), info.get(), 1, 0));
    EXPECT_EQ(Codes(nullptr), std::vector<uint32_t>{ERR_CONTAINER_NOT_FOUND});
    EXPECT_EQ(muxer.formatContext(), nullptr);
}

// The first blob of SetVideoExtraData comes first in the H.264 configuration; the file cannot
// show this, as the MP4 writer sorts the parameter sets.
TEST(OpenFailure, FirstVideoBlobComesFirstInTheCodecConfiguration) {
    const uint8_t first[] = {0xAA, 0xBB, 0xCC};
    const uint8_t second[] = {0xDD, 0xEE};
    SetVideoExtraData(nullptr, first, 3, second, 2);
    auto info = std::make_unique<MediaInfo>();
    info->fileFourcc = MakeFourcc("CMP4");
    info->noVideo = 0;
    info->video.fourcc = MakeFourcc("VT64");
    info->video.width = 64;
    info->video.height = 64;
    info->video.framerate = 25.0;
    CFFMpegMuxer muxer;
    // The made-up parameter sets may not make a valid header; the codec context is what counts.
    muxer.OpenFile(vtest::U16(vtest::TempPath("order.mp4")).c_str(), info.get(), 1, 0);
    SetVideoExtraData(nullptr, nullptr, 0, nullptr, 0);
    ASSERT_NE(muxer.videoCodecContext(), nullptr);
    const AVCodecContext* context = muxer.videoCodecContext();
    const std::vector<uint8_t> got(context->extradata,
                                   context->extradata + context->extradata_size);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0, 0, 0, 1, 0xDD, 0xEE}));
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
        ASSERT_EQ(context->extradata[context->extradata_size + i], 0) << "padding byte " << i;
    if (muxer.formatContext() != nullptr) muxer.CloseFile();
}

}  // namespace
