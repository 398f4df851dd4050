#include "file_length.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <string>

#include "windows_api.h"
#else
#include <unistd.h>
#endif

namespace os {

#ifdef _WIN32

// FFmpeg opens its files by their UTF-8 name converted to UTF-16 and shares them for writing,
// so the same name opens the same file a second time.
bool TruncateFile(const char* utf8Path, int64_t length) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path, -1, nullptr, 0);
    if (units <= 0) return false;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path, -1, &wide[0], units) != units)
        return false;
    const int descriptor = _wopen(wide.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    if (descriptor < 0) return false;
    const bool cut = _chsize_s(descriptor, length) == 0;
    return _close(descriptor) == 0 && cut;
}

#else

bool TruncateFile(const char* utf8Path, int64_t length) {
    return ::truncate(utf8Path, static_cast<off_t>(length)) == 0;
}

#endif

}  // namespace os
