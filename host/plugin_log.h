// Where the plug-in's KT_Log writes, and what the host reads back from it: KT_Log's set_error
// keeps the codes to itself, so the log lines are the host's only way to learn them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

class PluginLog {
  public:
    // Chooses the log: `option` ("-" for the terminal), else a non-empty KT_LOG_FILE from the
    // environment, else `defaultPath`, which is started afresh. Call before the plug-in loads.
    void Configure(const std::string& option, const std::string& defaultPath,
                   bool removeAtExit = false);
    ~PluginLog();

    const std::string& path() const { return path_; }  // empty: the terminal
    // " (plug-in log: PATH)", for messages.
    std::string Hint() const;

    // Position to read from later.
    uint64_t Mark() const;
    // Codes of the set_error lines written since `mark`, in order.
    std::vector<uint32_t> ErrorCodesSince(uint64_t mark) const;

    // The plug-in and the host share one libavutil, so FFmpeg's messages (the plug-in's
    // av_dump_format among them) are sent to this log instead of the terminal; errors are kept
    // so that a failure can quote them.
    void CaptureFfmpegMessages();
    // The last FFmpeg error since the previous call, or empty.
    static std::string TakeFfmpegError();

  private:
    std::string path_;
    bool removeAtExit_ = false;
};

// "the plug-in found no FFmpeg encoder for the video codec (0x090000D5)".
std::string DescribeErrorCode(uint32_t code);
// The codes in words, joined with "; then ".
std::string DescribeErrorCodes(const std::vector<uint32_t>& codes);

}  // namespace host
