// The host's side of the plug-in boundary, written from the binary layouts alone: the tests load
// qv_Vandry.so the way a host does and build every record byte by byte, so nothing here may
// include the plug-in's own headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

// First character in the lowest byte: Fourcc("AMOV") == 0x564F4D41.
constexpr uint32_t Fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// "AMOV" from 0x564F4D41; bytes outside printable ASCII come out as \xNN.
std::string FourccName(uint32_t fourcc);

extern "C" {
// Exports.
typedef const void* (*GetTableFn)();

// Single-stream callbacks (rows of GetFileFormats).
typedef void* (*CreateMediaFileFn)(const char16_t* path, const void* mediaInfo,
                                   int64_t createParam);
typedef int32_t (*WriteAudioSampleFn)(void* file, void* sample, int32_t* frameSizes,
                                      int32_t streamIndex);
typedef int32_t (*WriteVideoSampleFn)(void* file, void* sample, int32_t streamIndex);
typedef void (*CloseMediaFileFn)(void* file, void* reserved1, void* reserved2);
typedef void (*SetAudioExtraDataFn)(void* file, const uint8_t* data, int32_t count,
                                    int32_t streamIndex);
typedef void (*SetVideoExtraDataFn)(void* file, const uint8_t* first, int32_t firstCount,
                                    const uint8_t* second, int32_t secondCount);

// Multi-stream callbacks (rows of GetFileMultiStreamFormats).
typedef void* (*CreateMediaFileMultiStreamFn)();
typedef int32_t (*AddStreamInfoMultiStreamFn)(void* handle, int32_t streamType, int32_t programId,
                                              int32_t inStreamIndex, int32_t outStreamIndex,
                                              const void* mediaInfo);
typedef int32_t (*InitMediaFileMultiStreamFn)(void* handle, uint32_t fileFourcc,
                                              const char16_t* path, int64_t createParam);
typedef int32_t (*WriteSampleMultiStreamFn)(void* handle, int32_t outStreamIndex, void* sample,
                                            int32_t* frameSizes);
typedef void (*CloseMediaFileMultiStreamFn)(void* handle);
typedef void (*WriteExtraDataMultiStreamFn)(void* handle, int32_t outStreamIndex,
                                            const uint8_t* blob, int32_t size);
}

// Stream type codes of AddStreamInfoMultiStream.
enum StreamType : int32_t {
    kStreamVideo = 2,
    kStreamAudio = 3,
    kStreamSubpic = 4,
    kStreamSubpicInternal = 5,
    kStreamSubpicExternal = 6,
};

// Reads the 8-byte codec slots of a row's list up to (not including) the all-zero slot; gives up
// after maxSlots so a missing terminator cannot run away.
std::vector<uint64_t> ReadCodecSlots(const void* list, size_t maxSlots = 64);

// Zero-terminated UTF-16 text from a fixed array of `units` 16-bit units.
std::u16string ReadFixedU16(const void* at, size_t units);

// One row of the single-stream table, read field by field from its 480 bytes.
struct SingleStreamRow {
    static constexpr size_t kSize = 480;
    static constexpr size_t kFourcc = 0, kExtension = 4, kShortName = 24, kDescription = 152,
                            kAudioCodecs = 408, kVideoCodecs = 416, kCreate = 424,
                            kWriteAudio = 432, kWriteVideo = 440, kClose = 448,
                            kSetAudioExtraData = 456, kSetVideoExtraData = 464, kRowFlag = 472,
                            kPadding = 476;
    static constexpr size_t kExtensionUnits = 10, kShortNameUnits = 64, kDescriptionUnits = 128;

    const void* row = nullptr;
    uint32_t fourcc = 0;
    std::u16string extension, shortName, description;
    const void* audioCodecsPtr = nullptr;
    const void* videoCodecsPtr = nullptr;
    std::vector<uint32_t> audioCodecs, videoCodecs;  // low halves of the slots, terminator excluded
    CreateMediaFileFn create = nullptr;
    WriteAudioSampleFn writeAudio = nullptr;
    WriteVideoSampleFn writeVideo = nullptr;
    CloseMediaFileFn close = nullptr;
    SetAudioExtraDataFn setAudioExtraData = nullptr;
    SetVideoExtraDataFn setVideoExtraData = nullptr;
    int32_t rowFlag = 0;
    uint32_t padding = 0;

