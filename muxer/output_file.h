// The file a muxer writes, as the sink of its AVIOContext, and the reserve that keeps room on
// the same volume to finish it when the volume fills.
#pragma once

#include <cstdint>
#include <string>

#include "muxer/file_system.h"

// A hidden file beside the output holding allocated space. Released (removed) when the output
// first meets a full volume, or at close; one left behind by a crash is removed by the next
// create in that folder (RemoveStaleReserves).
class ReserveFile {
  public:
    ReserveFile() = default;
    ~ReserveFile() { Release(); }
    ReserveFile(const ReserveFile&) = delete;
    ReserveFile& operator=(const ReserveFile&) = delete;

    // Creates a reserve of bytes in folder (UTF-8, no trailing separator); false when none could
    // be made. The name never equals avoid, the output's own path.
    bool Create(const std::string& folder, const std::string& avoid, int64_t bytes);
    // Grows the reserve to at least bytes; false when the volume has no room for it.
    bool Grow(int64_t bytes);
    // Removes the reserve, freeing its space; true when there was one.
    bool Release();
    int64_t size() const { return size_; }
    bool held() const { return fd_ != file_system::kNoFile; }

  private:
    int fd_ = file_system::kNoFile;
    std::string path_;
    int64_t size_ = 0;
};

// Removes the reserves in folder that no live file holds.
void RemoveStaleReserves(const std::string& folder);
// True when name (a file name without folder) has the form of a reserve's name.
bool IsReserveName(const std::string& name);

// The output file. Opened only when the muxer has accepted the description, so a refused
// create leaves the path as it was.
class OutputFile {
  public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the path for writing and, for a plain file, sets aside reserveBytes beside it.
    // Returns 0 or a negative AVERROR code.
    int Open(int64_t reserveBytes);
    // AVIOContext callbacks: the whole buffer is written or an AVERROR code returned. A full
    // volume first releases the reserve and carries on (full() is then true); once any other
    // error is seen, every later call returns it.
    int Write(const uint8_t* data, int size);
    int64_t Seek(int64_t offset, int whence);
    // Makes sure the reserve holds at least bytes; false when the volume cannot give them, in
    // which case the reserve is released and full() is true.
    bool EnsureReserve(int64_t bytes);
    // Closes the file (the reserve too); 0 or a negative AVERROR code.
    int Close();
    // Closes and removes the file when this object created it.
    void RemoveIfCreated();

    bool full() const { return full_; }
    // True when the volume could not spare the whole reserve at open: the muxer then hands
    // each packet on at once, so that no more than one packet waits in its buffer.
    bool cramped() const { return cramped_; }
    bool created() const { return created_; }
    int64_t reserveSize() const { return reserve_.size(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = file_system::kNoFile;
    bool created_ = false;
    bool full_ = false;      // the volume filled and the reserve was given up
    bool growable_ = false;  // the reserve got all it asked for at open, so it may grow
    bool cramped_ = false;
    int error_ = 0;  // first error other than a full volume, as AVERROR
    ReserveFile reserve_;
};
