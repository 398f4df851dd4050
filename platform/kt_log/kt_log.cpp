// The stand-in KT_Log: log lines go to the file named by KT_LOG_FILE, or to standard error.
#include "KT_Log.h"

#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>

#include "log_file.h"
#include "log_line.h"
#include "utf16_format.h"
#include "win32_text.h"
#include "xmp_packet.h"

#ifdef _WIN32
#define KT_LOG_EXPORT __declspec(dllexport)  // KT_Log.def adds the ordinals
#else
#define KT_LOG_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// One lock for every writer so that lines from different threads never interleave.
std::mutex gWriteMutex;

// Re-reads KT_LOG_FILE on every line, so it can change while the library is loaded; a file that
// cannot be opened falls back to standard error rather than losing the line.
void WriteLine(const std::string& text) {
    const std::string line = ktlog::TerminatedLine(text);
    std::lock_guard<std::mutex> lock(gWriteMutex);
    const char* path = std::getenv("KT_LOG_FILE");
    const int fd = path != nullptr && *path != '\0' ? os::OpenForAppend(path) : -1;
    if (fd >= 0) {
        os::WriteAll(fd, line.data(), line.size());
        os::Close(fd);
    } else {
        os::WriteAll(os::kStandardError, line.data(), line.size());
    }
}

void WriteUtf16Line(const std::u16string& text) {
    WriteLine(Utf16ToUtf8(text.data(), text.size()));
}

}  // namespace

extern "C" KT_LOG_EXPORT void LogMessage(const char16_t* text) {
    try {
        WriteUtf16Line(ktlog::CopyBounded(text));
    } catch (...) {
    }
}

extern "C" KT_LOG_EXPORT void LogFormat(const char16_t* format, ...) {
    std::u16string text;
    bool formatted = false;
    va_list args;
    va_start(args, format);
    try {
        text = ktlog::FormatUtf16(format, args);
        formatted = true;
    } catch (...) {
    }
    va_end(args);
    if (!formatted) return;
    try {
        WriteUtf16Line(text);
    } catch (...) {
    }
}

extern "C" KT_LOG_EXPORT void set_error(void* handle, uint32_t code) {
    try {
        WriteLine(ktlog::SetErrorLine(handle, code));
    } catch (...) {
    }
}

KT_LOG_EXPORT std::string DumpXmpMetadata(const XmpMetadata* record, int mode) {
    if (record == nullptr) return std::string();
    try {
        return ktlog::BuildXmpPacket(*record, mode);
    } catch (...) {
        return std::string();
    }
}
