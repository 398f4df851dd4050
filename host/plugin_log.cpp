/*
 * Settles which file the plug-in logs to, sends FFmpeg's messages into the same file, and reads
 * error codes back out of it by position. Configure picks the path and exports it in KT_LOG_FILE;
 * it has to run before CaptureFfmpegMessages, which copies the path for a callback that has no
 * object to ask. A caller takes a Mark before a plug-in call and hands it to ErrorCodesSince
 * afterwards to get the codes logged in between. When the lines are meant for the terminal or a
 * device, Copy forwards them from a private file and remembers in echoed_ how far it got.
 */
#include "host/plugin_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "host/plugin_abi.h"

extern "C" {
#include <libavutil/log.h>
}

namespace host {

namespace {

// FFmpeg may log from its worker threads.
std::mutex gFfmpegMutex;
std::string gFfmpegLogPath;
std::string gFfmpegError;

std::string gFfmpegPending;  // a line FFmpeg writes in pieces, as av_dump_format does
// The most severe level among the pieces gathered so far; in FFmpeg a lower number is more severe.
int gFfmpegPendingLevel = AV_LOG_QUIET;
// Carried from call to call by av_log_format_line2, so that the "[mp4 @ 0x...]" prefix appears at
// the start of a line and not before each later piece of it.
int gFfmpegPrintPrefix = 1;

// Runs with gFfmpegMutex held by the callback, so it must not take the lock itself.
void EmitFfmpegLine(const std::string& text, int level) {
    if (text.empty()) return;
    if (level <= AV_LOG_ERROR) {
        // "[mp4 @ 0x55...] Could not ..." reads better as "mp4: Could not ...".
        gFfmpegError = text;
        const size_t at = text.find(" @ 0x");
        const size_t close = text.find("] ");
        // For "[mp4 @ 0x55] Could not open", `at` is 4, so substr(1, 3) gives "mp4", and close + 2
        // skips "] ". A text without this shape is kept whole.
        if (text[0] == '[' && at != std::string::npos && close != std::string::npos && at < close)
            gFfmpegError = text.substr(1, at - 1) + ": " + text.substr(close + 2);
    }
    // With no log file, errors still reach the terminal and lesser messages are dropped.
    if (gFfmpegLogPath.empty()) {
        if (level <= AV_LOG_ERROR) std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    // Opened in append mode and closed for each line, because the plug-in writes to the same path
    // by itself. The "ffmpeg: " prefix also keeps these lines from matching the "set_error:" line
    // start that ErrorCodesSince looks for.
    if (std::FILE* f = std::fopen(gFfmpegLogPath.c_str(), "a")) {
        std::fprintf(f, "ffmpeg: %s\n", text.c_str());
        std::fclose(f);
    }
}

void FfmpegLogCallback(void* object, int level, const char* format, va_list args) {
    // av_log_set_level is applied by FFmpeg's default callback, not by av_log itself, so a
    // replacement has to filter for itself.
    if (level > AV_LOG_INFO) return;
    std::lock_guard<std::mutex> lock(gFfmpegMutex);
    char line[1024];
    av_log_format_line2(object, level, format, args, line, sizeof line, &gFfmpegPrintPrefix);
    // A line takes the level of its most severe piece: "abc " at AV_LOG_INFO (32) followed by
    // "def\n" at AV_LOG_ERROR (16) comes out as one error line "abc def".
    if (gFfmpegPending.empty() || level < gFfmpegPendingLevel) gFfmpegPendingLevel = level;
    gFfmpegPending += line;
    size_t end;
    while ((end = gFfmpegPending.find('\n')) != std::string::npos) {
        std::string text = gFfmpegPending.substr(0, end);
        gFfmpegPending.erase(0, end + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        EmitFfmpegLine(text, gFfmpegPendingLevel);
        // Whatever follows the newline came from this call alone, so the level of the finished
        // line must not stick to it.
        gFfmpegPendingLevel = level;
    }
}

}  // namespace

// The path is copied here, once: a later change of path_ would not reach the callback. The lock is
// released before FFmpeg is called, and the path is in place before the first message can arrive.
void PluginLog::CaptureFfmpegMessages() {
    {
        std::lock_guard<std::mutex> lock(gFfmpegMutex);
        gFfmpegLogPath = path_;
        gFfmpegError.clear();
    }
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(FfmpegLogCallback);
}

// The swap reads and clears in one step under the lock, so an error is quoted once. Each new error
// replaces the one before, so only the latest is returned.
std::string PluginLog::TakeFfmpegError() {
    std::lock_guard<std::mutex> lock(gFfmpegMutex);
    std::string text;
    text.swap(gFfmpegError);
    return text;
}

namespace {

std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = "unknown time";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Opens `path` for appending and marks the start of this run in it; false when the file
// cannot be written.
bool StartRun(const std::string& path, const std::string& title, std::string* why) {
    // "a+" rather than "a", because the last byte has to be read to see whether it ends a line.
    std::FILE* f = std::fopen(path.c_str(), "a+");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    // Whatever is there stays; the run starts on a line of its own.
    bool newline = false;
    // Seeking to one byte before the end fails on an empty file, which leaves `newline` false, so
    // a new log does not start with a blank line.
    if (std::fseek(f, -1, SEEK_END) == 0) newline = std::fgetc(f) != '\n';
    // C stdio requires a reposition between reading and writing on the same stream.
    std::fseek(f, 0, SEEK_END);
    const int written =
        std::fprintf(f, "%s==== vandry-host %s, %s, pid %ld ====\n", newline ? "\n" : "",
                     title.c_str(), NowText().c_str(), static_cast<long>(::getpid()));
    // fclose comes first in the condition so that the file is closed even when the print failed;
    // it also flushes, so a full disk may show up only here.
    const bool ok = std::fclose(f) == 0 && written > 0;
    if (!ok) *why = std::strerror(errno);
    return ok;
}

}  // namespace

bool PluginLog::UsePrivateFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    name += "/vandry-host-XXXXXX.log";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // The 4 is the length of ".log", which mkstemps keeps while it replaces the X's in place; that
    // is why it gets a writable, zero-terminated copy. Only the name is needed afterwards, since
    // readers and writers open the file by path.
    const int fd = ::mkstemps(buffer.data(), 4);
    if (fd < 0) return false;
    ::close(fd);
    path_ = buffer.data();
    remove_ = true;
    echoed_ = 0;
    return true;
}

// The branches below set path_ only when the chosen file can be both written and read back. In
// every other case path_ stays empty and the private file near the end takes over, with echoTo_
// saying where its lines should be shown.
void PluginLog::Configure(const std::string& option, const std::string& defaultPath,
                          const std::string& title) {
    std::string chosen;
    if (option == "-") {
        echoTo_ = stderr;
    } else if (!option.empty()) {
        chosen = option;
    } else if (const char* env = std::getenv("KT_LOG_FILE"); env != nullptr && *env != '\0') {
        chosen = env;
    } else {
        chosen = defaultPath;  // empty: a scratch file
    }
    // Flushing stdout first keeps the warning after the output that led up to it.
    auto cannotWrite = [&](const std::string& why) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "vandry-host: warning: cannot write the plug-in log %s (%s); showing it "
                     "here instead\n",
                     chosen.c_str(), why.c_str());
        echoTo_ = stderr;
    };
    struct stat st {};
    // A path that does not exist yet fails stat and goes on to StartRun, which creates it. A
    // directory takes this branch, fails to open and falls back to the terminal.
    if (!chosen.empty() && ::stat(chosen.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or a pipe (/dev/null, /dev/stderr) cannot be read back: the lines go there
        // by way of a private file.
        echoTo_ = std::fopen(chosen.c_str(), "a");
        if (echoTo_ != nullptr) {
            shown_ = chosen;
        } else {
            cannotWrite(std::strerror(errno));
        }
    } else if (!chosen.empty()) {
        std::string why;
        if (StartRun(chosen, title, &why)) {
            path_ = shown_ = chosen;
        } else {
            cannotWrite(why);
        }
    }
    if (echoTo_ == stderr) shown_ = "terminal";
    if (path_.empty() && !UsePrivateFile()) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "vandry-host: warning: cannot create a log file (%s); the plug-in's error "
                     "codes will not be known\n",
                     std::strerror(errno));
        // Without a file there is nothing to copy from, so the device is closed and echoing is
        // switched off.
        if (echoTo_ != nullptr && echoTo_ != stderr) std::fclose(echoTo_);
        echoTo_ = nullptr;
        shown_ = "terminal";
        ::unsetenv("KT_LOG_FILE");
        return;
    }
    // Still empty only for a scratch file, which is then shown to the user by its own path.
    if (shown_.empty()) shown_ = path_;
    ::setenv("KT_LOG_FILE", path_.c_str(), 1);
}

