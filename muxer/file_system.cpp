#include "muxer/file_system.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace file_system {

namespace {

#ifdef _WIN32
std::wstring Wide(const std::string& path) {
    return std::filesystem::u8path(path).wstring();
}

int OpenWide(const std::string& path, int flags, int* error) {
    int fd = kNoFile;
    // _O_NOINHERIT is Windows' O_CLOEXEC: a process the host starts gets no copy of the file.
    const errno_t e = _wsopen_s(&fd, Wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT,
                                _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (e != 0) {
        if (error != nullptr) *error = e;
        return kNoFile;
    }
    return fd;
}
#else
int OpenPosix(const std::string& path, int flags, int* error) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && error != nullptr) *error = errno;
    return fd < 0 ? kNoFile : fd;
}
#endif

}  // namespace

int OpenForWrite(const std::string& path, bool* created, int* error) {
    *created = false;
    // Exclusive first, so that the caller knows whether the file is its own to remove.
    int e = 0;
    int fd = CreateNew(path, &e);
    if (fd != kNoFile) {
        *created = true;
        return fd;
    }
    if (e != EEXIST) {
        *error = e;
        return kNoFile;
    }
#ifdef _WIN32
    return OpenWide(path, _O_WRONLY | _O_TRUNC, error);
#else
    return OpenPosix(path, O_WRONLY | O_TRUNC, error);
#endif
}

int OpenForRead(const std::string& path) {
#ifdef _WIN32
    return OpenWide(path, _O_RDONLY, nullptr);
#else
    return OpenPosix(path, O_RDONLY, nullptr);
#endif
}

int CreateNew(const std::string& path, int* error) {
#ifdef _WIN32
    return OpenWide(path, _O_WRONLY | _O_CREAT | _O_EXCL, error);
#else
    return OpenPosix(path, O_WRONLY | O_CREAT | O_EXCL, error);
#endif
}

int64_t WriteSome(int fd, const uint8_t* data, int64_t size, int* error) {
#ifdef _WIN32
    const unsigned chunk = size > (1 << 30) ? (1u << 30) : static_cast<unsigned>(size);
    const int n = _write(fd, data, chunk);
#else
    ssize_t n;
    do {
        n = ::write(fd, data, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
#endif
    if (n < 0) *error = errno;
    return n;
}

int64_t ReadSome(int fd, uint8_t* data, int64_t size) {
#ifdef _WIN32
    return _read(fd, data, size > (1 << 30) ? (1u << 30) : static_cast<unsigned>(size));
#else
    return ::read(fd, data, static_cast<size_t>(size));
#endif
}

int64_t Seek(int fd, int64_t offset, int whence, int* error) {
#ifdef _WIN32
    const int64_t at = _lseeki64(fd, offset, whence);
#else
    const int64_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
#endif
    if (at < 0) *error = errno;
    return at;
}

int Allocate(int fd, int64_t from, int64_t to) {
#ifdef _WIN32
    // NTFS allocates the clusters of a file that is extended.
    (void)from;
    return _chsize_s(fd, to);
#else
    // Only the new range: walking the whole file again on every step would cost its size.
    int result;
    do {
        result = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
    } while (result == EINTR);
    return result;
#endif
}

int Close(int fd) {
#ifdef _WIN32
    return _close(fd) == 0 ? 0 : errno;
#else
    // The descriptor is gone even when close reports an error; never retried.
    return ::close(fd) == 0 ? 0 : errno;
#endif
}

bool Remove(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
    return !ec;
}

void Hide(const std::string& path) {
#ifdef _WIN32
    SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN);
#else
    (void)path;  // the leading dot hides it
#endif
}

bool IsRegularFile(int fd) {
#ifdef _WIN32
    struct _stat64 st {};
    return _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

bool IsUnlinked(int fd) {
#ifdef _WIN32
    (void)fd;
    return false;  // an open file keeps its name there
#else
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
#endif
}

bool TryLock(int fd) {
#ifdef _WIN32
    (void)fd;
    return true;
#else
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

int ProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

}  // namespace file_system
