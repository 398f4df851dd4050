/*
 * Lets tests act as the host of a plug-in: it loads the library, calls the exported table getters
 * and reads the rows as raw bytes at fixed offsets. PluginLibrary walks a table to its zero row,
 * and the row types' Read functions copy out texts, codec lists and function pointers. In the
 * other direction, MediaInfoBytes, SampleBytes and ByteBufferRecord build the records a host
 * passes in, field by field, with offsets into the first two checked. What they store for payloads
 * and codec buffers are bare pointers, so the memory behind them has to outlive the record's use.
 * Blob builders, UTF conversions and per-test directories support this.
 */
#include "support/host_abi.h"

#ifdef _WIN32
#include "windows_api.h"
#else
#include <dlfcn.h>
#include <gtest/gtest.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace vtest {

namespace {

// An offset outside the record is a mistake in the test itself, so the process stops before any
// byte is touched.
[[noreturn]] void Fail(const char* what, size_t offset, size_t width, size_t size) {
    std::fprintf(stderr, "host_abi: %s out of range: offset %zu width %zu in a %zu-byte record\n",
                 what, offset, width, size);
    std::abort();
}

// Copies instead of dereferencing, so the address needs no alignment and no object of type T has
// to live there. T must be trivially copyable.
template <typename T>
T Load(const void* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// The type of the argument decides how many bytes are written, so callers pass a value of exactly
// the field's width.
template <typename T>
void Store(void* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

const uint8_t* At(const void* base, size_t offset) {
    return static_cast<const uint8_t*>(base) + offset;
}

// Lists are read from the rows' own pointers; a null pointer reads as an empty list.
std::vector<uint32_t> CodecFourccs(const void* list) {
    std::vector<uint32_t> out;
    if (list == nullptr) return out;
    // A slot is eight bytes wide but only its low 32 bits are kept as the code.
    for (uint64_t slot : ReadCodecSlots(list)) out.push_back(static_cast<uint32_t>(slot));
    return out;
}

// Rows lie back to back, and a row whose first four bytes are zero ends the table. Without such a
// row the walk stops after maxRows. The pointers returned point into the table itself and are not
// copies.
template <size_t RowSize>
std::vector<const uint8_t*> WalkRows(const uint8_t* table, size_t maxRows) {
    std::vector<const uint8_t*> rows;
    if (table == nullptr) return rows;
    for (size_t i = 0; i < maxRows; ++i) {
        const uint8_t* row = table + i * RowSize;
        if (Load<uint32_t>(row) == 0) break;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// Takes the lowest byte first: 0x424D4350 holds 50 43 4D 42 and reads "PCMB". A byte outside
// 0x20..0x7E is shown in hex, so a zero byte becomes \x00.
std::string FourccName(uint32_t fourcc) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (fourcc >> (8 * i)) & 0xFFu;
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::vector<uint64_t> ReadCodecSlots(const void* list, size_t maxSlots) {
    std::vector<uint64_t> slots;
    if (list == nullptr) return slots;
    for (size_t i = 0; i < maxSlots; ++i) {
        const uint64_t slot = Load<uint64_t>(At(list, i * 8));
        // All 64 bits must be zero to end the list; a slot with only upper bits set still counts
        // as an entry.
        if (slot == 0) break;
        slots.push_back(slot);
    }
    return slots;
}

// A field filled to its last unit has no zero, in which case exactly the given number of units is
// returned.
std::u16string ReadFixedU16(const void* at, size_t units) {
    std::u16string out;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = Load<char16_t>(At(at, i * 2));
        if (unit == 0) break;
        out += unit;
    }
    return out;
}

// Builds a snapshot of one row. A null row, as a failed lookup gives, returns the
// default-constructed object with its row pointer not set. Texts and codec lists are copied,
// whereas the raw pointers and functions still belong to the loaded library.
SingleStreamRow SingleStreamRow::Read(const void* row) {
    SingleStreamRow r;
    if (row == nullptr) return r;
    r.row = row;
    r.fourcc = Load<uint32_t>(At(row, kFourcc));
    r.extension = ReadFixedU16(At(row, kExtension), kExtensionUnits);
    r.shortName = ReadFixedU16(At(row, kShortName), kShortNameUnits);
    r.description = ReadFixedU16(At(row, kDescription), kDescriptionUnits);
    r.audioCodecsPtr = Load<const void*>(At(row, kAudioCodecs));
    r.videoCodecsPtr = Load<const void*>(At(row, kVideoCodecs));
    r.audioCodecs = CodecFourccs(r.audioCodecsPtr);
    r.videoCodecs = CodecFourccs(r.videoCodecsPtr);
    // Function pointers are loaded as plain bytes like the other fields; nothing is called here.
    r.create = Load<CreateMediaFileFn>(At(row, kCreate));
    r.writeAudio = Load<WriteAudioSampleFn>(At(row, kWriteAudio));
    r.writeVideo = Load<WriteVideoSampleFn>(At(row, kWriteVideo));
    r.close = Load<CloseMediaFileFn>(At(row, kClose));
    r.setAudioExtraData = Load<SetAudioExtraDataFn>(At(row, kSetAudioExtraData));
    r.setVideoExtraData = Load<SetVideoExtraDataFn>(At(row, kSetVideoExtraData));
    r.rowFlag = Load<int32_t>(At(row, kRowFlag));
    r.padding = Load<uint32_t>(At(row, kPadding));
    return r;
}

// Has its own field offsets, but the text fields are as long as in the single-stream row, so those
// unit counts are shared.
MultiStreamRow MultiStreamRow::Read(const void* row) {
    MultiStreamRow r;
    if (row == nullptr) return r;
    r.row = row;
    r.fourcc = Load<uint32_t>(At(row, kFourcc));
    r.extension = ReadFixedU16(At(row, kExtension), SingleStreamRow::kExtensionUnits);
    r.shortName = ReadFixedU16(At(row, kShortName), SingleStreamRow::kShortNameUnits);
    r.description = ReadFixedU16(At(row, kDescription), SingleStreamRow::kDescriptionUnits);
    r.audioCodecsPtr = Load<const void*>(At(row, kAudioCodecs));
    r.videoCodecsPtr = Load<const void*>(At(row, kVideoCodecs));
    // Only the address is kept; unlike the audio and video lists, this one is not walked.
    r.extraCodecsPtr = Load<const void*>(At(row, kExtraCodecs));
    r.audioCodecs = CodecFourccs(r.audioCodecsPtr);
    r.videoCodecs = CodecFourccs(r.videoCodecsPtr);
    r.create = Load<CreateMediaFileMultiStreamFn>(At(row, kCreate));
    r.addStreamInfo = Load<AddStreamInfoMultiStreamFn>(At(row, kAddStreamInfo));
    r.init = Load<InitMediaFileMultiStreamFn>(At(row, kInit));
    r.write = Load<WriteSampleMultiStreamFn>(At(row, kWrite));
    r.close = Load<CloseMediaFileMultiStreamFn>(At(row, kClose));
    r.writeExtraData = Load<WriteExtraDataMultiStreamFn>(At(row, kWriteExtraData));
    r.rowFlag = Load<int32_t>(At(row, kRowFlag));
    r.padding = Load<uint32_t>(At(row, kPadding));
    return r;
}

namespace {

#ifdef _WIN32

// Windows: the plain LoadLibraryW a host uses, with the UTF-8 path in UTF-16.
void* OpenLibrary(const std::string& path, std::string* error) {
    const std::u16string text = U16(path);
    // A wchar_t is 16 bits on Windows, so the UTF-16 units carry over one by one, surrogate pairs
    // included. The temporary string lives until the call returns.
    void* handle = LoadLibraryW(std::wstring(text.begin(), text.end()).c_str());
    if (handle == nullptr)
        *error = "LoadLibraryW(" + path + ") failed: error " + std::to_string(GetLastError());
    return handle;
}
void CloseLibrary(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}
void* FindSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

#else

void* OpenLibrary(const std::string& path, std::string* error) {
    // Clears any older message, so the text fetched after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here and not at a later call; RTLD_LOCAL keeps the
    // plug-in's symbols from satisfying lookups by other libraries.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror hands out a message once and then forgets it, so it is saved before being tested
        // and used.
        const char* why = dlerror();
        *error = "dlopen(" + path + ") failed: " + (why ? why : "unknown error");
    }
    return handle;
}
void CloseLibrary(void* handle) {
    dlclose(handle);
}
void* FindSymbol(void* handle, const char* name) {
    dlerror();
    void* sym = dlsym(handle, name);
    // A missing symbol is reported by the null result alone. Clearing again leaves no stale
    // message for the next reader of dlerror.
    dlerror();
    return sym;
}

#endif

}  // namespace

// Does not throw on a failed load: the reason goes to error_ and the handle stays null. Missing
// exports are also recorded there, but the library remains usable through those it has.
PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    handle_ = OpenLibrary(path, &error_);
    if (handle_ == nullptr) return;
    struct Export {
        const char* name;
        GetTableFn* slot;
    };
    const Export exports[] = {{"GetFileFormats", &getFileFormats_},
                              {"GetFileMultiStreamFormats", &getFileMultiStreamFormats_},
                              {"GetEncoders", &getEncoders_}};
    for (const Export& e : exports) {
        void* sym = Symbol(e.name);
        if (sym == nullptr) {
            // Several missing exports end up in one text, separated by "; ".
            if (!error_.empty()) error_ += "; ";
            error_ += std::string(e.name) + " is not exported";
            continue;
        }
        *e.slot = reinterpret_cast<GetTableFn>(sym);
    }
}

// Row pointers, codec list pointers and functions taken from this library must not be used after
// this point.
PluginLibrary::~PluginLibrary() {
    if (handle_ != nullptr) CloseLibrary(handle_);
}

// Null means either that the library did not load or that the name is not exported.
void* PluginLibrary::Symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : FindSymbol(handle_, name);
}

// Calls the exported getter anew each time and caches nothing. Without the export the result is
// null, which WalkRows turns into an empty list. The next two getters follow the same pattern.
const uint8_t* PluginLibrary::FileFormats() const {
    return getFileFormats_ ? static_cast<const uint8_t*>(getFileFormats_()) : nullptr;
}

const uint8_t* PluginLibrary::MultiStreamFormats() const {
    return getFileMultiStreamFormats_ ? static_cast<const uint8_t*>(getFileMultiStreamFormats_())
                                      : nullptr;
}

const uint8_t* PluginLibrary::Encoders() const {
    return getEncoders_ ? static_cast<const uint8_t*>(getEncoders_()) : nullptr;
}

// The row size is a template argument because the two tables have different strides; reading one
// with the other's size would land in the middle of a row.
std::vector<const uint8_t*> PluginLibrary::SingleStreamRows(size_t maxRows) const {
    return WalkRows<SingleStreamRow::kSize>(FileFormats(), maxRows);
}

std::vector<const uint8_t*> PluginLibrary::MultiStreamRows(size_t maxRows) const {
    return WalkRows<MultiStreamRow::kSize>(MultiStreamFormats(), maxRows);
}

// Returns the first match if a code occurs twice. Searching for 0 finds nothing, because the walk
// ends at a row with that code.
const uint8_t* PluginLibrary::FindSingleStreamRow(uint32_t containerFourcc) const {
    for (const uint8_t* row : SingleStreamRows()) {
        if (Load<uint32_t>(row) == containerFourcc) return row;
    }
    return nullptr;
}

const uint8_t* PluginLibrary::FindMultiStreamRow(uint32_t containerFourcc) const {
    for (const uint8_t* row : MultiStreamRows()) {
        if (Load<uint32_t>(row) == containerFourcc) return row;
    }
    return nullptr;
}

// An unknown container gives a null row, which Read turns into a default object, so callers have
// to check the row pointer before using the functions.
SingleStreamRow PluginLibrary::SingleStream(uint32_t containerFourcc) const {
    return SingleStreamRow::Read(FindSingleStreamRow(containerFourcc));
}

MultiStreamRow PluginLibrary::MultiStream(uint32_t containerFourcc) const {
    return MultiStreamRow::Read(FindMultiStreamRow(containerFourcc));
}

// The record points at the vector's heap block, which stays in place when the vector is moved. An
// empty input gives a null pointer and length 0.
ByteBufferRecord ByteBufferRecord::Owning(std::vector<uint8_t> bytes) {
    ByteBufferRecord r;
    r.owned_ = std::move(bytes);
    r.Set(r.owned_.empty() ? nullptr : r.owned_.data(), static_cast<int32_t>(r.owned_.size()));
    return r;
}

// A zero follows the text in memory but is not part of the length: "ab" owns three bytes and
// reports 2. For that reason even an empty text has a pointer that is not null.
ByteBufferRecord ByteBufferRecord::OwningText(const std::string& text) {
    ByteBufferRecord r;
    r.owned_.assign(text.begin(), text.end());
    r.owned_.push_back(0);
    r.Set(r.owned_.data(), static_cast<int32_t>(text.size()));
    return r;
}

// The record is a pointer at byte 0 and a 32-bit length at byte 8. Memory passed in here is not
// taken over.
void ByteBufferRecord::Set(const void* data, int32_t length) {
    Store(bytes_ + 0, data);
    Store(bytes_ + 8, length);
}

// Leaves the pointer alone, so a test can state a length that differs from the real payload.
void ByteBufferRecord::SetLength(int32_t length) {
    Store(bytes_ + 8, length);
}

const void* ByteBufferRecord::payload() const {
    return Load<const void*>(bytes_ + 0);
}

int32_t ByteBufferRecord::length() const {
    return Load<int32_t>(bytes_ + 8);
}

// Storage is in 8-byte words, which gives the record the alignment its pointers and 64-bit fields
// need. The assertion keeps the division from dropping a tail.
MediaInfoBytes::MediaInfoBytes(ZeroTag) : words_(kSize / 8, 0) {
    static_assert(kSize % 8 == 0, "record size is a whole number of words");
}

// All bytes zero, without the presets that the default constructor writes.
MediaInfoBytes MediaInfoBytes::Zeroed() {
    return MediaInfoBytes(ZeroTag{});
}

// Starts from zeros and then writes a few non-zero presets. The three kNo... flags are 1, so a
// description begins with no stream, and a caller clears the flag of each one it wants.
MediaInfoBytes::MediaInfoBytes() : MediaInfoBytes(ZeroTag{}) {
    Set32(kVideoReservedA, 1);
    Set32(kVideoReservedD, 8);
    Set32(kAudioBitsPerSample, 8);
    Set32(kNoVideo, 1);
    Set32(kNoAudio, 1);
    Set32(kNoSubpic, 1);
    Set32(kXmpFlags, 3);
}

void MediaInfoBytes::Check(size_t offset, size_t width) const {
    // Testing the offset first keeps the subtraction from wrapping. Two bytes before the end, a
    // width of 4 compares 4 with 2 and fails; adding offset and width instead could overflow and
    // pass.
    if (offset > kSize || width > kSize - offset) Fail("MediaInfoBytes", offset, width, kSize);
}

void MediaInfoBytes::Set8(size_t offset, uint8_t v) {
    Check(offset, 1);
    bytes()[offset] = v;
}
void MediaInfoBytes::Set16(size_t offset, uint16_t v) {
    Check(offset, 2);
    Store(bytes() + offset, v);
}
void MediaInfoBytes::Set32(size_t offset, int32_t v) {
    Check(offset, 4);
    Store(bytes() + offset, v);
}
void MediaInfoBytes::SetU32(size_t offset, uint32_t v) {
    Check(offset, 4);
    Store(bytes() + offset, v);
}
void MediaInfoBytes::Set64(size_t offset, int64_t v) {
    Check(offset, 8);
    Store(bytes() + offset, v);
}
void MediaInfoBytes::SetDouble(size_t offset, double v) {
    Check(offset, 8);
    Store(bytes() + offset, v);
}
void MediaInfoBytes::SetPtr(size_t offset, const void* v) {
    Check(offset, 8);
    Store(bytes() + offset, v);
}
void MediaInfoBytes::SetBytes(size_t offset, const void* src, size_t n) {
    Check(offset, n);
    // With n of 0 the copy is skipped, so a null source is allowed then.
    if (n != 0) std::memcpy(bytes() + offset, src, n);
}
void MediaInfoBytes::Fill(size_t offset, size_t n, uint8_t v) {
    Check(offset, n);
    std::memset(bytes() + offset, v, n);
}
void MediaInfoBytes::SetU16Text(size_t offset, size_t units, const std::u16string& text) {
    // The text must leave room for its zero: a field of 4 units takes "abc" but stops the process
    // on "abcd".
    if (text.size() + 1 > units) Fail("MediaInfoBytes text", offset, (text.size() + 1) * 2, kSize);
    Check(offset, units * 2);
    // The whole field is cleared first, so nothing of a longer earlier text remains behind the new
    // one.
    std::memset(bytes() + offset, 0, units * 2);
    for (size_t i = 0; i < text.size(); ++i) Store(bytes() + offset + 2 * i, text[i]);
}

uint8_t MediaInfoBytes::Get8(size_t offset) const {
    Check(offset, 1);
    return bytes()[offset];
}
uint16_t MediaInfoBytes::Get16(size_t offset) const {
    Check(offset, 2);
    return Load<uint16_t>(bytes() + offset);
}
int32_t MediaInfoBytes::Get32(size_t offset) const {
    Check(offset, 4);
    return Load<int32_t>(bytes() + offset);
}
uint32_t MediaInfoBytes::GetU32(size_t offset) const {
    Check(offset, 4);
    return Load<uint32_t>(bytes() + offset);
}
int64_t MediaInfoBytes::Get64(size_t offset) const {
    Check(offset, 8);
    return Load<int64_t>(bytes() + offset);
}
double MediaInfoBytes::GetDouble(size_t offset) const {
    Check(offset, 8);
    return Load<double>(bytes() + offset);
}
void* MediaInfoBytes::GetPtr(size_t offset) const {
    Check(offset, 8);
    return Load<void*>(bytes() + offset);
}
std::vector<uint8_t> MediaInfoBytes::GetBytes(size_t offset, size_t n) const {
    Check(offset, n);
    return std::vector<uint8_t>(bytes() + offset, bytes() + offset + n);
}
std::u16string MediaInfoBytes::GetU16Text(size_t offset, size_t units) const {
    Check(offset, units * 2);
    return ReadFixedU16(bytes() + offset, units);
}

// Stores the address and the length without copying, so the caller keeps the buffer alive and the
// two may be chosen independently. The audio and subpicture versions do the same.
void MediaInfoBytes::SetVideoCodecBuffer(const uint8_t* data, int32_t length) {
    SetPtr(kVideoCodecData, data);
    Set32(kVideoCodecLength, length);
}
void MediaInfoBytes::SetAudioCodecBuffer(const uint8_t* data, int32_t length) {
    SetPtr(kAudioCodecData, data);
    Set32(kAudioCodecLength, length);
}
void MediaInfoBytes::SetSubpicCodecBuffer(const uint8_t* data, int32_t length) {
    SetPtr(kSubpicCodecData, data);
    Set32(kSubpicCodecLength, length);
}
const uint8_t* MediaInfoBytes::VideoCodecData() const {
    return static_cast<const uint8_t*>(GetPtr(kVideoCodecData));
}
const uint8_t* MediaInfoBytes::AudioCodecData() const {
    return static_cast<const uint8_t*>(GetPtr(kAudioCodecData));
}

SampleBytes::SampleBytes() = default;

// Same wrap-proof test as in MediaInfoBytes, against this record's own size.
void SampleBytes::Check(size_t offset, size_t width) const {
    if (offset > kSize || width > kSize - offset) Fail("SampleBytes", offset, width, kSize);
}

void SampleBytes::Set32(size_t offset, int32_t v) {
    Check(offset, 4);
    Store(reinterpret_cast<uint8_t*>(words_) + offset, v);
}
void SampleBytes::Set64(size_t offset, int64_t v) {
    Check(offset, 8);
    Store(reinterpret_cast<uint8_t*>(words_) + offset, v);
}
void SampleBytes::SetPtr(size_t offset, const void* v) {
    Check(offset, 8);
    Store(reinterpret_cast<uint8_t*>(words_) + offset, v);
}
int32_t SampleBytes::Get32(size_t offset) const {
    Check(offset, 4);
    return Load<int32_t>(bytes() + offset);
}
int64_t SampleBytes::Get64(size_t offset) const {
    Check(offset, 8);
    return Load<int64_t>(bytes() + offset);
}
void* SampleBytes::GetPtr(size_t offset) const {
    Check(offset, 8);
    return Load<void*>(bytes() + offset);
}

// Leaves the kind field as it is, in contrast to SetAudioPayload, so a record that was used for
// audio keeps kind 1.
void SampleBytes::SetVideoPayload(uint8_t* payload, int32_t length) {
    SetPtr(kVideoData, payload);
    Set32(kVideoLength, length);
}

// Marks the record as audio and fills the audio pointer and length; the video fields are separate
// and keep their values.
void SampleBytes::SetAudioPayload(uint8_t* payload, int32_t length) {
    Set32(kKind, 1);
    SetPtr(kAudioData, payload);
    Set32(kAudioLength, length);
}

void SampleBytes::SetReserved(int32_t a, int32_t b, int32_t c) {
    Set32(kReservedA, a);
    Set32(kReservedB, b);
    Set32(kReservedC, c);
}

void SampleBytes::SetTimes(int64_t pts, int64_t dts, int64_t duration) {
    Set64(kPts, pts);
    Set64(kDts, dts);
    Set64(kDuration, duration);
}

namespace {

// Goes through an unsigned value so that the shifts are well defined for negative input, and does
// not depend on the machine's byte order: 258 gives 02 01 00 00.
void AppendLe32(std::vector<uint8_t>& out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

}  // namespace

// Begins with the constructor's presets, where each stream is switched off, and turns on audio
// alone: 48000 Hz, two channels, 16 bits. No codec buffer is set.
MediaInfoBytes PcmDescription(uint32_t container) {
    MediaInfoBytes info;
    info.SetFileFourcc(container);
    info.SetNoAudio(0);
    info.SetAudioFourcc(Fourcc("PCMB"));
    info.SetAudioSamplerate(48000);
    info.SetAudioChannels(2);
    info.SetAudioBitsPerSample(16);
    return info;
}

// A little-endian length, then the bytes: {AA, BB} becomes 02 00 00 00 AA BB. Empty input still
// yields the four length bytes.
std::vector<uint8_t> AudioBlob(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    AppendLe32(out, static_cast<int32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Both parts carry their own length, written even when a part is empty, so a reader can find where
// the second begins. {01} and {} give 01 00 00 00 01 00 00 00 00.
std::vector<uint8_t> VideoBlob(const std::vector<uint8_t>& partA,
                               const std::vector<uint8_t>& partB) {
    std::vector<uint8_t> out;
    AppendLe32(out, static_cast<int32_t>(partA.size()));
    out.insert(out.end(), partA.begin(), partA.end());
    AppendLe32(out, static_cast<int32_t>(partB.size()));
    out.insert(out.end(), partB.begin(), partB.end());
    return out;
}

std::u16string U16(const std::string& utf8) {
    std::u16string out;
    size_t i = 0;
    // Captures i by reference, and i moves only after a whole sequence, so the message names the
    // first byte of the broken one.
    auto bad = [&]() {
        std::fprintf(stderr, "host_abi: U16: invalid UTF-8 at byte %zu\n", i);
        std::abort();
    };
    while (i < utf8.size()) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        // The lead byte's top bits tell how many continuation bytes follow and leave the first
        // payload bits in cp. A continuation byte in this place matches no branch and aborts.
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            bad();
        }
        // i + extra is the index of the sequence's last byte, so it must lie below the size. This
        // comes before the loop that reads those bytes.
        if (extra != 0 && i + extra >= utf8.size()) bad();
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
            if ((cc & 0xC0) != 0x80) bad();
            // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 82 and ends as
            // 20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // Splits the remaining 20 bits into two halves. U+1F600 leaves F600, whose upper ten
            // bits 3D give D83D and lower ten bits 200 give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Counterpart of U16. A surrogate without its partner is not replaced but encoded as a three-byte
// value, so D83D becomes ED A0 BD, which U16 reads back to the same unit.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // Joins the pair: D83D and DE00 give 10000 + F400 + 200 = 1F600. The extra increment
            // skips the low half just consumed.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

#ifndef _WIN32  // the test directories follow gtest's running test

// The first call in a test empties and creates its directory; later calls in the same process
// return it with its files intact. Code running outside a test shares one fixed directory.
std::string TempDir() {
    namespace fs = std::filesystem;
    static std::mutex mutex;
    static std::set<std::string> prepared;
    std::string key = "outside_tests";
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        key = std::string(info->test_suite_name()) + "." + info->name();
    }
    // Parameterised names carry '/'; keep one flat directory per test.
    for (char& c : key) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!safe) c = '_';
    }
    const fs::path dir = fs::path(VANDRY_TEST_TMP) / key;
    // Held until the directory exists, so a second thread of the same test cannot get the path
    // while it is still being emptied.
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports true only the first time a key is seen, which is what limits the clearing to
    // once per test.
    if (prepared.insert(key).second) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "host_abi: cannot create %s: %s\n", dir.c_str(),
                         ec.message().c_str());
            std::abort();
        }
    }
    return dir.string();
}

// Returns a path at which no file from earlier is left; the file itself is not created. The name
// may contain subdirectories, which are made as needed.
std::string TempPath(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path path = fs::path(TempDir()) / name;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::remove(path, ec);
    return path.string();
}

#endif

}  // namespace vtest
