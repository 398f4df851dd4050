// Where the plug-in's KT_Log writes, and what the host reads back from it: KT_Log's set_error
// keeps the codes to itself, so the log lines are the host's only way to learn them. The log
// is therefore always a file the host can read; when the user wants it on the terminal or on a
// device, or the chosen file cannot be written, it is a private file whose lines the host
// copies there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

class PluginLog {
  public:
    PluginLog() = default;
    PluginLog(const PluginLog&) = delete;
    PluginLog& operator=(const PluginLog&) = delete;

    // Chooses the log before the plug-in loads: `option` (a path, or "-" for the terminal),
    // else a non-empty KT_LOG_FILE from the environment, else `defaultPath`; an empty
    // `defaultPath` means a scratch file that is removed at exit. A log kept after the run is
    // appended to, after a line naming the run (`title`) and its time.
    void Configure(const std::string& option, const std::string& defaultPath,
                   const std::string& title);
    ~PluginLog();  // echoes what is left and removes a private or scratch file

    // The file KT_LOG_FILE names; empty only when no file at all could be set up.
    const std::string& path() const { return path_; }
    // The log as the user knows it: the path chosen, or "terminal".
    std::string Where() const;
    // " (plug-in log: PATH)", for messages; echoes pending lines first so that they come
    // before the message.
    std::string Hint() const;
    // Copies the complete lines written since the last call to the terminal (or the device)
    // the log is meant for, when it goes by way of a private file.
    void Echo() const;

    // Position to read from later.
    uint64_t Mark() const;
    // Codes of the set_error lines written since `mark` for `handle` (or for no handle, as a
    // multi-stream create reports them), in order.
    std::vector<uint32_t> ErrorCodesSince(uint64_t mark, const void* handle) const;

    // The plug-in and the host share one libavutil, so FFmpeg's messages (the plug-in's
    // av_dump_format among them) are sent to this log instead of the terminal; errors are kept
    // so that a failure can quote them.
    void CaptureFfmpegMessages();
    // The last FFmpeg error since the previous call, or empty.
    static std::string TakeFfmpegError();

  private:
    bool UsePrivateFile();
    void Copy(bool all) const;  // `all`: a last line without its newline too

    std::string path_;
    std::string shown_;
    std::FILE* echoTo_ = nullptr;  // where the private file's lines go: stderr or a device
    bool remove_ = false;          // a private or scratch file
    mutable uint64_t echoed_ = 0;
};

// "the plug-in found no FFmpeg encoder for the video codec (0x090000D5)".
std::string DescribeErrorCode(uint32_t code);
// The codes in words, joined with "; then ".
std::string DescribeErrorCodes(const std::vector<uint32_t>& codes);

}  // namespace host