    static SingleStreamRow Read(const void* row);
};

// One row of the multi-stream table, read field by field from its 488 bytes.
struct MultiStreamRow {
    static constexpr size_t kSize = 488;
    static constexpr size_t kFourcc = 0, kExtension = 4, kShortName = 24, kDescription = 152,
                            kAudioCodecs = 408, kVideoCodecs = 416, kExtraCodecs = 424,
                            kCreate = 432, kAddStreamInfo = 440, kInit = 448, kWrite = 456,
                            kClose = 464, kWriteExtraData = 472, kRowFlag = 480, kPadding = 484;

    const void* row = nullptr;
    uint32_t fourcc = 0;
    std::u16string extension, shortName, description;
    const void* audioCodecsPtr = nullptr;
    const void* videoCodecsPtr = nullptr;
    const void* extraCodecsPtr = nullptr;
    std::vector<uint32_t> audioCodecs, videoCodecs;
    CreateMediaFileMultiStreamFn create = nullptr;
    AddStreamInfoMultiStreamFn addStreamInfo = nullptr;
    InitMediaFileMultiStreamFn init = nullptr;
    WriteSampleMultiStreamFn write = nullptr;
    CloseMediaFileMultiStreamFn close = nullptr;
    WriteExtraDataMultiStreamFn writeExtraData = nullptr;
    int32_t rowFlag = 0;
    uint32_t padding = 0;

    static MultiStreamRow Read(const void* row);
};

// The built plug-in, opened with dlopen(RTLD_NOW | RTLD_LOCAL) as the host opens it. Closing
// (destruction) unloads it once no other PluginLibrary holds it, so the next load starts with
// fresh static state.
class PluginLibrary {
  public:
    explicit PluginLibrary(const std::string& path = VANDRY_PLUGIN_PATH);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // True when the library loaded and all three exports resolved; otherwise error() says why.
    bool ok() const { return handle_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    void* handle() const { return handle_; }

    GetTableFn getFileFormats() const { return getFileFormats_; }
    GetTableFn getFileMultiStreamFormats() const { return getFileMultiStreamFormats_; }
    GetTableFn getEncoders() const { return getEncoders_; }

    // Each of these calls its export once (so each logs one line) and returns the raw pointer.
    const uint8_t* FileFormats() const;
    const uint8_t* MultiStreamFormats() const;
    const uint8_t* Encoders() const;

    // Rows before the zero-fourcc row, one export call each; maxRows bounds a missing terminator.
    std::vector<const uint8_t*> SingleStreamRows(size_t maxRows = 64) const;
    std::vector<const uint8_t*> MultiStreamRows(size_t maxRows = 64) const;

    // The first row with that container fourcc, or null. One export call each.
    const uint8_t* FindSingleStreamRow(uint32_t containerFourcc) const;
    const uint8_t* FindMultiStreamRow(uint32_t containerFourcc) const;

    // Row readers over the above; the result's `row` is null when the fourcc has no row.
    SingleStreamRow SingleStream(uint32_t containerFourcc) const;
    MultiStreamRow MultiStream(uint32_t containerFourcc) const;

    // dlsym on the open library, for checks that a name is not exported.
    void* Symbol(const char* name) const;

  private:
    std::string path_;
    std::string error_;
    void* handle_ = nullptr;
    GetTableFn getFileFormats_ = nullptr;
    GetTableFn getFileMultiStreamFormats_ = nullptr;
    GetTableFn getEncoders_ = nullptr;
};

// A 16-byte host ByteBuffer record: data pointer @0, int32 length @8, 4 bytes padding. Used for
// the retainedBuffer and aigcLabel pointers of the media description. The Owning* forms keep the
// bytes alive inside the record object (movable, not copyable, so the pointer stays valid).
class ByteBufferRecord {
  public:
    static constexpr size_t kSize = 16;
    ByteBufferRecord() = default;
    ByteBufferRecord(const void* data, int32_t length) { Set(data, length); }
    static ByteBufferRecord Owning(std::vector<uint8_t> bytes);
    // Zero-terminated text; length counts the text bytes without the terminator.
    static ByteBufferRecord OwningText(const std::string& text);

