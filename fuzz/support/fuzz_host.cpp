/*
 * Turns raw input into the records a host would hand over, and keeps what a run writes in one
 * folder per process. A target pulls values through Reader, builds images, samples and size arrays
 * on top of Block, and passes their raw pointers on, so these objects must outlive every use of
 * the pointers. Scratch paths start from ScratchFolder, whose first call clears leftovers, makes
 * the folder and registers its removal. Process-wide setup sits in function-local statics and
 * therefore happens once, at first use.
 */
#include "fuzz/support/fuzz_host.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

namespace fuzz {

// Memory-backed where the machine has it, so that the runs never wait for a disk.
const char* ScratchRoot() {
    // Chosen once, so the root cannot change between making the folder and removing it. An empty
    // TMPDIR counts as unset.
    static const char* const folder = [] {
        if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
        const char* tmp = std::getenv("TMPDIR");
        return tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    }();
    return folder;
}

uint8_t Reader::U8() {
    // The position stops at the end, which keeps remaining() from wrapping below zero.
    return at_ < size_ ? data_[at_++] : 0;
}

uint16_t Reader::U16() {
    // Low byte first: 34 12 reads as 0x1234. The separate statement fixes the order of the two
    // reads, which operands of one | would leave open.
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
}

uint32_t Reader::U32() {
    const uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
}

uint64_t Reader::U64() {
    const uint64_t low = U32();
    return low | static_cast<uint64_t>(U32()) << 32;
}

double Reader::F64() {
    const uint64_t bits = U64();
    double value;
    // The bits are taken as they come, so NaN, infinities and denormals can all turn up.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<uint8_t> Reader::Bytes(size_t n) {
    // All n bytes are allocated even when the input is shorter, so the caller has to bound n. The
    // position moves only by what was really there.
    std::vector<uint8_t> bytes(n, 0);
    const size_t have = n < remaining() ? n : remaining();
    if (have > 0) std::memcpy(bytes.data(), data_ + at_, have);
    at_ += have;
    return bytes;
}

std::vector<uint8_t> Reader::Rest() {
    return Bytes(remaining());
}

namespace {

void DropLogLine(void*, int, const char*, va_list) {}

constexpr rlim_t kMostFileBytes = rlim_t{512} << 20;

}  // namespace

void QuietLibraries() {
    static const bool done = [] {
        // No run may fill the memory-backed folder (and the machine's memory with it): a file
        // past this size fails its writes (EFBIG) as a full disk would, instead of growing.
        signal(SIGXFSZ, SIG_IGN);
        // The hard limit is lowered too, so an unprivileged process cannot raise it again.
        const rlimit limit{kMostFileBytes, kMostFileBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        av_log_set_level(AV_LOG_QUIET);
        // FFmpeg applies the log level inside its default callback; a callback of one's own gets
        // every line and has to drop them itself.
        av_log_set_callback(DropLogLine);
        setenv("KT_LOG_FILE", "/dev/null", 1);
        return true;
    }();
    (void)done;
}

std::u16string Widen(const std::string& ascii) {
    // One unit per char with no UTF-8 decoding, hence ASCII only. ScratchFile relies on this for
    // its two spellings to name the same file.
    return std::u16string(ascii.begin(), ascii.end());
}

namespace {

constexpr char kFolderPrefix[] = "vandry-fuzz-";

// Every file in folder, then folder itself.
void RemoveFolder(const std::string& folder) {
    // The names are collected before the first unlink, so the folder does not change while it is
    // being read. Subfolders are not descended into; one would make rmdir fail and the folder
    // stay.
    for (const std::string& name : FolderEntries(folder)) unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

// Folders of runs that crashed (their process is gone) are removed by the next run.
void RemoveStaleFolders() {
    DIR* dir = opendir(ScratchRoot());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof kFolderPrefix - 1, kFolderPrefix) != 0) continue;
        const long pid = std::strtol(name.c_str() + sizeof kFolderPrefix - 1, nullptr, 10);
        // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone means
        // gone: a live process of another user gives EPERM and keeps its folder. A name without
        // digits parses as 0, which kill would take as the caller's own process group.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(std::string(ScratchRoot()) + "/" + name);
    }
    closedir(dir);
    for (const std::string& folder : stale) RemoveFolder(folder);
}

}  // namespace

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

