#include "muxer/ffmpeg_muxer.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "interface/catalogues.h"
#include "interface/host_services.h"
#include "muxer/ffmpeg_libraries.h"
#include "muxer/fourcc_groups.h"
#include "muxer/output_file.h"
#include "muxer/path_text.h"
#include "muxer/time_base_rules.h"
#include "muxer/xmp_box.h"
#include "os_time.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

void SetCreationTime(AVDictionary** metadata) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[64] = {};
    if (os::UtcTime(now, &utc) &&
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0) {
        av_dict_set(metadata, "creation_time", text, 0);
    }
}

// The muxer's own copy of the host's retained buffer: the record's 16 bytes and a block of its
// length, read as an unsigned count. Null when there is nothing to copy or the length is one no
// block can have.
std::unique_ptr<ByteBuffer> CopyRetainedBuffer(const ByteBuffer* source) {
    if (source == nullptr) return nullptr;
    auto copy = std::make_unique<ByteBuffer>();
    std::memcpy(copy->padding, source->padding, sizeof copy->padding);
    const uint32_t length = static_cast<uint32_t>(source->length);
    if (length > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    if (length > 0 && source->data != nullptr)
        copy->Assign(static_cast<int32_t>(length), source->data);
    return copy;
}

// The avio callbacks of the output file. FFmpeg 7 made the written bytes const.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int WriteToOutput(void* opaque, const uint8_t* data, int size) {
#else
int WriteToOutput(void* opaque, uint8_t* data, int size) {
#endif
    return static_cast<OutputFile*>(opaque)->Write(data, size);
}

int64_t SeekInOutput(void* opaque, int64_t offset, int whence) {
    return static_cast<OutputFile*>(opaque)->Seek(offset, whence);
}

// FFmpeg's text for an error code, as UTF-16 for the host's log. Its texts are ASCII; any other
// byte shows as '?'.
std::u16string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::u16string wide;
    for (const char* c = text; *c != 0; ++c)
        wide.push_back(static_cast<unsigned char>(*c) < 0x80 ? static_cast<char16_t>(*c) : u'?');
    return wide;
}

}  // namespace

void CFFMpegMuxer::LogFFmpegError(const char16_t* format, int code) {
    LogFormat(format, ErrorText(code).c_str());
}

CFFMpegMuxer::CFFMpegMuxer() = default;

CFFMpegMuxer::~CFFMpegMuxer() {
    // A failed OpenFile is deleted without CloseFile: release what it built, without a trailer,
    // since no header was written.
    if (formatContext_ != nullptr || videoCodecContext_ != nullptr ||
        audioCodecContext_ != nullptr) {
        ReleaseOutput(false);
    }
    for (QueuedAudio& entry : audioQueue_) ReleaseQueued(entry);
    audioQueue_.clear();
    ReleaseRetainedCopy();
}

void CFFMpegMuxer::ReleaseQueued(QueuedAudio& entry) {
    FreeSampleCopy(entry.sample);
    delete[] entry.frameSizes;
    entry.sample = nullptr;
    entry.frameSizes = nullptr;
}

void CFFMpegMuxer::ReleaseRetainedCopy() {
    if (retainedCopy_ == nullptr) return;
    delete retainedCopy_;  // its destructor frees the block
    retainedCopy_ = nullptr;
}