PluginLog::~PluginLog() {
    // The leftover lines have to be copied before the file is unlinked.
    Copy(true);
    if (echoTo_ != nullptr && echoTo_ != stderr) std::fclose(echoTo_);
    if (remove_ && !path_.empty()) ::unlink(path_.c_str());
}

std::string PluginLog::Where() const {
    return shown_.empty() ? std::string("terminal") : shown_;
}

std::string PluginLog::Hint() const {
    Echo();
    return " (plug-in log: " + Where() + ")";
}

void PluginLog::Echo() const {
    Copy(false);
}

// Reads from echoed_ to the end of the file and forwards what ends in a newline. With "a\nbc" new
// in the file, "a\n" is written and echoed_ grows by 2, so "bc" waits until its line is complete.
// `all` adds the missing newline instead of waiting. Does nothing when the log is a file the user
// reads directly.
void PluginLog::Copy(bool all) const {
    if (echoTo_ == nullptr || path_.empty()) return;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(echoed_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole lines only, but for the last one at the end.
    size_t size = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    if (all && size < text.size()) {
        text += '\n';
        size = text.size();
    }
    if (size == 0) return;
    std::fflush(stdout);
    std::fwrite(text.data(), 1, size, echoTo_);
    std::fflush(echoTo_);
    echoed_ += size;
}

// The current size of the log, so lines appended later start at or after it; 0, the start of the
// file, when there is no file or it cannot be examined.
uint64_t PluginLog::Mark() const {
    struct stat st {};
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Echoes first, so the raw lines appear before any message built from the codes. `handle` is
// compared by address only and is not dereferenced.
std::vector<uint32_t> PluginLog::ErrorCodesSince(uint64_t mark, const void* handle) const {
    Echo();
    std::vector<uint32_t> codes;
    if (path_.empty()) return codes;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return codes;
    in.seekg(static_cast<std::streamoff>(mark));
    const uintptr_t own = reinterpret_cast<uintptr_t>(handle);
    std::string line;
    // KT_Log writes "set_error: handle=0x7ffe95e3f360 code=0x0300001F". Another run may share
    // the log file, so only this file's handle (or none) counts.
    while (std::getline(in, line)) {
        if (line.rfind("set_error:", 0) != 0) continue;
        const size_t at = line.find("code=0x");
        if (at == std::string::npos) continue;
        const size_t handleAt = line.find("handle=0x");
        if (handleAt != std::string::npos) {
            const uintptr_t h = std::strtoull(line.c_str() + handleAt + 9, nullptr, 16);
            // A line without a handle, or with handle 0, passes; one that names another address is
            // skipped.
            if (h != 0 && h != own) continue;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(line.c_str() + at + 7, &end, 16);
        // `end` does not move when no hex digit follows "code=0x", and such a line adds no code.
        if (end != line.c_str() + at + 7) codes.push_back(static_cast<uint32_t>(value));
    }
    return codes;
}

std::string DescribeErrorCode(uint32_t code) {
    char hex[16];
    // Padded to eight digits, so 0x300001F reads 0x0300001F as in the log; ten characters and the
    // zero fit in 16.
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    const char* words;
    switch (code) {
        case kErrContainerNotFound:
            words = "the plug-in has no output format for this container";
            break;
        case kErrFormatContextAlloc:
            words = "the plug-in could not allocate an FFmpeg format context";
            break;
        case kErrVideoEncoderNotFound:
            words = "the plug-in found no FFmpeg encoder for the video codec";
            break;
        case kErrMuxerOpenFailed:
            words = "the plug-in could not open the output file";
            break;
        default:
            words = "the plug-in reported an unknown error";
            break;
    }
    return std::string(words) + " (" + hex + ")";
}

// Keeps the order and any repeats; no codes give an empty string.
std::string DescribeErrorCodes(const std::vector<uint32_t>& codes) {
    std::string text;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) text += "; then ";
        text += DescribeErrorCode(codes[i]);
    }
    return text;
}

}  // namespace host
