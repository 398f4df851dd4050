// placeholder until the video write lands
#include "muxer/ffmpeg_muxer.h"
int32_t CFFMpegMuxer::WriteVideo(MediaSample*) { return 0; }
int32_t CFFMpegMuxer::WriteVideoNalUnits(MediaSample*) { return 0; }
int32_t CFFMpegMuxer::IsNalSplitFourcc() { return 0; }