    ByteBufferRecord(const ByteBufferRecord&) = delete;
    ByteBufferRecord& operator=(const ByteBufferRecord&) = delete;
    ByteBufferRecord(ByteBufferRecord&&) = default;
    ByteBufferRecord& operator=(ByteBufferRecord&&) = default;

    void Set(const void* data, int32_t length);
    void SetLength(int32_t length);
    const void* payload() const;
    int32_t length() const;

    // The record itself, to store into a media description.
    const void* data() const { return bytes_; }
    void* data() { return bytes_; }

  private:
    alignas(8) uint8_t bytes_[kSize] = {};
    std::vector<uint8_t> owned_;
};

// A media description record (71064 bytes, 8-byte aligned) holding the host's defaults, with
// typed access at the documented offsets. Out-of-range access aborts.
class MediaInfoBytes {
  public:
    static constexpr size_t kSize = 71064;

    // Blocks.
    static constexpr size_t kVideo = 0, kAudio = 12408, kSubpic = 24816, kExtras = 39280;
    static constexpr size_t kCodecSettingsSize = 12352, kCodecBufferInSettings = 12336;
    // Video.
    static constexpr size_t kVideoFourcc = 0, kVideoWidth = 4, kVideoHeight = 8,
                            kVideoFramerate = 16, kVideoReservedA = 24, kVideoBitrate = 28,
                            kVideoReservedB = 32, kVideoReservedC = 36, kVideoReservedD = 40,
                            kVideoRotation = 44, kVideoCodec = 48, kVideoReservedE = 12400;
    static constexpr size_t kProresAlpha = 48 + 20, kProresPrimaries = 48 + 32,
                            kProresTransfer = 48 + 36, kProresMatrix = 48 + 40;
    static constexpr size_t kDnxProfile = 48 + 16, kDnxPrimaries = 48 + 28, kDnxTransfer = 48 + 32,
                            kDnxMatrix = 48 + 36;
    static constexpr size_t kVideoCodecData = 48 + 12336, kVideoCodecLength = 48 + 12344;
    // Audio.
    static constexpr size_t kAudioFourcc = kAudio + 0, kAudioSamplerate = kAudio + 4,
                            kAudioChannels = kAudio + 8, kAudioBitrate = kAudio + 12,
                            kAudioReservedA = kAudio + 16, kAudioReservedB = kAudio + 20,
                            kAudioBitsPerSample = kAudio + 24, kAudioLanguage = kAudio + 28,
                            kAudioCodec = kAudio + 48, kAudioReservedC = kAudio + 12400;
    static constexpr size_t kAudioCodecData = kAudio + 48 + 12336,
                            kAudioCodecLength = kAudio + 48 + 12344;
    // Subpicture.
    static constexpr size_t kSubpicFourcc = kSubpic + 0, kSubpicLanguage = kSubpic + 16,
                            kSubpicReservedArea = kSubpic + 36, kSubpicCodec = kSubpic + 2088,
                            kSubpicReservedD = kSubpic + 14440;
    static constexpr size_t kSubpicCodecData = kSubpic + 2088 + 12336,
                            kSubpicCodecLength = kSubpic + 2088 + 12344;
    static constexpr size_t kLanguageUnits = 10;
    // Flags and the file level.
    static constexpr size_t kNoVideo = 39264, kNoAudio = 39268, kNoSubpic = 39272,
                            kFileFourcc = 39276;
    static constexpr size_t kExtrasSize = 31776;
    static constexpr size_t kRetainedBuffer = 69384, kAigcLabel = 70976, kXmp = 70984;
    static constexpr size_t kXmpSize = 56, kXmpFlags = kXmp + 0, kXmpTimeValue = kXmp + 8,
                            kXmpTimeBaseNum = kXmp + 16, kXmpTimeBaseDen = kXmp + 20,
                            kXmpAlphaCode = kXmp + 24;
    static constexpr size_t kErrorHandle = 71056;

