// Ctrl-C or SIGTERM while remuxing: the plug-in closes its file, the partial file goes, and the
// host says so with the shell's exit status for the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

extern char** environ;

namespace {

struct Finished {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;  // when killed by one
    std::string output;
};

// Runs the host with `signal` blocked from the start and sends it at once: the signal waits
// until the host opens itself to it, which it does when it starts writing, so it always
// arrives during the write however fast the machine is.
Finished RunHostAndSignal(const std::vector<std::string>& args, int signal) {
    Finished result;
    const std::string outputPath = vtest::TempPath("host-output.txt");
    std::vector<std::string> argv = {VANDRY_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, signal);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, raw[0], &files, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return result;
    ::kill(pid, signal);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) {
        result.exited = WIFEXITED(status);
        if (result.exited) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    result.output = e2e::ReadText(outputPath);
    ::unlink(outputPath.c_str());
    return result;
}

struct SignalCase {
    const char* name;
    int signal;
    int exitCode;
};

const SignalCase kSignals[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};

TEST(Interrupt, ClosesThroughThePluginAndLeavesNoPartialFile) {
    const std::string input = vtest::TempPath("in.mov");
    const e2e::Run make = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.4 "
        "-c:v prores_ks -c:a pcm_s16be " +
        vtest::ShellQuote(input));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    for (const SignalCase& c : kSignals) {
        for (const char* mode : {"single", "multi"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            const std::string output = vtest::TempDir() + "/out.mov";
            const std::string log = vtest::TempDir() + "/vandry-host.log";
            ::unlink(log.c_str());
            const Finished run = RunHostAndSignal(
                {"remux", input, output, "--mode", mode, "--no-progress"}, c.signal);
            ASSERT_TRUE(run.exited) << "killed by signal " << run.signal << "\n" << run.output;
            EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
            EXPECT_NE(run.output.find("writing " + output), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("vandry-host: interrupted; nothing was written to " + output),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("wrote "), std::string::npos) << run.output;
            // Only the input and the log are left: no output, no hidden partial file.
            std::vector<std::string> left = e2e::FilesIn(vtest::TempDir());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"in.mov", "vandry-host.log"}));
            // The plug-in was asked to close the file it had opened.
            const std::string text = e2e::ReadText(log);
            EXPECT_NE(text.find("Creating media file["), std::string::npos) << text;
            EXPECT_NE(text.find("media file closed."), std::string::npos) << text;
        }
    }
}

}  // namespace
