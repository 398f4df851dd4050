/*
 * Hands the host constant tables describing the MOV and MP4 containers, the codecs each accepts
 * and the callbacks that write them, and answers internal lookups by fourcc. The exported getters
 * log a line and return a pointer to static data, so the caller has nothing to free. Most tables
 * end at a row with fourcc 0, while the container table is walked by its fixed size. The mapping
 * from codec fourcc to FFmpeg codec id stays internal; the host gets an empty encoder block
 * instead.
 */
#include "interface/catalogues.h"

#include <cstdio>

#include "KT_Log.h"
#include "interface/host_services.h"
#include "interface/single_stream.h"
#include "multistream/multi_stream_callbacks.h"

namespace {

// Every row points at lists of its own, so a host that patches one row's list cannot touch
// another's.
constexpr CodecListSlot kMovAudio[] = {
    {MakeFourcc("PCMB"), 0}, {MakeFourcc("AAC "), 0}, {MakeFourcc("WAAC"), 0}, {0, 0}};
// The ProRes fourccs. Each has a row in kEncoders too; a fourcc added only here would make
// FindEncoderCodecId return 0.
constexpr CodecListSlot kMovVideo[] = {{MakeFourcc("apco"), 0},
                                       {MakeFourcc("apcs"), 0},
                                       {MakeFourcc("apcn"), 0},
                                       {MakeFourcc("apch"), 0},
                                       {MakeFourcc("ap4h"), 0},
                                       {MakeFourcc("ap4x"), 0},
                                       {0, 0}};
constexpr CodecListSlot kMp4Audio[] = {{MakeFourcc("AAC "), 0}, {MakeFourcc("WAAC"), 0}, {0, 0}};
constexpr CodecListSlot kMp4Video[] = {{MakeFourcc("C264"), 0}, {MakeFourcc("VT64"), 0},
                                       {MakeFourcc("VS64"), 0}, {MakeFourcc("VTHW"), 0},
                                       {MakeFourcc("VTYV"), 0}, {0, 0}};

constexpr CodecListSlot kMultiMovAudio[] = {
    {MakeFourcc("PCMB"), 0}, {MakeFourcc("AAC "), 0}, {MakeFourcc("WAAC"), 0}, {0, 0}};
constexpr CodecListSlot kMultiMovVideo[] = {{MakeFourcc("apco"), 0},
                                            {MakeFourcc("apcs"), 0},
                                            {MakeFourcc("apcn"), 0},
                                            {MakeFourcc("apch"), 0},
                                            {MakeFourcc("ap4h"), 0},
                                            {MakeFourcc("ap4x"), 0},
                                            {0, 0}};
// Unlike kMp4Audio, this list also offers PCMB, so the two MP4 audio lists are not
// interchangeable.
constexpr CodecListSlot kMultiMp4Audio[] = {
    {MakeFourcc("AAC "), 0}, {MakeFourcc("WAAC"), 0}, {MakeFourcc("PCMB"), 0}, {0, 0}};
constexpr CodecListSlot kMultiMp4Video[] = {{MakeFourcc("C264"), 0}, {MakeFourcc("VT64"), 0},
                                            {MakeFourcc("VS64"), 0}, {MakeFourcc("VTHW"), 0},
                                            {MakeFourcc("VTYV"), 0}, {0, 0}};

// Filled by position, so the values must follow the member order of FileFormatDesc. Both rows
// carry the same callbacks, so the function called does not by itself tell which container was
// chosen. A new format goes before the empty row, whose fourcc of 0 ends the table.
constexpr FileFormatDesc kFileFormats[] = {
    {MakeFourcc("AMOV"),
     u".mov",
     u"MOV",
     u"Apple Movie",
     kMovAudio,
     kMovVideo,
     CreateMediaFile,
     WriteAudioSample,
     WriteVideoSample,
     CloseMediaFile,
     SetAudioExtraData,
     SetVideoExtraData,
     1,
     {}},
    {MakeFourcc("CMP4"),
     u".mp4",
     u"MP4",
     u"MPEG-4 Movie",
     kMp4Audio,
     kMp4Video,
     CreateMediaFile,
     WriteAudioSample,
     WriteVideoSample,
     CloseMediaFile,
     SetAudioExtraData,
     SetVideoExtraData,
     1,
     {}},
    {},
};

// The nullptr is extraCodecs, a member FileFormatDesc does not have, which moves every callback 8
// bytes further on. The create callback takes no arguments; the container fourcc and the path
// arrive with init.
constexpr MultiStreamFormatDesc kMultiStreamFormats[] = {
    {MakeFourcc("AMOV"),
     u".mov",
     u"MOV",
     u"Apple Movie",
     kMultiMovAudio,
     kMultiMovVideo,
     nullptr,
     CreateMediaFileMultiStream,
     AddStreamInfoMultiStream,
     InitMediaFileMultiStream,
     WriteSampleMultiStream,
     CloseMediaFileMultiStream,
     WriteExtraDataMultiStream,
     1,
     {}},
    {MakeFourcc("CMP4"),
     u".mp4",
     u"MP4",
     u"MPEG-4 Movie",
     kMultiMp4Audio,
     kMultiMp4Video,
     nullptr,
     CreateMediaFileMultiStream,
     AddStreamInfoMultiStream,
     InitMediaFileMultiStream,
     WriteSampleMultiStream,
     CloseMediaFileMultiStream,
     WriteExtraDataMultiStream,
     1,
     {}},
    {},
};

// No encoders: a zero block ends the list at its first row, whatever row layout the host reads.
constexpr uint8_t kEncoderList[kEncoderListBytes] = {};

// These must equal the AVCodecID values of the FFmpeg build in use. The audio ids are large
// because FFmpeg numbers them in blocks: 65537 is 0x10001 and 86018 is 0x15002.
constexpr int32_t kCodecH264 = 27;         // AV_CODEC_ID_H264
constexpr int32_t kCodecPcmS16be = 65537;  // AV_CODEC_ID_PCM_S16BE
constexpr int32_t kCodecAac = 86018;       // AV_CODEC_ID_AAC
constexpr int32_t kCodecProres = 147;      // AV_CODEC_ID_PRORES
constexpr int32_t kCodecDnxhd = 99;        // AV_CODEC_ID_DNXHD

// Many fourccs share one codec id, so the mapping cannot be reversed. The last row stops the
// search in FindEncoderCodecId, which has no other bound.
constexpr EncoderEntry kEncoders[] = {
    {MakeFourcc("H264"), 1, kCodecH264},     {MakeFourcc("N264"), 1, kCodecH264},
    {MakeFourcc("W264"), 1, kCodecH264},     {MakeFourcc("E264"), 1, kCodecH264},
    {MakeFourcc("A264"), 1, kCodecH264},     {MakeFourcc("AAVC"), 1, kCodecH264},
    {MakeFourcc("I264"), 1, kCodecH264},     {MakeFourcc("C264"), 1, kCodecH264},
    {MakeFourcc("VT64"), 1, kCodecH264},     {MakeFourcc("VS64"), 1, kCodecH264},
    {MakeFourcc("VTHW"), 1, kCodecH264},     {MakeFourcc("VTYV"), 1, kCodecH264},
    {MakeFourcc("PCMB"), 0, kCodecPcmS16be}, {MakeFourcc("AAC "), 0, kCodecAac},
    {MakeFourcc("WAAC"), 0, kCodecAac},      {MakeFourcc("MACX"), 0, kCodecAac},
    {MakeFourcc("apco"), 1, kCodecProres},   {MakeFourcc("apcs"), 1, kCodecProres},
    {MakeFourcc("apcn"), 1, kCodecProres},   {MakeFourcc("apch"), 1, kCodecProres},
    {MakeFourcc("ap4h"), 1, kCodecProres},   {MakeFourcc("ap4x"), 1, kCodecProres},
    {MakeFourcc("AVHD"), 1, kCodecDnxhd},    {0, 0, 0},
};

// No zero row here: FindContainer loops over the array itself, so the size must grow with each
// added row.
constexpr ContainerEntry kContainers[2] = {
    {MakeFourcc("AMOV"), "mov", "mov format", "QuickTime / MOV", "mov", 1},
    {MakeFourcc("CMP4"), "mp4", "mp4 format", "application/mp4", "mp4", 1},
};

}  // namespace

