// vandry-host: a command-line host that loads qv_Vandry.so at run time and drives it through
// its exported tables exactly as the closed host does.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/commands.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
}

namespace host {

// Flushes stdout first because it may be buffered: where both streams end up in one terminal or
// file, the error then follows the output that led to it.
void PrintError(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "vandry-host: error: %s\n", message.c_str());
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined gives false, the same answer as one that is missing.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on the text alone and never touches the disk: "a/b.mov" gives "a", "b.mov" gives "." and
// "/b.mov" gives "/", where cutting at the slash would leave an empty string.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns the extension in lower case with its dot, so "/x/Clip.MOV" gives ".mov". A dot before
// the last slash belongs to a folder name: "dir.v1/clip" has no extension and gives an empty
// string.
std::string Extension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    // tolower is undefined for negative values other than EOF, and bytes of a UTF-8 name can be
    // negative as plain char, hence the cast to unsigned char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Sets up the log before the library is loaded, so that it is in place for whatever happens during
// loading. A null result means the error has been printed already; callers only need to return a
// failure code.
std::unique_ptr<PluginLibrary> LoadPlugin(const CommonOptions& common,
                                          const std::string& defaultLog, const std::string& title,
                                          PluginLog* log) {
    log->Configure(common.logPath, defaultLog, title);
    log->CaptureFfmpegMessages();
    const std::string path = common.pluginPath.empty() ? DefaultPluginPath() : common.pluginPath;
    std::string error;
    std::unique_ptr<PluginLibrary> plugin = PluginLibrary::Load(path, &error);
    // Comes before the null check so that it runs for a failed load as well as a good one.
    log->Echo();
    if (!plugin) PrintError(error);
    return plugin;
}

}  // namespace host

namespace {

const char kUsage[] =
    "usage: vandry-host [options] <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  formats                      list the plug-in's file formats and encoders\n"
    "  demo [--out DIR] [--seconds N] [--size WxH]\n"
    "                               write test files through the plug-in (no input needed),\n"
    "                               read them back and save a still of each (default demo-out/,\n"
    "                               3 s, 640x360; sizes even, from 256x120 to 4096x2160)\n"
    "  remux INPUT OUTPUT [--mode single|multi] [--audio-frames N] [--h264-fourcc F]\n"
    "        [--rate R] [--no-progress]\n"
    "                               hand the encoded streams of INPUT to the plug-in and write\n"
    "                               OUTPUT (.mov or .mp4); N audio frames per sample (default\n"
    "                               1); H.264 as fourcc F (default C264, exact times); R frames\n"
    "                               per second for video without time stamps (raw .h264;\n"
    "                               default: the stream's own rate)\n"
    "\n"
    "options:\n"
    "  --plugin PATH                the plug-in to load (default: qv_Vandry.so beside "
    "vandry-host)\n"
    "  --log PATH                   the plug-in's log file, appended to, '-' for the terminal\n"
    "                               (default: $KT_LOG_FILE, else vandry-host.log in the output\n"
    "                               folder)\n"
    "  -h, --help                   this text\n";

// An empty problem means that help was asked for: the text goes to stdout and the exit code is 0.
// Otherwise the problem and the text go to stderr and the code is 2.
int Usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "vandry-host: %s\n\n", problem.c_str());
    std::fputs(kUsage, problem.empty() ? stdout : stderr);
    return problem.empty() ? 0 : 2;
}