bool CFFMpegMuxer::OpenFile(const char16_t* path, const MediaInfo* info, int32_t mode,
                            int64_t createParam) {
    if (info == nullptr) return false;
    if (formatContext_ != nullptr) return false;  // opened once only

    const ContainerEntry* container = FindContainer(info->fileFourcc);
    if (container == nullptr) {
        set_error(info->errorHandle, ERR_CONTAINER_NOT_FOUND);
        return false;
    }
    if (!LoadFFmpegLibraries()) return false;  // logged; nothing of FFmpeg may be called

    // Both buffers start zero-filled, as the host's own code expects.
    std::string ansiBuffer(kAnsiPathBytes, '\0');
    const char* ansiPath = WideToAnsi(ansiBuffer.data(), path);

    const AVOutputFormat* format =
        av_guess_format(container->muxerName, ansiPath, container->mimeType);
    if (format == nullptr) {
        set_error(info->errorHandle, ERR_CONTAINER_NOT_FOUND);
        return false;
    }

    formatContext_ = avformat_alloc_context();
    if (formatContext_ == nullptr) {
        set_error(info->errorHandle, ERR_FORMAT_CONTEXT_ALLOC);
        return false;
    }

    OpenState state;
    state.formatName = format->name;
    state.errorHandle = info->errorHandle;

    SetCreationTime(&formatContext_->metadata);

    // The label is read within its length and ends at its terminator, whichever comes first;
    // a negative length has no text to read.
    const ByteBuffer* label = info->extras.aigcLabel;
    if (label != nullptr && label->data != nullptr && label->length > 0) {
        state.movflagsValue |= kMovflagUseMetadataTags;
        const char* text = reinterpret_cast<const char*>(label->data);
        const void* end = std::memchr(text, 0, static_cast<size_t>(label->length));
        const size_t length = end != nullptr
                                  ? static_cast<size_t>(static_cast<const char*>(end) - text)
                                  : static_cast<size_t>(label->length);
        av_dict_set(&formatContext_->metadata, "AIGC", std::string(text, length).c_str(), 0);
    }

    XmpMetadata xmp;
    std::memcpy(&xmp, &info->extras.xmp, sizeof xmp);
    if ((xmp.flags & kXmpWrite) != 0) {
        if ((xmp.flags & kXmpFillIn) != 0) {
            xmp.timeValue = createParam;
            xmp.timeBaseNum = 1;
            xmp.timeBaseDen = 10000000;
            const bool alpha = fourcc_groups::IsProres4444(info->video.fourcc) &&
                               info->video.codec.ReadParam(codec_params::kProresAlpha) != 0;
            xmp.alphaCode = alpha ? 1 : 3;
        }
        const std::string text = DumpXmpMetadata(&xmp, 1);
        if (!text.empty()) {
            av_dict_set(&formatContext_->metadata, "xmp", text.c_str(), 0);
            xmpText_ = text;
        }
    }

    formatContext_->oformat = format;
    const uint32_t urlLength = Utf8PrefixLength(
        ansiPath, static_cast<uint32_t>(std::strlen(ansiPath)), kUtf8PathBytes - 1);
    formatContext_->url = static_cast<char*>(av_malloc(urlLength + 1));
    if (formatContext_->url == nullptr) return false;
    std::memcpy(formatContext_->url, ansiPath, urlLength);
    formatContext_->url[urlLength] = 0;

    if (info->noVideo == 0 && !SetupVideoStream(*info, state)) return false;
    if (info->noAudio == 0 && !SetupAudioStream(*info, state)) return false;

    if (state.movflagsValue > 0)
        av_dict_set_int(&state.formatOptions, "movflags", state.movflagsValue, 0);

    // The copies the muxer keeps are made before the output exists, so that running out of
    // memory (or a retained length no block can have) fails the open without leaving a file.
    // Nothing reads the description of a muxer whose open failed: it is deleted at once.
    mediaInfo_ = *info;
    std::unique_ptr<ByteBuffer> retained = CopyRetainedBuffer(info->extras.retainedBuffer);
    if (info->extras.retainedBuffer != nullptr && !retained) return false;

    formatContext_->bit_rate = static_cast<int64_t>(static_cast<int32_t>(
        static_cast<uint32_t>(info->audio.bitrate) + static_cast<uint32_t>(info->video.bitrate)));

    if (videoStream_ != nullptr && videoCodecContext_ != nullptr &&
        avcodec_parameters_from_context(videoStream_->codecpar, videoCodecContext_) < 0)
        return false;
    SetHeaderExtradata();
    if (audioStream_ != nullptr && audioCodecContext_ != nullptr &&
        avcodec_parameters_from_context(audioStream_->codecpar, audioCodecContext_) < 0)
        return false;

    const bool needsFile = (format->flags & AVFMT_NOFILE) == 0;
    if (needsFile) {
        char utf8Path[kUtf8PathBytes] = {};
        WideToUtf8(path, utf8Path, kUtf8PathBytes);
        if (utf8Path[0] == 0) return false;
        if (!AttachOutput(utf8Path)) return false;
        outputPath_ = utf8Path;
    }
    // The muxer judges the description before the output exists, so a description it refuses
    // leaves the path as it was.
    if (avformat_init_output(formatContext_, &state.formatOptions) < 0) return false;
    if (needsFile && output_->Open(ReserveTarget()) < 0) return false;
    // From here a failure removes the file if this create made it (ReleaseOutput).
    if (avformat_write_header(formatContext_, &state.formatOptions) < 0) return false;
    headerWritten_ = true;
    xmpInUserData_ = MuxerWritesXmpAtom(formatContext_);

    mode_ = mode;
    CounterTimeBaseForRate(info->video.framerate, &videoTimeBase_);
    if (retained) {
        retainedCopy_ = retained.release();
        mediaInfo_.extras.retainedBuffer = retainedCopy_;
    }

    av_dump_format(formatContext_, 0, ansiPath, 1);
    return true;
}

void CFFMpegMuxer::CloseFile() {
    FlushAudioQueue();
    LogMessage(u"Pellin.dll: media file closed.");
    if (formatContext_ != nullptr) ReleaseOutput(formatContext_->pb != nullptr && headerWritten_);
    outputFailed_ = false;
    refusalLogged_ = false;
    diskFull_ = false;
    largestPacket_ = 0;
    packetsWritten_ = 0;
    formatContext_ = nullptr;
    audioStream_ = nullptr;
    videoStream_ = nullptr;
    frameCounter_ = 0;
}

bool CFFMpegMuxer::AttachOutput(const std::string& utf8Path) {
    output_ = std::make_unique<OutputFile>(utf8Path);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferBytes));
    if (buffer == nullptr) return false;
    formatContext_->pb = avio_alloc_context(buffer, kOutputBufferBytes, 1, output_.get(), nullptr,
                                            WriteToOutput, SeekInOutput);
    if (formatContext_->pb == nullptr) {
        av_free(buffer);
        return false;
    }
    formatContext_->pb->seekable = AVIO_SEEKABLE_NORMAL;
    // The muxer marks a flush point after every packet; like FFmpeg's own file output, the
    // buffer goes to the file only once it is full.
    formatContext_->pb->min_packet_size = kOutputBufferBytes;
    return true;
}