extern "C" {

VANDRY_EXPORT const FileFormatDesc* GetFileFormats() {
    LogFormat(u"qv_Vandry.dll: Return file formats...");
    return kFileFormats;
}

VANDRY_EXPORT const MultiStreamFormatDesc* GetFileMultiStreamFormats() {
    LogFormat(u"qv_%ls: GetFileMultiStreamFormats... \n", kModuleTag);
    return kMultiStreamFormats;
}

// Returns the zero block, not kEncoders, whose 12-byte rows are meant for FindEncoderCodecId
// alone.
VANDRY_EXPORT const void* GetEncoders() {
    LogMessage(u"qv_codecs.dll: return Encoders...");
    return kEncoderList;
}

}  // extern "C"

// On a miss isVideoOut is left untouched, so the caller should set it beforehand or test the
// result first. For "AAC " the result is 86018 with 0 stored as isVideo.
int32_t FindEncoderCodecId(Fourcc fourcc, int32_t* isVideoOut) {
    for (const EncoderEntry* row = kEncoders; row->fourcc != 0; ++row) {
        if (row->fourcc == fourcc) {
            if (isVideoOut != nullptr) *isVideoOut = row->isVideo;
            return row->codecId;
        }
    }
    return 0;
}

// A fourcc of 0 gives null, since the loop stops at the end row before comparing it.
const FileFormatDesc* FindFileFormat(Fourcc fourcc) {
    for (const FileFormatDesc* row = GetFileFormats(); row->fourcc != 0; ++row) {
        if (row->fourcc == fourcc) return row;
    }
    return nullptr;
}

const ContainerEntry* FindContainer(Fourcc fourcc) {
    for (const ContainerEntry& row : kContainers) {
        if (row.fourcc == fourcc) return &row;
    }
    return nullptr;
}

// Reads from the lowest byte up, the reverse of MakeFourcc: "AMOV" is 0x564F4D41, so n = 0 gives
// 0x41 'A' and n = 3 gives 0x56 'V'. The space in "AAC " is kept.
char16_t* FourccToText(char16_t* buffer, Fourcc fourcc) {
    // Each byte becomes the character of the same code; a zero byte ends the text.
    int n = 0;
    for (; n < 4; ++n) {
        const char16_t c = static_cast<char16_t>((fourcc >> (8 * n)) & 0xFF);
        if (c == 0) break;
        buffer[n] = c;
    }
    // n is 4 after a full fourcc, which is why the buffer needs a fifth unit; a fourcc of 0 gives
    // an empty string.
    buffer[n] = 0;
    return buffer;
}
