#include "host/plugin_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
int gFfmpegPendingLevel = AV_LOG_QUIET;
int gFfmpegPrintPrefix = 1;

void EmitFfmpegLine(const std::string& text, int level) {
    if (text.empty()) return;
    if (level <= AV_LOG_ERROR) {
        // "[mp4 @ 0x55...] Could not ..." reads better as "mp4: Could not ...".
        gFfmpegError = text;
        const size_t at = text.find(" @ 0x");
        const size_t close = text.find("] ");
        if (text[0] == '[' && at != std::string::npos && close != std::string::npos && at < close)
            gFfmpegError = text.substr(1, at - 1) + ": " + text.substr(close + 2);
    }
    if (gFfmpegLogPath.empty()) {
        if (level <= AV_LOG_ERROR) std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    if (std::FILE* f = std::fopen(gFfmpegLogPath.c_str(), "a")) {
        std::fprintf(f, "ffmpeg: %s\n", text.c_str());
        std::fclose(f);
    }
}

void FfmpegLogCallback(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_INFO) return;
    std::lock_guard<std::mutex> lock(gFfmpegMutex);
    char line[1024];
    av_log_format_line2(object, level, format, args, line, sizeof line, &gFfmpegPrintPrefix);
    if (gFfmpegPending.empty() || level < gFfmpegPendingLevel) gFfmpegPendingLevel = level;
    gFfmpegPending += line;
    size_t end;
    while ((end = gFfmpegPending.find('\n')) != std::string::npos) {
        std::string text = gFfmpegPending.substr(0, end);
        gFfmpegPending.erase(0, end + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        EmitFfmpegLine(text, gFfmpegPendingLevel);
        gFfmpegPendingLevel = level;
    }
}

}  // namespace

void PluginLog::CaptureFfmpegMessages() {
    {
        std::lock_guard<std::mutex> lock(gFfmpegMutex);
        gFfmpegLogPath = path_;
        gFfmpegError.clear();
    }
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(FfmpegLogCallback);
}

std::string PluginLog::TakeFfmpegError() {
    std::lock_guard<std::mutex> lock(gFfmpegMutex);
    std::string text;
    text.swap(gFfmpegError);
    return text;
}

void PluginLog::Configure(const std::string& option, const std::string& defaultPath,
                          bool removeAtExit) {
    if (option == "-") {
        path_.clear();
        ::unsetenv("KT_LOG_FILE");
        return;
    }
    if (!option.empty()) {
        path_ = option;
    } else {
        const char* env = std::getenv("KT_LOG_FILE");
        if (env != nullptr && *env != '\0') {
            path_ = env;
        } else {
            path_ = defaultPath;
            removeAtExit_ = removeAtExit;
            // The default log describes this run only.
            std::FILE* f = std::fopen(path_.c_str(), "w");
            if (f != nullptr) std::fclose(f);
        }
    }
    ::setenv("KT_LOG_FILE", path_.c_str(), 1);
}

PluginLog::~PluginLog() {
    if (removeAtExit_ && !path_.empty()) ::unlink(path_.c_str());
}

std::string PluginLog::Hint() const {
    return path_.empty() ? std::string(" (plug-in log: terminal)")
                         : " (plug-in log: " + path_ + ")";
}

uint64_t PluginLog::Mark() const {
    struct stat st {};
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::vector<uint32_t> PluginLog::ErrorCodesSince(uint64_t mark) const {
    std::vector<uint32_t> codes;
    if (path_.empty()) return codes;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return codes;
    in.seekg(static_cast<std::streamoff>(mark));
    std::string line;
    // KT_Log writes "set_error: handle=0x... code=0x0300001F".
    while (std::getline(in, line)) {
        if (line.rfind("set_error:", 0) != 0) continue;
        const size_t at = line.find("code=0x");
        if (at == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(line.c_str() + at + 7, &end, 16);
        if (end != line.c_str() + at + 7) codes.push_back(static_cast<uint32_t>(value));
    }
    return codes;
}

std::string DescribeErrorCode(uint32_t code) {
    char hex[16];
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

std::string DescribeErrorCodes(const std::vector<uint32_t>& codes) {
    std::string text;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i > 0) text += "; then ";
        text += DescribeErrorCode(codes[i]);
    }
    return text;
}

}  // namespace host
