// The few file calls the muxer makes itself, behind one seam: POSIX here, the CRT's wide-path
// calls on Windows. Paths are UTF-8; errors are errno values.
#pragma once

#include <cstdint>
#include <string>

namespace file_system {

constexpr int kNoFile = -1;

// Opens path for writing. Creates it when it does not exist (*created = true); an existing file
// is truncated (*created = false). Returns the descriptor, or kNoFile with *error set.
int OpenForWrite(const std::string& path, bool* created, int* error);
// Opens path for reading; kNoFile when it cannot.
int OpenForRead(const std::string& path);
// Creates path, failing when it exists; kNoFile with *error set on failure.
int CreateNew(const std::string& path, int* error);

// Writes up to size bytes at the current position; the count written, or -1 with *error set.
int64_t WriteSome(int fd, const uint8_t* data, int64_t size, int* error);
// Reads up to size bytes; the count read, or -1.
int64_t ReadSome(int fd, uint8_t* data, int64_t size);
// lseek with SEEK_SET/SEEK_CUR/SEEK_END; the new position, or -1 with *error set.
int64_t Seek(int fd, int64_t offset, int whence, int* error);
// Allocates the blocks of [from, to) in the file, which is then at least `to` bytes long; the
// blocks before `from` are taken as allocated already. 0 or an errno value.
int Allocate(int fd, int64_t from, int64_t to);
// 0 or an errno value.
int Close(int fd);
// True when the file is gone.
bool Remove(const std::string& path);

// Marks the file hidden where the name alone does not (Windows); nothing elsewhere.
void Hide(const std::string& path);

// True when fd is a plain file (not a device or a pipe).
bool IsRegularFile(int fd);
// True when the file behind fd no longer has a name (its folder or itself was removed).
bool IsUnlinked(int fd);
// Takes an exclusive advisory lock without waiting; true when it was free. While a descriptor
// holds it no other TryLock succeeds, in this process or another. On Windows an open file
// cannot be removed, which serves the same purpose, and this always succeeds.
bool TryLock(int fd);

int ProcessId();

}  // namespace file_system
