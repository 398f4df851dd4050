/*
 * Gives the host's fixed-layout media records their defaults and copy rules. Copying a MediaInfo
 * copies its video, audio and subpicture parts, and each part's CodecSettings duplicates its
 * ByteBuffer, so those blocks are owned separately. The pointers in the file-level extras and the
 * error handle are copied as plain values and stay shared.
 */
#include "interface/media_info.h"

#include <cstdlib>
#include <cstring>
#include <new>

void ByteBuffer::Release() {
    if (data != nullptr) {
        std::free(data);
        data = nullptr;
    }
    length = 0;
}

// Old contents are dropped, not carried over. Releasing first means that a failed malloc leaves
// data null and length 0 when the exception is thrown.
void ByteBuffer::Resize(int32_t n) {
    Release();
    if (n <= 0) return;  // a negative size would break "data is null exactly when length is 0"
    data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (data == nullptr) throw std::bad_alloc();
    length = n;
}

// The source must not point into this buffer's own block, because Resize frees that before the
// copy. A null source counts as empty.
void ByteBuffer::Assign(int32_t n, const uint8_t* source) {
    if (n > 0 && source == nullptr) n = 0;
    Resize(n);
    if (n > 0) std::memcpy(data, source, static_cast<size_t>(n));
}

CodecSettings::CodecSettings() : reservedA(0), reservedB(0) {
    std::memset(params, 0, sizeof params);
    std::memset(reservedArea1, 0, sizeof reservedArea1);
    std::memset(reservedArea2, 0, sizeof reservedArea2);
}

// The buffer comes last as the one step that can throw; by then the plain fields already hold the
// new values.
CodecSettings& CodecSettings::operator=(const CodecSettings& other) {
    if (this == &other) return *this;
    reservedA = other.reservedA;
    reservedB = other.reservedB;
    std::memcpy(params, other.params, sizeof params);
    std::memcpy(reservedArea1, other.reservedArea1, sizeof reservedArea1);
    std::memcpy(reservedArea2, other.reservedArea2, sizeof reservedArea2);
    buffer = other.buffer;
    return *this;
}

int32_t CodecSettings::ReadParam(size_t offsetInSettings) const {
    int32_t value = 0;
    // Offsets count from the start of CodecSettings, where params begins at 8: kProresAlpha, 20,
    // reads params[12] to params[15]. An offset below 8 wraps around here but fails the first test
    // below. The last offset accepted is 8220, as 8212 + 4 = 8216; anything outside reads as 0.
    const size_t at = offsetInSettings - offsetof(CodecSettings, params);
    if (offsetInSettings >= offsetof(CodecSettings, params) && at + sizeof value <= sizeof params)
        std::memcpy(&value, params + at, sizeof value);
    return value;
}

VideoInfo::VideoInfo()
    : fourcc(0),
      width(0),
      height(0),
      framerate(0.0),
      reservedA(1),
      bitrate(0),
      reservedB(0),
      reservedC(0),
      reservedD(8),
      rotation(0),
      reservedE(0) {}

VideoInfo& VideoInfo::operator=(const VideoInfo& other) {
    if (this == &other) return *this;
    fourcc = other.fourcc;
    width = other.width;
    height = other.height;
    framerate = other.framerate;
    reservedA = other.reservedA;
    bitrate = other.bitrate;
    reservedB = other.reservedB;
    reservedC = other.reservedC;
    reservedD = other.reservedD;
    rotation = other.rotation;
    codec = other.codec;
    reservedE = other.reservedE;
    return *this;
}

AudioInfo::AudioInfo()
    : fourcc(0),
      samplerate(0),
      channels(0),
      bitrate(0),
      reservedA(0),
      reservedB(0),
      bitsPerSample(8),
      language{},
      reservedC(0) {}

AudioInfo& AudioInfo::operator=(const AudioInfo& other) {
    if (this == &other) return *this;
    fourcc = other.fourcc;
    samplerate = other.samplerate;
    channels = other.channels;
    bitrate = other.bitrate;
    reservedA = other.reservedA;
    reservedB = other.reservedB;
    bitsPerSample = other.bitsPerSample;
    // The language is only ever logged from the host's own record; copies carry none.
    std::memset(language, 0, sizeof language);
    codec = other.codec;
    reservedC = other.reservedC;
    return *this;
}

SubpicInfo::SubpicInfo()
    : fourcc(0), reservedA(0), reservedB(0), reservedC(0), language{}, reservedD(0) {}

SubpicInfo& SubpicInfo::operator=(const SubpicInfo& other) {
    if (this == &other) return *this;
    fourcc = other.fourcc;
    reservedA = other.reservedA;
    reservedB = other.reservedB;
    reservedC = other.reservedC;
    std::memset(language, 0, sizeof language);
    // reservedArea stays as it was: nothing reads it from a copy.
    codec = other.codec;
    reservedD = other.reservedD;
    return *this;
}

// A new record says it has no streams, since 1 in these fields means absent. The XMP flags start
// as 1 | 2 = 3.
MediaInfo::MediaInfo() : noVideo(1), noAudio(1), noSubpic(1), fileFourcc(0), errorHandle(nullptr) {
    std::memset(&extras, 0, sizeof extras);
    extras.xmp.flags |= kXmpWrite;
    extras.xmp.flags |= kXmpFillIn;
}

// Delegating first builds every member, so the assignment has valid buffers to release.
MediaInfo::MediaInfo(const MediaInfo& other) : MediaInfo() {
    *this = other;
}

MediaInfo& MediaInfo::operator=(const MediaInfo& other) {
    if (this == &other) return *this;
    video = other.video;
    audio = other.audio;
    subpic = other.subpic;
    noVideo = other.noVideo;
    noAudio = other.noAudio;
    noSubpic = other.noSubpic;
    fileFourcc = other.fileFourcc;
    // Copies retainedBuffer and aigcLabel as pointers, so the copy is usable only while the blocks
    // they point to live. A holder that needs them longer must make its own deep copy.
    std::memcpy(&extras, &other.extras, sizeof extras);
    errorHandle = other.errorHandle;
    return *this;
}

StreamEntry::StreamEntry() : streamType(0), programId(0), inStreamIndex(0), outStreamIndex(0) {}

StreamEntry::StreamEntry(const StreamEntry& other)
    : streamType(other.streamType),
      programId(other.programId),
      inStreamIndex(other.inStreamIndex),
      outStreamIndex(other.outStreamIndex) {
    // Assigned in the body, after info has been default-constructed; this duplicates the codec
    // buffers and can throw std::bad_alloc.
    info = other.info;
}