    MediaInfoBytes();  // host defaults
    // Every byte zero, for tests that want to see what the plug-in does without the defaults.
    static MediaInfoBytes Zeroed();

    const void* data() const { return words_.data(); }
    void* data() { return words_.data(); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }

    // Generic access.
    void Set8(size_t offset, uint8_t v);
    void Set16(size_t offset, uint16_t v);
    void Set32(size_t offset, int32_t v);
    void SetU32(size_t offset, uint32_t v);
    void Set64(size_t offset, int64_t v);
    void SetDouble(size_t offset, double v);
    void SetPtr(size_t offset, const void* v);
    void SetBytes(size_t offset, const void* src, size_t n);
    void Fill(size_t offset, size_t n, uint8_t v);
    // Zero-terminated; text plus terminator must fit in `units`.
    void SetU16Text(size_t offset, size_t units, const std::u16string& text);
    uint8_t Get8(size_t offset) const;
    uint16_t Get16(size_t offset) const;
    int32_t Get32(size_t offset) const;
    uint32_t GetU32(size_t offset) const;
    int64_t Get64(size_t offset) const;
    double GetDouble(size_t offset) const;
    void* GetPtr(size_t offset) const;
    std::vector<uint8_t> GetBytes(size_t offset, size_t n) const;
    std::u16string GetU16Text(size_t offset, size_t units) const;

    // Video.
    void SetVideoFourcc(uint32_t v) { SetU32(kVideoFourcc, v); }
    void SetVideoWidth(int32_t v) { Set32(kVideoWidth, v); }
    void SetVideoHeight(int32_t v) { Set32(kVideoHeight, v); }
    void SetVideoFramerate(double v) { SetDouble(kVideoFramerate, v); }
    void SetVideoBitrate(int32_t v) { Set32(kVideoBitrate, v); }
    void SetVideoRotation(int32_t v) { Set32(kVideoRotation, v); }
    void SetProresAlpha(int32_t v) { Set32(kProresAlpha, v); }
    void SetProresPrimaries(int32_t v) { Set32(kProresPrimaries, v); }
    void SetProresTransfer(int32_t v) { Set32(kProresTransfer, v); }
    void SetProresMatrix(int32_t v) { Set32(kProresMatrix, v); }
    void SetDnxProfile(int32_t v) { Set32(kDnxProfile, v); }
    void SetDnxPrimaries(int32_t v) { Set32(kDnxPrimaries, v); }
    void SetDnxTransfer(int32_t v) { Set32(kDnxTransfer, v); }
    void SetDnxMatrix(int32_t v) { Set32(kDnxMatrix, v); }
    // The pointer is stored as given; the bytes stay the caller's.
    void SetVideoCodecBuffer(const uint8_t* data, int32_t length);
    uint32_t VideoFourcc() const { return GetU32(kVideoFourcc); }
    int32_t VideoWidth() const { return Get32(kVideoWidth); }
    int32_t VideoHeight() const { return Get32(kVideoHeight); }
    double VideoFramerate() const { return GetDouble(kVideoFramerate); }
    int32_t VideoBitrate() const { return Get32(kVideoBitrate); }
    int32_t VideoRotation() const { return Get32(kVideoRotation); }
    int32_t ProresAlpha() const { return Get32(kProresAlpha); }
    int32_t ProresPrimaries() const { return Get32(kProresPrimaries); }
    int32_t ProresTransfer() const { return Get32(kProresTransfer); }
    int32_t ProresMatrix() const { return Get32(kProresMatrix); }
    int32_t DnxProfile() const { return Get32(kDnxProfile); }
    int32_t DnxPrimaries() const { return Get32(kDnxPrimaries); }
    int32_t DnxTransfer() const { return Get32(kDnxTransfer); }
    int32_t DnxMatrix() const { return Get32(kDnxMatrix); }
    const uint8_t* VideoCodecData() const;
    int32_t VideoCodecLength() const { return Get32(kVideoCodecLength); }

