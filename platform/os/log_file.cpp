/*
 * Hides the descriptor calls of two C run times behind one set of functions. Each platform branch
 * supplies its own open, close and single write, and the shared WriteAll loops over that single
 * write. No state is kept between calls, so the caller owns the descriptor and closes it.
 */
#include "log_file.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace os {

#ifdef _WIN32

// _O_BINARY keeps "\n" from becoming "\r\n"; _O_NOINHERIT is Windows' close-on-exec.
int OpenForAppend(const char* path) {
    return _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY,
                 _S_IREAD | _S_IWRITE);
}

namespace {
long WriteSome(int descriptor, const char* data, std::size_t size) {
    // _write returns an int, so a larger count could not be reported back; WriteAll sends the
    // remainder in later rounds.
    const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    return _write(descriptor, data, chunk);
}
}  // namespace

void Close(int descriptor) {
    _close(descriptor);
}

#else

int OpenForAppend(const char* path) {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

namespace {
long WriteSome(int descriptor, const char* data, std::size_t size) {
    return static_cast<long>(::write(descriptor, data, size));
}
}  // namespace

void Close(int descriptor) {
    ::close(descriptor);
}

#endif

void WriteAll(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const long written = WriteSome(descriptor, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to report a failing log
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace os
