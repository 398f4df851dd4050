// What every fuzz target shares: a reader over the input, quiet libraries, a scratch output on
// /dev/shm, and host records (MediaInfo images, samples, frameSizes arrays) in blocks of exactly
// their size, so that AddressSanitizer flags any access past what the host handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "interface/media_info.h"
#include "interface/media_sample.h"

namespace fuzz {

// Reads the input from the front; past its end every value reads as zero.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t remaining() const { return size_ - at_; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    uint64_t U64();
    int64_t I64() { return static_cast<int64_t>(U64()); }
    double F64();
    // A value below n (n > 0).
    uint32_t Below(uint32_t n) { return U32() % n; }
    // n bytes; what the input lacks is zero.
    std::vector<uint8_t> Bytes(size_t n);
    // Everything that is left.
    std::vector<uint8_t> Rest();

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Silences FFmpeg's log, sends the plug-in's log lines to /dev/null and caps the size of any file
// the process writes, once per process.
void QuietLibraries();

// This process's own folder on /dev/shm (else $TMPDIR or /tmp), made on first use and removed
// at exit; folders of processes that are gone are removed then too.
const std::string& ScratchFolder();
// The names in a folder, "." and ".." aside.
std::vector<std::string> FolderEntries(const std::string& folder);
// Removes every file in the scratch folder.
void EmptyScratchFolder();

// A path in the scratch folder; Remove deletes the file.
class ScratchFile {
  public:
    ScratchFile(const char* tag, const char* extension);
    ~ScratchFile() { Remove(); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char16_t* wide() const { return wide_.c_str(); }
    const std::string& utf8() const { return utf8_; }
    bool Exists() const;
    void Remove() const;

  private:
    std::string utf8_;
    std::u16string wide_;
};

std::u16string Widen(const std::string& ascii);

// A heap block of exactly size bytes (at least one is allocated, none may be touched for 0).
class Block {
  public:
    Block() = default;
    explicit Block(size_t size);
    Block(const uint8_t* bytes, size_t size);
    uint8_t* data() const { return size_ == 0 ? nullptr : data_.get(); }
    size_t size() const { return size_; }

  private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

// The host's MediaInfo as raw bytes, as a C host lays it out, with the blocks its pointers refer
// to. Every pointer in the image is one the image owns, or null.
class MediaImage {
  public:
    MediaImage();
    MediaImage(const MediaImage&) = delete;
    MediaImage& operator=(const MediaImage&) = delete;

    const MediaInfo* info() const { return reinterpret_cast<const MediaInfo*>(bytes_.data()); }
    uint8_t* bytes() const { return bytes_.data(); }

    template <typename T>
    void Set(size_t offset, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    // Points the ByteBuffer at offset at a block holding bytes, with the length field given
    // (which may differ from the block's size; the caller knows what the plug-in may read).
    void SetBuffer(size_t offset, const std::vector<uint8_t>& bytes, int32_t length);
    // Points the ByteBuffer pointer at offset at a ByteBuffer record of the image's own.
    void SetBufferRecord(size_t offset, const std::vector<uint8_t>& bytes, int32_t length);
    // Clears every pointer field the plug-in may follow (the image came from raw input bytes).
    void ClearPointers();

    void DescribeVideo(Fourcc fourcc, int32_t width, int32_t height, double rate);
    void DescribeAudio(Fourcc fourcc, int32_t sampleRate, int32_t channels, int32_t bits);
    void NoVideo() { Set<int32_t>(offsetof(MediaInfo, noVideo), 1); }
    void NoAudio() { Set<int32_t>(offsetof(MediaInfo, noAudio), 1); }
    void SetContainer(Fourcc fourcc) { Set<uint32_t>(offsetof(MediaInfo, fileFourcc), fourcc); }

  private:
    Block bytes_;
    std::vector<Block> blocks_;
};

// A host sample: a 136-byte record and a payload block of exactly the bytes the host holds.
class HostSample {
  public:
    HostSample();
    MediaSample* get() const { return reinterpret_cast<MediaSample*>(record_.data()); }
    // Audio layout: kind, payload and the declared length (which may exceed the block).
    void SetAudio(int32_t kind, const std::vector<uint8_t>& payload, int32_t length);
    // Video layout: the payload and the declared length.
    void SetVideo(const std::vector<uint8_t>& payload, int32_t length);
    void SetTimes(int64_t pts, int64_t dts, int64_t duration);
    void SetKeyFrame(int32_t keyFrame);
    const uint8_t* payload() const { return payload_.data(); }

  private:
    Block record_;
    Block payload_;
};

// A frameSizes array of exactly count + 1 elements (just the count when it is not positive).
class FrameSizes {
  public:
    FrameSizes(int32_t count, const std::vector<int32_t>& sizes);
    int32_t* get() const { return reinterpret_cast<int32_t*>(block_.data()); }

  private:
    Block block_;
};

// The payload bytes that a walk over frameSizes may read of a length-byte sample: every frame
// up to the first one that is negative or does not fit. The host's buffer holds no more.
int64_t CoveredBytes(int32_t count, const std::vector<int32_t>& sizes, int32_t length);

// A count or size: 16 bits, sign-extended, so that most are small; -32768 is followed by the
// full 32-bit value, for the extremes.
int32_t ReadCount(Reader& in);

// Reads frameSizes from the input: a count below maxCount (negative counts kept as they come)
// and that many sizes.
struct FrameSizeList {
    int32_t count = 0;
    std::vector<int32_t> sizes;
};
FrameSizeList ReadFrameSizes(Reader& in, int32_t maxCount);

}  // namespace fuzz
