// The subcommands and what they share: where the plug-in is, where its log goes.
#pragma once

#include <memory>
#include <string>

#include "host/plugin_library.h"
#include "host/plugin_log.h"
#include "host/plugin_writer.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace host {

struct CommonOptions {
    std::string pluginPath;  // empty: beside the executable
    std::string logPath;     // empty: the command's default; "-": the terminal
};

// Sets the log up (before loading, since KT_Log reads KT_LOG_FILE on every line) and loads the
// plug-in. `defaultLog` empty: a scratch log. `title` names the run in the log. Null with a
// message printed when the plug-in cannot be used.
std::unique_ptr<PluginLibrary> LoadPlugin(const CommonOptions& common,
                                          const std::string& defaultLog, const std::string& title,
                                          PluginLog* log);

// Prints "vandry-host: error: <message>" on standard error.
void PrintError(const std::string& message);

int RunFormats(const CommonOptions& common);

struct DemoOptions {
    std::string outDir = "demo-out";
    double seconds = 3.0;
    int width = 640, height = 360;
};
int RunDemo(const CommonOptions& common, const DemoOptions& options);

struct RemuxOptions {
    std::string input, output;
    WriteMode mode = WriteMode::kSingle;
    int audioFramesPerSample = 1;
    // The H.264 fourcc; 0 lets the host choose: 'VT64' (a time base of 1/fps) when every
    // picture lasts one frame at the stream's rate, else host-clock 'C264' (the 100-ns times
    // straight into a 1/10000000 time base), which keeps any time.
    uint32_t h264Fourcc = 0;
    // Frame rate for video without time stamps (a raw .h264 stream); 0/1: the stream's own.
    AVRational rate{0, 1};
    bool progress = true;
};
int RunRemux(const CommonOptions& common, const RemuxOptions& options);

// File-system helpers shared by the commands.
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
std::string DirectoryOf(const std::string& path);  // "." for a bare name
std::string Extension(const std::string& path);    // ".mov", lower case; empty when none

}  // namespace host
