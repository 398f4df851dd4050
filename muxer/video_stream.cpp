// placeholder until the video set-up lands
#include "muxer/ffmpeg_muxer.h"
bool CFFMpegMuxer::SetupVideoStream(const MediaInfo&, OpenState&) { return false; }
