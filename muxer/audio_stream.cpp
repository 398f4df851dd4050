// placeholder until the audio set-up lands
#include "muxer/ffmpeg_muxer.h"
bool CFFMpegMuxer::SetupAudioStream(const MediaInfo&, OpenState&) { return false; }