const std::string& ScratchFolder() {
    // Never destroyed, so that the removal at exit can still name it.
    static const std::string* const folder = [] {
        RemoveStaleFolders();
        // The pid keeps parallel jobs apart and is what RemoveStaleFolders parses back: process
        // 4321 gets a name ending in vandry-fuzz-4321.
        auto* path = new std::string(std::string(ScratchRoot()) + "/" + kFolderPrefix +
                                     std::to_string(getpid()));
        mkdir(path->c_str(), 0700);
        return path;
    }();
    static const bool removedAtExit = std::atexit([] { RemoveFolder(*folder); }) == 0;
    (void)removedAtExit;
    return *folder;
}

void EmptyScratchFolder() {
    for (const std::string& name : FolderEntries(ScratchFolder()))
        unlink((ScratchFolder() + "/" + name).c_str());
}

ScratchFile::ScratchFile(const char* tag, const char* extension)
    : utf8_(ScratchFolder() + "/" + tag + "." + extension), wide_(Widen(utf8_)) {}

bool ScratchFile::Exists() const {
    return access(utf8_.c_str(), F_OK) == 0;
}

void ScratchFile::Remove() const {
    unlink(utf8_.c_str());
}

// The trailing parentheses zero the memory, which the records built on Block depend on for null
// pointers and unset fields.
Block::Block(size_t size) : data_(new uint8_t[size == 0 ? 1 : size]()), size_(size) {}

Block::Block(const uint8_t* bytes, size_t size) : Block(size) {
    if (size > 0) std::memcpy(data_.get(), bytes, size);
}

MediaImage::MediaImage() : bytes_(sizeof(MediaInfo)) {
    // What a host that knows nothing more puts in the two video fields with defaults.
    Set<int32_t>(offsetof(MediaInfo, video) + offsetof(VideoInfo, reservedA), 1);
    Set<int32_t>(offsetof(MediaInfo, video) + offsetof(VideoInfo, reservedD), 8);
}

void MediaImage::SetBuffer(size_t offset, const std::vector<uint8_t>& bytes, int32_t length) {
    uint8_t* data = nullptr;
    if (!bytes.empty()) {
        // Growing blocks_ moves the Block objects but not their heap memory, so pointers already
        // stored in the image stay valid. Replaced buffers are kept until the image goes.
        blocks_.emplace_back(bytes.data(), bytes.size());
        data = blocks_.back().data();
    }
    Set<uint8_t*>(offset + offsetof(ByteBuffer, data), data);
    Set<int32_t>(offset + offsetof(ByteBuffer, length), length);
}

void MediaImage::SetBufferRecord(size_t offset, const std::vector<uint8_t>& bytes, int32_t length) {
    blocks_.emplace_back(sizeof(ByteBuffer));
    // Taken before the second emplace_back, which may relocate the vector; the record itself stays
    // where it is.
    uint8_t* record = blocks_.back().data();
    uint8_t* data = nullptr;
    if (!bytes.empty()) {
        blocks_.emplace_back(bytes.data(), bytes.size());
        data = blocks_.back().data();
    }
    std::memcpy(record + offsetof(ByteBuffer, data), &data, sizeof data);
    std::memcpy(record + offsetof(ByteBuffer, length), &length, sizeof length);
    Set<uint8_t*>(offset, record);
}

void MediaImage::ClearPointers() {
    constexpr size_t kCodecBuffers[] = {
        offsetof(MediaInfo, video) + offsetof(VideoInfo, codec) + offsetof(CodecSettings, buffer),
        offsetof(MediaInfo, audio) + offsetof(AudioInfo, codec) + offsetof(CodecSettings, buffer),
        offsetof(MediaInfo, subpic) + offsetof(SubpicInfo, codec) + offsetof(CodecSettings, buffer),
    };
    // Only the data pointers are cleared, not the lengths beside them. Call this before SetBuffer,
    // or it wipes the pointers just set.
    for (size_t at : kCodecBuffers) Set<uint8_t*>(at + offsetof(ByteBuffer, data), nullptr);
    Set<void*>(offsetof(MediaInfo, extras) + offsetof(FileExtras, retainedBuffer), nullptr);
    Set<void*>(offsetof(MediaInfo, extras) + offsetof(FileExtras, aigcLabel), nullptr);
}

