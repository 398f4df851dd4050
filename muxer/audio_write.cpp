// placeholder until the audio write lands
#include "muxer/ffmpeg_muxer.h"
int32_t CFFMpegMuxer::WriteAudio(MediaSample*, int32_t*) { return 0; }
int32_t CFFMpegMuxer::WriteAudioFrames(MediaSample*, int32_t*) { return 0; }
int32_t CFFMpegMuxer::QueueAudio(MediaSample*, int32_t*) { return 0; }
int32_t CFFMpegMuxer::FlushAudioQueue() { return 0; }
