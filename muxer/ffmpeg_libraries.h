// Makes sure FFmpeg's libraries are loaded before the first call into them.
#pragma once

// True when FFmpeg can be called. On Windows the plug-in's FFmpeg imports are delay-loaded and
// this loads the DLLs by full path from the plug-in's own folder (a host's plain LoadLibrary does
// not search there), once per process; when one cannot be loaded it returns false, now and on every
// later call, each time logging a line that names the missing DLL. Elsewhere the dynamic linker has
// done it: true.
bool LoadFFmpegLibraries();