void MediaImage::DescribeVideo(Fourcc fourcc, int32_t width, int32_t height, double rate) {
    constexpr size_t v = offsetof(MediaInfo, video);
    Set<uint32_t>(v + offsetof(VideoInfo, fourcc), fourcc);
    Set<int32_t>(v + offsetof(VideoInfo, width), width);
    Set<int32_t>(v + offsetof(VideoInfo, height), height);
    Set<double>(v + offsetof(VideoInfo, framerate), rate);
    Set<int32_t>(v + offsetof(VideoInfo, bitrate), 10000000);
    // Undoes an earlier NoVideo(), so the later of the two calls wins.
    Set<int32_t>(offsetof(MediaInfo, noVideo), 0);
}

void MediaImage::DescribeAudio(Fourcc fourcc, int32_t sampleRate, int32_t channels, int32_t bits) {
    constexpr size_t a = offsetof(MediaInfo, audio);
    Set<uint32_t>(a + offsetof(AudioInfo, fourcc), fourcc);
    Set<int32_t>(a + offsetof(AudioInfo, samplerate), sampleRate);
    Set<int32_t>(a + offsetof(AudioInfo, channels), channels);
    Set<int32_t>(a + offsetof(AudioInfo, bitrate), 128000);
    Set<int32_t>(a + offsetof(AudioInfo, bitsPerSample), bits);
    Set<int32_t>(offsetof(MediaInfo, noAudio), 0);
}

HostSample::HostSample() : record_(sizeof(MediaSample)) {}

void HostSample::SetAudio(int32_t kind, const std::vector<uint8_t>& payload, int32_t length) {
    // Audio and video share this one block: setting either frees the previous payload, and
    // pointers to it die.
    payload_ = Block(payload.data(), payload.size());
    MediaSample* s = get();
    s->audio.kind = kind;
    s->audio.data = payload_.data();
    s->audio.length = length;
}

void HostSample::SetVideo(const std::vector<uint8_t>& payload, int32_t length) {
    payload_ = Block(payload.data(), payload.size());
    MediaSample* s = get();
    s->video.data = payload_.data();
    s->video.length = length;
}

void HostSample::SetTimes(int64_t pts, int64_t dts, int64_t duration) {
    MediaSample* s = get();
    s->pts = pts;
    s->dts = dts;
    s->duration = duration;
}

void HostSample::SetKeyFrame(int32_t keyFrame) {
    get()->keyFrame = keyFrame;
}

FrameSizes::FrameSizes(int32_t count, const std::vector<int32_t>& sizes)
    : block_(sizeof(int32_t) * (1 + static_cast<size_t>(count > 0 ? count : 0))) {
    int32_t* at = get();
    at[0] = count;
    // Sizes that were not supplied become 0: count 3 with {10, 20} gives {3, 10, 20, 0}. A count
    // of -5 gives the single element -5.
    for (int32_t i = 0; i < count; ++i)
        at[i + 1] = static_cast<size_t>(i) < sizes.size() ? sizes[static_cast<size_t>(i)] : 0;
}

int64_t CoveredBytes(int32_t count, const std::vector<int32_t>& sizes, int32_t length) {
    int64_t offset = 0;
    for (int32_t i = 0; i < count && static_cast<size_t>(i) < sizes.size(); ++i) {
        const int32_t size = sizes[static_cast<size_t>(i)];
        // Comparing with what is left avoids overflow in a sum. With length 12 and sizes {4, 6,
        // 5}, 4 and 6 fit, 5 exceeds the remaining 2, and the result is 10. A negative length
        // covers nothing.
        if (size < 0 || size > length - offset) break;
        offset += size;
    }
    return offset;
}

int32_t ReadCount(Reader& in) {
    const auto small = static_cast<int16_t>(in.U16());
    // Takes two bytes of input, or six with the escape.
    return small == INT16_MIN ? in.I32() : small;
}

FrameSizeList ReadFrameSizes(Reader& in, int32_t maxCount) {
    FrameSizeList list;
    int32_t count = ReadCount(in);
    // maxCount must be positive. With 8, a count of 20 becomes 4; a negative count skips the loop
    // and leaves sizes empty.
    if (count > 0) count %= maxCount;
    list.count = count;
    for (int32_t i = 0; i < count; ++i) list.sizes.push_back(ReadCount(in));
    return list;
}

}  // namespace fuzz

// libx264 leaks a few bytes of its own when its encoder refuses to open (a picture size it cannot
// take); not ours to fix, and it would stop every run that finds such a size.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this hook up by its exact name, hence the C linkage outside the
    // namespace. The pattern hides every leak whose stack passes through that library.
    return "leak:libx264.so\n";
}