int64_t CFFMpegMuxer::ReserveTarget() const {
    int64_t queued = 0;
    for (const QueuedAudio& entry : audioQueue_) queued += entry.sample->audio.length;
    return kReserveFixedBytes + 2 * static_cast<int64_t>(kOutputBufferBytes) + largestPacket_ +
           kReservePerPacket * packetsWritten_ + queued;
}

bool CFFMpegMuxer::TakesSamples() const {
    return !outputFailed_ && !diskFull_;
}

void CFFMpegMuxer::NoteDiskFull() {
    if (diskFull_) return;
    diskFull_ = true;
    LogMessage(
        u"qv_Vandry.dll: the disk is full; the file is finished with the samples it holds "
        u"and no further sample of this file is written.");
}

bool CFFMpegMuxer::SubmitPacket(AVPacket* packet) {
    // After an I/O error the output is left alone: its error is sticky, and what the file
    // already holds is best served by a close that writes no more samples.
    if (outputFailed_ || formatContext_ == nullptr) return false;
    // A full volume takes no more of the host's samples; audio the queue took before still
    // goes in, into the room the reserve kept for it.
    if (diskFull_ && !writingQueued_) return false;
    if (output_ != nullptr && !diskFull_) {
        if (packet->size > largestPacket_) largestPacket_ = packet->size;
        ++packetsWritten_;
        if (!output_->EnsureReserve(ReserveTarget())) {
            NoteDiskFull();
            if (!writingQueued_) return false;
        }
    }
    const int result = av_write_frame(formatContext_, packet);
    if (result >= 0 && output_ != nullptr && output_->cramped()) avio_flush(formatContext_->pb);
    // The volume filled under this packet: it is in the file, the ones after it are not.
    if (output_ != nullptr && output_->full()) NoteDiskFull();
    // avio buffers writes, so a failing disk may show only on the output's error flag, and on
    // a later packet than the one whose bytes it could not take.
    const int ioError = formatContext_->pb != nullptr ? formatContext_->pb->error : 0;
    if (ioError < 0) {
        outputFailed_ = true;
        LogFFmpegError(
            u"qv_Vandry.dll: writing the file failed (%s); no further sample of this "
            u"file is written.",
            ioError);
        return false;
    }
    if (result < 0) {
        // The packet's own fault (a time the muxer cannot take): only this packet is lost.
        if (!refusalLogged_) {
            refusalLogged_ = true;
            LogFFmpegError(
                u"qv_Vandry.dll: the muxer refused a sample (%s); the file goes on "
                u"without it.",
                result);
        }
        return false;
    }
    return true;
}

void CFFMpegMuxer::ReleaseOutput(bool writeTrailer) {
    if (formatContext_ != nullptr) {
        // The trailer is tried even after an I/O error: it also releases the muxer's state,
        // and its failure is said only when no earlier line has said it.
        if (writeTrailer) {
            const int trailer = av_write_trailer(formatContext_);
            if (trailer < 0 && !outputFailed_) {
                outputFailed_ = true;
                LogFFmpegError(
                    u"qv_Vandry.dll: writing the end of the file failed (%s); the "
                    u"file is incomplete.",
                    trailer);
            }
            if (trailer >= 0) AppendXmpBoxIfNeeded();
        }
        if (formatContext_->pb != nullptr) {
            avio_flush(formatContext_->pb);
            const int flushed = formatContext_->pb->error;
            av_freep(&formatContext_->pb->buffer);
            avio_context_free(&formatContext_->pb);
            const int closed = output_ != nullptr ? output_->Close() : 0;
            const int failure = flushed < 0 ? flushed : closed;
            if (writeTrailer && failure < 0 && !outputFailed_) {
                outputFailed_ = true;
                LogFFmpegError(
                    u"qv_Vandry.dll: the last bytes of the file could not be written "
                    u"(%s); the file is incomplete.",
                    failure);
            }
        }
    }
    // A create that fails after the output was opened leaves no file of its own making.
    if (output_ != nullptr && !headerWritten_) output_->RemoveIfCreated();
    output_.reset();
    // Freeing a codec context also closes it.
    avcodec_free_context(&videoCodecContext_);
    avcodec_free_context(&audioCodecContext_);
    if (formatContext_ != nullptr) avformat_free_context(formatContext_);
    formatContext_ = nullptr;
    audioStream_ = nullptr;
    videoStream_ = nullptr;
    headerWritten_ = false;
    xmpText_.clear();
    xmpInUserData_ = false;
    outputPath_.clear();
}

void CFFMpegMuxer::AppendXmpBoxIfNeeded() {
    if (xmpText_.empty() || xmpInUserData_) return;
    AppendXmpBox(formatContext_->pb, outputPath_, xmpText_);
}
