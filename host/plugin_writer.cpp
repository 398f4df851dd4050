/*
 * Drives the plug-in's callback tables to write one output file, hiding the difference between the
 * single-stream and multi-stream call sequences. Open checks the sizes, then hands over
 * configuration and media descriptions through OpenSingle or OpenMulti; the writes and Close pick
 * the matching callback by mode_. The handle from the plug-in is the only sign that a file is
 * open, so it is set after a create has fully succeeded and cleared by Close. Failures are
 * explained by reading the log from a mark taken before the callbacks ran, matched by the address
 * of errorRecord_.
 */
#include "host/plugin_writer.h"

#include <cstdio>
#include <cstring>

#include "host/bitstream.h"

namespace host {

namespace {

// Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00.
void AppendLe32(Bytes* out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// A length and then the bytes, the framing of the multi-stream blobs: a 25-byte part takes 29
// bytes and starts 19 00 00 00.
void AppendPart(Bytes* out, const Bytes& part) {
    AppendLe32(out, static_cast<int32_t>(part.size()));
    out->insert(out->end(), part.begin(), part.end());
}

// Ticks are 100 ns, ten million to the second, so 15000000 gives "1.500000 s".
std::string TimeText(int64_t ticks) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ticks) / 1e7);
    return text;
}

}  // namespace

const char* WriteModeName(WriteMode mode) {
    return mode == WriteMode::kSingle ? "single-stream" : "multi-stream";
}

// The library and the log are kept by reference and used again by Close in the destructor, so both
// must outlive this object.
PluginFile::PluginFile(const PluginLibrary& library, const PluginLog& log, WriteMode mode)
    : library_(library), log_(log), mode_(mode) {}

PluginFile::~PluginFile() {
    Close();
}

// Joins the codes logged since `mark`, the last FFmpeg error and the log's location into one
// message. It takes the FFmpeg error, so a second call for the same failure would no longer have
// it. `mark` must be from before the failing callback, or its lines are missed.
std::string PluginFile::CreateFailure(const char* callback, uint64_t mark) const {
    const std::vector<uint32_t> codes = log_.ErrorCodesSince(mark, &errorRecord_);
    std::string text = "the plug-in could not create " + shownPath_ + " (" + callback + " failed";
    text += codes.empty() ? ", no error code reported)" : "): " + DescribeErrorCodes(codes);
    const std::string ffmpeg = PluginLog::TakeFfmpegError();
    if (!ffmpeg.empty()) text += "; FFmpeg said: " + ffmpeg;
    return text + log_.Hint();
}

bool PluginFile::Open(const std::string& path, const FileDescription& file, std::string* error,
                      const std::string& shownPath) {
    // One file at a time; after Close the same object can open another, and the counters start
    // again from 0.
    if (handle_ != nullptr) {
        *error = "internal error: a file is already open";
        return false;
    }
    std::u16string path16;
    if (!Utf8ToUtf16(path, &path16)) {
        *error = "the output path is not valid UTF-8: " + path;
        return false;
    }
    // These checks come before any plug-in call, so a set that is too large leaves nothing to
    // undo. Exactly 1024 bytes is still accepted.
    if (file.hasVideo && (file.video.sps.size() > 1024 || file.video.pps.size() > 1024)) {
        *error = "the H.264 parameter sets exceed the plug-in's 1024 bytes";
        return false;
    }
    if (file.hasAudio && file.audio.config.size() > 1024) {
        *error = "the audio configuration exceeds the plug-in's 1024 bytes";
        return false;
    }
    shownPath_ = shownPath.empty() ? path : shownPath;
    PluginLog::TakeFfmpegError();  // only what this create says counts
    audioQueued_ = file.hasVideo && IsProresFourcc(file.video.fourcc);
    videoSamples_ = audioSamples_ = audioFrames_ = 0;
    // This mark covers the whole sequence for the warning below; OpenSingle and OpenMulti take
    // their own for their failure messages.
    const uint64_t mark = log_.Mark();
    const bool ok = mode_ == WriteMode::kSingle ? OpenSingle(path16, file, error)
                                                : OpenMulti(path16, file, error);
    if (!ok) {
        handle_ = nullptr;
        return false;
    }
    // A create that succeeds should report nothing; say so if it did.
    const std::vector<uint32_t> codes = log_.ErrorCodesSince(mark, &errorRecord_);
    if (!codes.empty())
        std::fprintf(stderr, "vandry-host: warning: creating %s, %s%s\n", shownPath_.c_str(),
                     DescribeErrorCodes(codes).c_str(), log_.Hint().c_str());
    PluginLog::TakeFfmpegError();  // a later failure quotes only what the writing brings
    return true;
}

