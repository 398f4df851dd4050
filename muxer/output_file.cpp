#include "muxer/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace {

namespace fs = std::filesystem;

constexpr char kReservePrefix[] = ".vandry-reserve-";
// First bytes of every reserve: a file of that name without them is not ours and is left.
constexpr uint8_t kReserveMagic[16] = {'v', 'a', 'n', 'd', 'r', 'y', ' ',  'r',
                                       'e', 's', 'e', 'r', 'v', 'e', '\n', 0};

std::atomic<unsigned> gReserveCounter{0};

constexpr int64_t kReserveGrowStep = 64 * 1024;

bool IsFullVolume(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

bool WriteAll(int fd, const uint8_t* data, int64_t size) {
    int error = 0;
    while (size > 0) {
        const int64_t n = file_system::WriteSome(fd, data, size, &error);
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    const fs::path parent = fs::u8path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.u8string();
}

}  // namespace

bool IsReserveName(const std::string& name) {
    return name.compare(0, sizeof kReservePrefix - 1, kReservePrefix) == 0;
}

bool ReserveFile::Create(const std::string& folder, const std::string& avoid, int64_t bytes) {
    Release();
    for (int attempt = 0; attempt < 8; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%d-%u", kReservePrefix, file_system::ProcessId(),
                      gReserveCounter.fetch_add(1));
        const std::string path = (fs::u8path(folder) / name).u8string();
        if (path == avoid) continue;
        int error = 0;
        const int fd = file_system::CreateNew(path, &error);
        if (fd == file_system::kNoFile) {
            if (error == EEXIST) continue;
            return false;
        }
        // Locked before it is marked, so that a marked reserve without a lock is a stale one.
        if (!file_system::TryLock(fd) || !WriteAll(fd, kReserveMagic, sizeof kReserveMagic)) {
            file_system::Close(fd);
            file_system::Remove(path);
            return false;
        }
        file_system::Hide(path);
        fd_ = fd;
        path_ = path;
        size_ = sizeof kReserveMagic;
        if (Grow(bytes)) return true;
        Release();
        return false;
    }
    return false;
}

bool ReserveFile::Grow(int64_t bytes) {
    if (fd_ == file_system::kNoFile) return false;
    if (bytes <= size_) return true;
    if (file_system::Allocate(fd_, size_, bytes) != 0) return false;
    size_ = bytes;
    return true;
}

bool ReserveFile::Release() {
    if (fd_ == file_system::kNoFile) return false;
    // Closed first: Windows removes no open file.
    file_system::Close(fd_);
    fd_ = file_system::kNoFile;
    file_system::Remove(path_);
    path_.clear();
    size_ = 0;
    return true;
}

void RemoveStaleReserves(const std::string& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::u8path(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().u8string();
        if (!IsReserveName(name)) continue;
        const std::string path = it->path().u8string();
        const int fd = file_system::OpenForRead(path);
        if (fd == file_system::kNoFile) continue;
        uint8_t head[sizeof kReserveMagic] = {};
        const bool ours = file_system::ReadSome(fd, head, sizeof head) == sizeof head &&
                          std::memcmp(head, kReserveMagic, sizeof head) == 0;
        // A live reserve is locked by its file (and on Windows cannot be removed while open).
        const bool stale = ours && file_system::TryLock(fd);
        file_system::Close(fd);
        if (stale) file_system::Remove(path);
    }
}

OutputFile::~OutputFile() {
    Close();
}

int OutputFile::Open(int64_t reserveBytes) {
    int error = 0;
    fd_ = file_system::OpenForWrite(path_, &created_, &error);
    if (fd_ == file_system::kNoFile) return AVERROR(error);
    // Devices and pipes have no volume to fill; only a plain file gets a reserve.
    if (reserveBytes > 0 && file_system::IsRegularFile(fd_)) {
        const std::string folder = FolderOf(path_);
        RemoveStaleReserves(folder);
        // A volume with less room than asked still gets what it can give.
        for (int64_t bytes = reserveBytes; bytes >= 16 * 1024; bytes /= 2) {
            if (reserve_.Create(folder, path_, bytes)) {
                growable_ = bytes == reserveBytes;
                break;
            }
        }
        cramped_ = !growable_;
    }
    return 0;
}

int OutputFile::Write(const uint8_t* data, int size) {
    if (error_ != 0) return error_;
    if (fd_ == file_system::kNoFile) return error_ = AVERROR(EBADF);
    int64_t left = size;
    while (left > 0) {
        int error = 0;
        const int64_t n = file_system::WriteSome(fd_, data, left, &error);
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        if (n == 0) error = ENOSPC;
        // The reserve's space is what the rest of this file needs: give it up and go on.
        if (IsFullVolume(error) && reserve_.Release()) {
            full_ = true;
            continue;
        }
        return error_ = AVERROR(error);
    }
    // A file whose folder was removed takes bytes that no one will ever read: say so now.
    if (file_system::IsUnlinked(fd_)) return error_ = AVERROR(ENOENT);
    return size;
}

int64_t OutputFile::Seek(int64_t offset, int whence) {
    if (fd_ == file_system::kNoFile) return AVERROR(EBADF);
    int error = 0;
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        const int64_t here = file_system::Seek(fd_, 0, SEEK_CUR, &error);
        const int64_t size = file_system::Seek(fd_, 0, SEEK_END, &error);
        if (here < 0 || size < 0 || file_system::Seek(fd_, here, SEEK_SET, &error) < 0)
            return AVERROR(error);
        return size;
    }
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    const int64_t at = file_system::Seek(fd_, offset, whence, &error);
    return at < 0 ? AVERROR(error) : at;
}

bool OutputFile::EnsureReserve(int64_t bytes) {
    if (!reserve_.held()) return !full_;
    // A reserve cut down at open already holds what that volume could spare. It grows a step
    // ahead of what is asked, so that a call per sample rarely costs a call to the system.
    if (!growable_ || bytes <= reserve_.size() || reserve_.Grow(bytes + kReserveGrowStep) ||
        reserve_.Grow(bytes))
        return true;
    reserve_.Release();
    full_ = true;
    return false;
}

int OutputFile::Close() {
    reserve_.Release();
    if (fd_ == file_system::kNoFile) return 0;
    const int error = file_system::Close(fd_);
    fd_ = file_system::kNoFile;
    return error == 0 ? 0 : AVERROR(error);
}

void OutputFile::RemoveIfCreated() {
    Close();
    if (created_) file_system::Remove(path_);
    created_ = false;
}
