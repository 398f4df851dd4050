// placeholder until multi-stream writing lands
#include "multistream/multi_stream_callbacks.h"
extern "C" {
void* CreateMediaFileMultiStream() { return nullptr; }
int32_t AddStreamInfoMultiStream(void*, int32_t, int32_t, int32_t, int32_t, const MediaInfo*) { return 1; }
int32_t InitMediaFileMultiStream(void*, uint32_t, const char16_t*, int64_t) { return 0; }
int32_t WriteSampleMultiStream(void*, int32_t, MediaSample*, int32_t*) { return 0; }
void CloseMediaFileMultiStream(void*) {}
void WriteExtraDataMultiStream(void*, int32_t, const uint8_t*, int32_t) {}
}