bool PluginFile::OpenSingle(const std::u16string& path, const FileDescription& file,
                            std::string* error) {
    single_ = library_.FindSingleStream(file.container);
    if (single_ == nullptr) {
        *error = "the plug-in has no single-stream format '" + FourccText(file.container) + "'";
        return false;
    }
    const FileFormatRow& row = single_->row;

    // The plug-in keeps configuration bytes in one process-wide store that is never cleared
    // and reads it at create, so every create gets fresh bytes, empty ones included.
    const VideoTrack& v = file.video;
    // Parameter sets go over for H.264 only; with another codec, or no video, the empty `none` is
    // sent in their place.
    const bool h264 = file.hasVideo && IsH264Fourcc(v.fourcc);
    const Bytes none;
    const Bytes& sps = h264 ? v.sps : none;
    const Bytes& pps = h264 ? v.pps : none;
    // Called even when there is nothing to send, as null with size 0, so that bytes from an
    // earlier file cannot end up in this one. It has to come before create, which reads them.
    row.setVideoExtraData(nullptr, sps.empty() ? nullptr : sps.data(),
                          static_cast<int32_t>(sps.size()), pps.empty() ? nullptr : pps.data(),
                          static_cast<int32_t>(pps.size()));
    const Bytes& config = file.hasAudio ? file.audio.config : none;
    row.setAudioExtraData(nullptr, config.empty() ? nullptr : config.data(),
                          static_cast<int32_t>(config.size()), 0);

    // One record describes both tracks here, where OpenMulti fills one for each stream.
    MediaInfoRecord info;
    if (file.hasVideo) info.SetVideo(file.video);
    if (file.hasAudio) info.SetAudio(file.audio);
    info->fileFourcc = file.container;
    // The plug-in logs this address with a code, and ErrorCodesSince compares it with the same
    // &errorRecord_.
    info->errorHandle = &errorRecord_;

    const uint64_t mark = log_.Mark();
    handle_ = row.create(path.c_str(), info.get(), 0);
    if (handle_ == nullptr) {
        *error = CreateFailure("CreateMediaFile", mark);
        return false;
    }
    return true;
}

// The order is create, describe the streams, hand over the configuration, then init, which is
// given the path. The handle stays in a local variable until init succeeds, so a failure on the
// way does not leave the object looking open.
bool PluginFile::OpenMulti(const std::u16string& path, const FileDescription& file,
                           std::string* error) {
    multi_ = library_.FindMultiStream(file.container);
    if (multi_ == nullptr) {
        *error = "the plug-in has no multi-stream format '" + FourccText(file.container) + "'";
        return false;
    }
    const MultiStreamFormatRow& row = multi_->row;
    // Taken before create and used for init as well, so a failed init also reports codes logged
    // while the streams were being added.
    const uint64_t mark = log_.Mark();
    void* handle = row.create();
    if (handle == nullptr) {
        *error = CreateFailure("CreateMediaFileMultiStream", mark);
        return false;
    }

    if (file.hasVideo) {
        MediaInfoRecord info;
        info.SetVideo(file.video);
        info->fileFourcc = file.container;
        info->errorHandle = &errorRecord_;
        // The input index comes from the caller, while the output index is fixed: 0 for video and
        // 1 for audio. WriteVideo and WriteAudio route by the same constants.
        row.addStreamInfo(handle, kStreamVideo, 0, file.videoInIndex, kVideoOutIndex, info.get());
    }
    if (file.hasAudio) {
        MediaInfoRecord info;
        info.SetAudio(file.audio);
        info->fileFourcc = file.container;
        info->errorHandle = &errorRecord_;
        row.addStreamInfo(handle, kStreamAudio, 0, file.audioInIndex, kAudioOutIndex, info.get());
    }

    // Video blob: part A is the PPS, part B the SPS; the plug-in hands B over first. A stream
    // without configuration gets an empty blob so that the shared store holds nothing stale.
    if (file.hasVideo) {
        Bytes blob;
        // A 4-byte PPS and a 10-byte SPS give 4 + 4 + 4 + 10 = 22 bytes. Without an SPS the blob
        // stays empty, even if there is a PPS.
        if (IsH264Fourcc(file.video.fourcc) && !file.video.sps.empty()) {
            AppendPart(&blob, file.video.pps);
            AppendPart(&blob, file.video.sps);
        }
        row.writeExtraData(handle, kVideoOutIndex, blob.empty() ? nullptr : blob.data(),
                           static_cast<int32_t>(blob.size()));
    }
    if (file.hasAudio) {
        Bytes blob;
        // One part only, so a 2-byte configuration makes a 6-byte blob. No configuration means a
        // null pointer and size 0, not a part of length 0.
        if (!file.audio.config.empty()) AppendPart(&blob, file.audio.config);
        row.writeExtraData(handle, kAudioOutIndex, blob.empty() ? nullptr : blob.data(),
                           static_cast<int32_t>(blob.size()));
    }

    // Init answers 0 on failure. The message is built before close, so nothing that close logs
    // gets into it, and close must be called here because handle_ is not set yet and Close would
    // skip it.
    if (row.init(handle, file.container, path.c_str(), 0) == 0) {
        *error = CreateFailure("InitMediaFileMultiStream", mark);
        row.close(handle);
        return false;
    }
    handle_ = handle;
    return true;
}

