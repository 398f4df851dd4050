// One output file written through the plug-in's callbacks, in single-stream mode (one media
// description, the row's create, write and close) or multi-stream mode (one description per
// stream, configuration blobs, init, routed writes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/media_records.h"
#include "host/plugin_library.h"
#include "host/plugin_log.h"

namespace host {

enum class WriteMode { kSingle, kMulti };

const char* WriteModeName(WriteMode mode);

struct FileDescription {
    uint32_t container = 0;  // kContainerMov or kContainerMp4
    bool hasVideo = false;
    bool hasAudio = false;
    VideoTrack video;
    AudioTrack audio;
    // Input stream indexes, passed on as the multi-stream inStreamIndex (the plug-in stores them).
    int32_t videoInIndex = 0;
    int32_t audioInIndex = 1;
};

// The host's error record, handed over as the media description's errorHandle. Only its
// address matters: KT_Log's set_error writes it into the log line that carries the code, and
// that line is how the code comes back.
struct HostErrorRecord {
    uint32_t magic = 0x56484552;  // "REHV"
};

class PluginFile {
  public:
    PluginFile(const PluginLibrary& library, const PluginLog& log, WriteMode mode);
    ~PluginFile();  // closes a file still open
    PluginFile(const PluginFile&) = delete;
    PluginFile& operator=(const PluginFile&) = delete;

    // Hands over the configuration bytes and creates the file at `path`. On failure `error`
    // says why, naming `shownPath`, with the plug-in's codes; nothing is open then.
    bool Open(const std::string& path, const FileDescription& file, std::string* error,
              const std::string& shownPath = "");

    // One encoded picture; the plug-in may rewrite an H.264 payload in place. Times in 100-ns
    // ticks.
    bool WriteVideo(uint8_t* data, int32_t size, int64_t pts, int64_t dts, int64_t duration,
                    bool keyFrame, std::string* error);
    // One or more audio frames laid end to end; frameSizes lists their sizes.
    bool WriteAudio(uint8_t* data, const std::vector<int32_t>& frameSizes, int64_t pts,
                    int64_t duration, std::string* error);

    // Writes the trailer (and any audio the plug-in still holds). Safe to call twice.
    void Close();

    bool isOpen() const { return handle_ != nullptr; }
    // With ProRes video the plug-in keeps audio back and writes it in batches, so an audio
    // write answers 0 while it only queued.
    bool audioIsQueued() const { return audioQueued_; }
    int64_t videoSamples() const { return videoSamples_; }
    int64_t audioSamples() const { return audioSamples_; }
    int64_t audioFrames() const { return audioFrames_; }

    static constexpr int32_t kVideoOutIndex = 0;
    static constexpr int32_t kAudioOutIndex = 1;

  private:
    bool OpenSingle(const std::u16string& path, const FileDescription& file, std::string* error);
    bool OpenMulti(const std::u16string& path, const FileDescription& file, std::string* error);
    std::string CreateFailure(const char* callback, uint64_t mark) const;

    const PluginLibrary& library_;
    const PluginLog& log_;
    WriteMode mode_;
    const SingleStreamFormat* single_ = nullptr;
    const MultiStreamFormat* multi_ = nullptr;
    void* handle_ = nullptr;
    HostErrorRecord errorRecord_;
    std::string shownPath_;
    bool audioQueued_ = false;
    int64_t videoSamples_ = 0;
    int64_t audioSamples_ = 0;
    int64_t audioFrames_ = 0;
};

}  // namespace host