    // Audio.
    void SetAudioFourcc(uint32_t v) { SetU32(kAudioFourcc, v); }
    void SetAudioSamplerate(int32_t v) { Set32(kAudioSamplerate, v); }
    void SetAudioChannels(int32_t v) { Set32(kAudioChannels, v); }
    void SetAudioBitrate(int32_t v) { Set32(kAudioBitrate, v); }
    void SetAudioBitsPerSample(int32_t v) { Set32(kAudioBitsPerSample, v); }
    void SetAudioLanguage(const std::u16string& v) {
        SetU16Text(kAudioLanguage, kLanguageUnits, v);
    }
    void SetAudioCodecBuffer(const uint8_t* data, int32_t length);
    uint32_t AudioFourcc() const { return GetU32(kAudioFourcc); }
    int32_t AudioSamplerate() const { return Get32(kAudioSamplerate); }
    int32_t AudioChannels() const { return Get32(kAudioChannels); }
    int32_t AudioBitrate() const { return Get32(kAudioBitrate); }
    int32_t AudioBitsPerSample() const { return Get32(kAudioBitsPerSample); }
    std::u16string AudioLanguage() const { return GetU16Text(kAudioLanguage, kLanguageUnits); }
    const uint8_t* AudioCodecData() const;
    int32_t AudioCodecLength() const { return Get32(kAudioCodecLength); }

    // Subpicture.
    void SetSubpicFourcc(uint32_t v) { SetU32(kSubpicFourcc, v); }
    void SetSubpicLanguage(const std::u16string& v) {
        SetU16Text(kSubpicLanguage, kLanguageUnits, v);
    }
    void SetSubpicCodecBuffer(const uint8_t* data, int32_t length);
    uint32_t SubpicFourcc() const { return GetU32(kSubpicFourcc); }
    std::u16string SubpicLanguage() const { return GetU16Text(kSubpicLanguage, kLanguageUnits); }

    // Presence flags (0 = present) and the container.
    void SetNoVideo(int32_t v) { Set32(kNoVideo, v); }
    void SetNoAudio(int32_t v) { Set32(kNoAudio, v); }
    void SetNoSubpic(int32_t v) { Set32(kNoSubpic, v); }
    void SetFileFourcc(uint32_t v) { SetU32(kFileFourcc, v); }
    int32_t NoVideo() const { return Get32(kNoVideo); }
    int32_t NoAudio() const { return Get32(kNoAudio); }
    int32_t NoSubpic() const { return Get32(kNoSubpic); }
    uint32_t FileFourcc() const { return GetU32(kFileFourcc); }

    // File level.
    void SetRetainedBuffer(const void* record) { SetPtr(kRetainedBuffer, record); }
    void SetAigcLabel(const void* record) { SetPtr(kAigcLabel, record); }
    void SetXmpFlags(int32_t v) { Set32(kXmpFlags, v); }
    void SetXmpTimeValue(int64_t v) { Set64(kXmpTimeValue, v); }
    void SetXmpTimeBase(int32_t num, int32_t den) {
        Set32(kXmpTimeBaseNum, num);
        Set32(kXmpTimeBaseDen, den);
    }
    void SetXmpAlphaCode(int32_t v) { Set32(kXmpAlphaCode, v); }
    void SetErrorHandle(void* v) { SetPtr(kErrorHandle, v); }
    const void* RetainedBuffer() const { return GetPtr(kRetainedBuffer); }
    const void* AigcLabel() const { return GetPtr(kAigcLabel); }
    int32_t XmpFlags() const { return Get32(kXmpFlags); }
    int64_t XmpTimeValue() const { return Get64(kXmpTimeValue); }
    int32_t XmpTimeBaseNum() const { return Get32(kXmpTimeBaseNum); }
    int32_t XmpTimeBaseDen() const { return Get32(kXmpTimeBaseDen); }
    int32_t XmpAlphaCode() const { return Get32(kXmpAlphaCode); }
    void* ErrorHandle() const { return GetPtr(kErrorHandle); }