// Sends one sample to writeVideo, or in multi-stream mode to the shared write callback with the
// video output index and no frame sizes. A refusal leaves the file open; the caller still has to
// close it.
bool PluginFile::WriteVideo(uint8_t* data, int32_t size, int64_t pts, int64_t dts, int64_t duration,
                            bool keyFrame, std::string* error) {
    if (handle_ == nullptr) {
        *error = "internal error: no file open";
        return false;
    }
    HostVideoSample sample = MakeVideoSample(data, size, pts, dts, duration, keyFrame);
    const int32_t result = mode_ == WriteMode::kSingle
                               ? single_->row.writeVideo(handle_, &sample, 0)
                               : multi_->row.write(handle_, kVideoOutIndex, &sample, nullptr);
    // Counted before the result is checked, so the message numbers samples from 1 and a refused
    // sample is in the count.
    ++videoSamples_;
    if (result == 0) {
        *error = "the plug-in refused video sample " + std::to_string(videoSamples_) + " (" +
                 std::to_string(size) + " bytes at " + TimeText(pts) + "): " +
                 (mode_ == WriteMode::kSingle ? "WriteVideoSample" : "WriteSampleMultiStream") +
                 " returned 0";
        return false;
    }
    return true;
}

// The plug-in needs the frame boundaries, since the frames lie in `data` without separators. It
// gets them as a count followed by the sizes: frames of 300 and 310 bytes become {2, 300, 310},
// with a sample size of 610.
bool PluginFile::WriteAudio(uint8_t* data, const std::vector<int32_t>& frameSizes, int64_t pts,
                            int64_t duration, std::string* error) {
    if (handle_ == nullptr) {
        *error = "internal error: no file open";
        return false;
    }
    int64_t total = 0;
    for (int32_t s : frameSizes) total += s;
    std::vector<int32_t> sizes;
    sizes.reserve(frameSizes.size() + 1);
    sizes.push_back(static_cast<int32_t>(frameSizes.size()));
    sizes.insert(sizes.end(), frameSizes.begin(), frameSizes.end());
    HostAudioSample sample = MakeAudioSample(data, static_cast<int32_t>(total), pts, duration);
    const int32_t result = mode_ == WriteMode::kSingle
                               ? single_->row.writeAudio(handle_, &sample, sizes.data(), 0)
                               : multi_->row.write(handle_, kAudioOutIndex, &sample, sizes.data());
    ++audioSamples_;
    // One call is one sample but may hold several frames: three sizes add 1 to audioSamples_ and 3
    // to audioFrames_.
    audioFrames_ += static_cast<int64_t>(frameSizes.size());
    // With ProRes video 0 is also the answer for audio that was merely queued, so it cannot be
    // taken as a refusal there.
    if (result == 0 && !audioQueued_) {
        *error = "the plug-in refused audio sample " + std::to_string(audioSamples_) + " (" +
                 std::to_string(total) + " bytes at " + TimeText(pts) + "): " +
                 (mode_ == WriteMode::kSingle ? "WriteAudioSample" : "WriteSampleMultiStream") +
                 " returned 0";
        return false;
    }
    return true;
}

void PluginFile::Close() {
    // Makes a second Close harmless, as well as the destructor after a failed Open or an explicit
    // Close.
    if (handle_ == nullptr) return;
    if (mode_ == WriteMode::kSingle) {
        single_->row.close(handle_, nullptr, nullptr);
    } else {
        multi_->row.close(handle_);
    }
    handle_ = nullptr;
    // Comes after the close callback so that lines the plug-in logs while finishing the file are
    // shown too. The counters keep their values until the next Open.
    log_.Echo();
}

}  // namespace host