// The whole text must be a number: "3" passes, while "3s" and an empty string fail and leave *out
// as it was. strtod also takes "inf" and "nan", so callers must check the range themselves.
bool ParseDouble(const std::string& text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

bool ParseInt(const std::string& text, int* out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The limits lie inside the range of a 32-bit int, so the cast below cannot change the value.
    // They also catch overflow, for which strtol returns the largest or smallest long.
    if (end == text.c_str() || *end != '\0' || v < -1000000000L || v > 1000000000L) return false;
    *out = static_cast<int>(v);
    return true;
}

// The smallest picture every demo encoder opens at: DNxHR refuses anything narrower than 256
// or lower than 120; 4:2:0 H.264 needs even sizes.
constexpr int kMinDemoWidth = 256, kMinDemoHeight = 120;
constexpr int kMaxDemoWidth = 4096, kMaxDemoHeight = 2160;

// A one-line error for a value that is well-formed but cannot be used.
int BadValue(const std::string& message) {
    std::fprintf(stderr, "vandry-host: error: %s\n", message.c_str());
    return 2;
}

// Matches case exactly. The twelve codes are the same as kH264Fourccs in media_records.cpp, which
// IsH264Fourcc searches, so a change to one list needs the same change in the other.
bool IsH264Text(const std::string& text) {
    const char kFourccs[][5] = {"H264", "N264", "W264", "E264", "A264", "AAVC",
                                "I264", "C264", "VT64", "VS64", "VTHW", "VTYV"};
    for (const char* f : kFourccs)
        if (text == f) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    host::CommonOptions common;
    host::DemoOptions demo;
    host::RemuxOptions remux;
    std::string command;
    std::vector<std::string> positional;
    bool sawOut = false, sawSeconds = false, sawSize = false, sawMode = false,
         sawRemuxOption = false;

    // Options may stand before or after the command, as the command may not be known yet when an
    // option is read. The saw flags record what was given, and the checks after the loop reject
    // options that belong to another command.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again. A value may begin with a dash, which is what lets "--log -" work.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") return Usage("");
        if (arg == "--plugin") {
            if (!value(&common.pluginPath)) return Usage("--plugin needs a path");
        } else if (arg == "--log") {
            if (!value(&common.logPath)) return Usage("--log needs a path");
        } else if (arg == "--out") {
            if (!value(&demo.outDir)) return Usage("--out needs a folder");
            sawOut = true;
        } else if (arg == "--seconds") {
            // The test is written as !(x > 0) rather than x <= 0 so that NaN, for which every such
            // comparison is false, is rejected too. Infinity fails the upper limit.
            if (!value(&v) || !ParseDouble(v, &demo.seconds) || !(demo.seconds > 0) ||
                demo.seconds > 600)
                return Usage("--seconds needs a number of seconds between 0 and 600");
            sawSeconds = true;
        } else if (arg == "--size") {
            int w = 0, h = 0;
            char tail = 0;
            // The %c is there to catch trailing text: "640x360" fills two fields and passes,
            // "640x360p" fills three and "640x" only one, and both of those are refused.
            if (!value(&v) || std::sscanf(v.c_str(), "%dx%d%c", &w, &h, &tail) != 2)
                return Usage("--size needs WIDTHxHEIGHT, e.g. 1280x720");
            if (w < kMinDemoWidth || h < kMinDemoHeight || w > kMaxDemoWidth ||
                h > kMaxDemoHeight || w % 2 != 0 || h % 2 != 0)
                return BadValue("--size " + v + " cannot be used: the demo's encoders need even " +
                                "sizes from " + std::to_string(kMinDemoWidth) + "x" +
                                std::to_string(kMinDemoHeight) + " (DNxHR's smallest) to " +
                                std::to_string(kMaxDemoWidth) + "x" +
                                std::to_string(kMaxDemoHeight));
            demo.width = w;
            demo.height = h;
            sawSize = true;
        } else if (arg == "--mode") {
            if (!value(&v)) return Usage("--mode needs single or multi");
            if (v == "single") {
                remux.mode = host::WriteMode::kSingle;
            } else if (v == "multi") {
                remux.mode = host::WriteMode::kMulti;
            } else {
                return Usage("--mode needs single or multi, not '" + v + "'");
            }
            sawMode = true;
        } else if (arg == "--audio-frames") {
            if (!value(&v) || !ParseInt(v, &remux.audioFramesPerSample) ||
                remux.audioFramesPerSample < 1 || remux.audioFramesPerSample > 1000)
                return Usage("--audio-frames needs a count from 1 to 1000");
            sawRemuxOption = true;
        } else if (arg == "--h264-fourcc") {
            if (!value(&v) || v.size() != 4 || !IsH264Text(v))
                return Usage("--h264-fourcc needs one of the plug-in's H.264 fourccs, e.g. VT64");
            // The length check above guarantees that v[0] to v[3] exist. The added zero gives
            // MakeFourcc the same five-character form as a string literal.
            remux.h264Fourcc = host::MakeFourcc({v[0], v[1], v[2], v[3], '\0'});
            sawRemuxOption = true;
        } else if (arg == "--rate") {
            AVRational rate{0, 1};
            // The parser takes fractions such as 30000/1001 as well as whole numbers. Numerator
            // and denominator are checked before av_q2d divides them, so a zero denominator never
            // reaches the division.
            if (!value(&v) || av_parse_video_rate(&rate, v.c_str()) < 0 || rate.num <= 0 ||
                rate.den <= 0 || av_q2d(rate) < 1 || av_q2d(rate) > 1000)
                return Usage(
                    "--rate needs frames per second from 1 to 1000, e.g. 25 or 30000/1001");
            remux.rate = rate;
            sawRemuxOption = true;
        } else if (arg == "--no-progress") {
            remux.progress = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // The size test lets a lone "-" through as an ordinary argument; anything longer that
            // starts with a dash and was not matched above is an error.
            return Usage("unknown option " + arg);
        } else if (command.empty()) {
            command = arg;
        } else {
            positional.push_back(arg);
        }
    }

    if (command.empty()) return Usage("no command given");
    if (command == "formats") {
        if (!positional.empty()) return Usage("formats takes no arguments");
        return host::RunFormats(common);
    }
    if (command == "demo") {
        if (!positional.empty()) return Usage("demo takes no arguments besides its options");
        // Refuses options meant for the other command instead of ignoring them, so that a mistyped
        // command line does not run with settings the user believes are in force.
        if (sawMode || sawRemuxOption)
            return Usage("--mode, --audio-frames, --h264-fourcc and --rate belong to remux");
        return host::RunDemo(common, demo);
    }
    if (command == "remux") {
        if (positional.size() != 2) return Usage("remux needs INPUT and OUTPUT");
        if (sawOut || sawSeconds || sawSize)
            return Usage("--out, --seconds and --size belong to demo");
        remux.input = positional[0];
        remux.output = positional[1];
        return host::RunRemux(common, remux);
    }
    if (command == "help") return Usage("");
    return Usage("unknown command '" + command + "'");
}