  private:
    struct ZeroTag {};
    explicit MediaInfoBytes(ZeroTag);
    void Check(size_t offset, size_t width) const;
    std::vector<uint64_t> words_;  // uint64_t storage keeps the record 8-byte aligned
};

// A 136-byte sample record, zeroed. Which head layout applies depends on the callback it goes
// to: video @16/@24, audio @4 (kind) and @24..@36.
class SampleBytes {
  public:
    static constexpr size_t kSize = 136;
    static constexpr size_t kVideoData = 16, kVideoLength = 24;
    static constexpr size_t kKind = 4, kReservedA = 8, kReservedB = 12, kReservedC = 16,
                            kAudioData = 24, kAudioLength = 32, kAudioCapacity = 36;
    static constexpr size_t kKeyFrame = 80, kPts = 104, kDts = 112, kDuration = 120;

    SampleBytes();

    void* data() { return words_; }
    const void* data() const { return words_; }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words_); }

    void SetVideoPayload(uint8_t* payload, int32_t length);
    // Also sets kind to 1, as the host does for audio.
    void SetAudioPayload(uint8_t* payload, int32_t length);
    void SetKind(int32_t v) { Set32(kKind, v); }
    void SetReserved(int32_t a, int32_t b, int32_t c);
    void SetAudioCapacity(int32_t v) { Set32(kAudioCapacity, v); }
    void SetKeyFrame(int32_t v) { Set32(kKeyFrame, v); }
    void SetTimes(int64_t pts, int64_t dts, int64_t duration);

    uint8_t* VideoData() const { return static_cast<uint8_t*>(GetPtr(kVideoData)); }
    int32_t VideoLength() const { return Get32(kVideoLength); }
    uint8_t* AudioData() const { return static_cast<uint8_t*>(GetPtr(kAudioData)); }
    int32_t AudioLength() const { return Get32(kAudioLength); }
    int32_t AudioCapacity() const { return Get32(kAudioCapacity); }
    int32_t Kind() const { return Get32(kKind); }
    int32_t ReservedA() const { return Get32(kReservedA); }
    int32_t ReservedB() const { return Get32(kReservedB); }
    int32_t ReservedC() const { return Get32(kReservedC); }
    int32_t KeyFrame() const { return Get32(kKeyFrame); }
    int64_t Pts() const { return Get64(kPts); }
    int64_t Dts() const { return Get64(kDts); }
    int64_t Duration() const { return Get64(kDuration); }

    void Set32(size_t offset, int32_t v);
    void Set64(size_t offset, int64_t v);
    void SetPtr(size_t offset, const void* v);
    int32_t Get32(size_t offset) const;
    int64_t Get64(size_t offset) const;
    void* GetPtr(size_t offset) const;

  private:
    void Check(size_t offset, size_t width) const;
    uint64_t words_[kSize / 8] = {};
};

// The smallest description a file opens with: one 48 kHz stereo 16-bit PCM stream ('PCMB').
MediaInfoBytes PcmDescription(uint32_t container);

// Blobs for WriteExtraDataMultiStream: little-endian int32 lengths before each part.
std::vector<uint8_t> AudioBlob(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> VideoBlob(const std::vector<uint8_t>& partA,
                               const std::vector<uint8_t>& partB);

// UTF-8 (ASCII included) to UTF-16 and back; invalid input aborts.
std::u16string U16(const std::string& utf8);
std::string Utf8(const std::u16string& text);

// A path for `name` in a directory of the running test's own under VANDRY_TEST_TMP. The directory
// is emptied the first time a test asks, and any file already at the path is removed.
std::string TempPath(const std::string& name);
// The running test's directory (created, emptied once per test).
std::string TempDir();

}  // namespace vtest
