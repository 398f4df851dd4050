// Running the reference host, ffmpeg and ffprobe as a user would, for the end-to-end tests.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/host_abi.h"
#include "support/media_probe.h"

namespace e2e {

struct Run {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// The host with these arguments (already shell-quoted where needed), after the environment
// assignments in `env` ("NAME=value ...", quoted too).
inline Run RunHostWithEnv(const std::string& env, const std::string& args) {
    Run run;
    run.output = vtest::RunCommand(
        env + " " + vtest::ShellQuote(VANDRY_HOST_PATH) + " " + args + " 2>&1", &run.exitCode);
    return run;
}

inline Run RunHost(const std::string& args) {
    return RunHostWithEnv("", args);
}

inline Run RunFfmpeg(const std::string& args) {
    Run run;
    run.output = vtest::RunCommand(
        vtest::ShellQuote(VANDRY_FFMPEG) + " -nostdin -v error -y " + args + " 2>&1",
        &run.exitCode);
    return run;
}

// ffprobe's CSV rows (no section names) for the given -show_entries selection.
inline std::vector<std::string> ProbeRows(const std::string& path, const std::string& entries,
                                          const std::string& extra = "") {
    const std::string out =
        vtest::RunCommand(vtest::ShellQuote(VANDRY_FFPROBE) + " -v error -of csv=p=0 " + extra +
                          " -show_entries " + entries + " " + vtest::ShellQuote(path) + " 2>&1");
    std::vector<std::string> rows;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string row = out.substr(start, end - start);
        if (!row.empty() && row.back() == '\r') row.pop_back();
        if (!row.empty()) rows.push_back(row);
        start = end + 1;
    }
    return rows;
}

// Decodes the whole file with the ffmpeg tool; empty when it decodes without a message.
inline std::string DecodeProblems(const std::string& path) {
    const Run run = RunFfmpeg("-xerror -i " + vtest::ShellQuote(path) + " -f null -");
    if (run.exitCode != 0 && run.output.empty())
        return "ffmpeg exit " + std::to_string(run.exitCode);
    return run.output;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

inline long long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Names in a folder, "." and ".." left out.
inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

inline std::string ReadText(const std::string& path) {
    return vtest::RunCommand("cat " + vtest::ShellQuote(path) + " 2>/dev/null");
}

}  // namespace e2e
