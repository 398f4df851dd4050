// The plug-in's log: the codes the plug-in reports through set_error reach the user wherever
// the log goes, and a log file already there is added to, never replaced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace {

std::string Q(const std::string& s) {
    return vtest::ShellQuote(s);
}

std::string MakeProresPcm(const std::string& name) {
    const std::string path = vtest::TempPath(name);
    const e2e::Run run = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 "
        "-c:v prores_ks -c:a pcm_s16be " +
        Q(path));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return path;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct LogCase {
    const char* name;
    const char* option;  // "-", a path ('@' for the test folder), or none
    const char* env;     // KT_LOG_FILE, or null to leave it empty
    const char* shown;   // how the failure names the log
    const char* warning;
};

const LogCase kLogCases[] = {
    {"terminal", "-", nullptr, "(plug-in log: terminal)", nullptr},
    {"unwritable_env", nullptr, "/nonexistent-folder/vandry.log", "(plug-in log: terminal)",
     "warning: cannot write the plug-in log /nonexistent-folder/vandry.log"},
    {"unwritable_option", "@nowhere/vandry.log", nullptr, "(plug-in log: terminal)",
     "warning: cannot write the plug-in log "},
    {"file", "@mine.log", nullptr, "(plug-in log: @mine.log)", nullptr},
    {"device", "/dev/null", nullptr, "(plug-in log: /dev/null)", nullptr},
};

std::string Resolve(const char* text) {
    const std::string s = text;
    const size_t at = s.find('@');
    return at == std::string::npos ? s
                                   : s.substr(0, at) + vtest::TempDir() + "/" + s.substr(at + 1);
}

// ProRes and big-endian PCM have no place in MP4, so the plug-in's create fails with
// 0x0300001F: the host must learn that code however the log is set up, and leave no private
// file of its own behind.
TEST(PluginLog, ErrorCodesReachTheUserWhereverTheLogGoes) {
    for (const LogCase& c : kLogCases) {
        for (const char* mode : {"single", "multi"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            const std::string input = MakeProresPcm("in.mov");
            const std::string scratch = vtest::TempDir() + "/scratch";
            ASSERT_EQ(vtest::RunCommand("rm -rf " + Q(scratch) + " && mkdir " + Q(scratch)), "");
            std::string env = "TMPDIR=" + Q(scratch);
            env += " KT_LOG_FILE=" + (c.env ? Q(c.env) : std::string());
            const std::string option = c.option ? "--log " + Q(Resolve(c.option)) + " " : "";
            const e2e::Run run =
                e2e::RunHostWithEnv(env, option + "remux " + Q(input) + " " +
                                             Q(vtest::TempPath("out.mp4")) + " --mode " + mode);
            EXPECT_NE(run.exitCode, 0) << run.output;
            EXPECT_NE(run.output.find("the plug-in could not open the output file (0x0300001F)"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(run.output.find("no error code reported"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find(Resolve(c.shown)), std::string::npos) << run.output;
            if (c.warning) {
                EXPECT_NE(run.output.find(c.warning), std::string::npos) << run.output;
            }
            if (std::string(c.shown).find("terminal") != std::string::npos) {
                // The plug-in's own lines are shown, the set_error line among them.
                EXPECT_NE(run.output.find("qv_Vandry.dll: Return file formats..."),
                          std::string::npos)
                    << run.output;
                EXPECT_NE(run.output.find("set_error: handle="), std::string::npos) << run.output;
            }
            EXPECT_EQ(e2e::FilesIn(scratch), std::vector<std::string>{});
            EXPECT_FALSE(e2e::Exists(vtest::TempDir() + "/vandry-host.log"));
            EXPECT_FALSE(e2e::Exists(vtest::TempDir() + "/out.mp4"));
        }
    }
}

// A vandry-host.log of the user's in the output folder keeps what it had; each run adds a line
// that marks its start.
TEST(PluginLog, DefaultLogIsAppendedTo) {
    const std::string input = MakeProresPcm("in.mov");
    const std::string log = vtest::TempDir() + "/vandry-host.log";
    ASSERT_EQ(vtest::RunCommand("printf 'my own notes' > " + Q(log)), "");

    const e2e::Run good =
        e2e::RunHost("remux " + Q(input) + " " + Q(vtest::TempPath("out.mov")) + " --no-progress");
    ASSERT_EQ(good.exitCode, 0) << good.output;
    const e2e::Run bad = e2e::RunHost("remux " + Q(input) + " " + Q(vtest::TempPath("out.mp4")));
    ASSERT_NE(bad.exitCode, 0) << bad.output;
    EXPECT_NE(bad.output.find("(plug-in log: " + log + ")"), std::string::npos) << bad.output;
    EXPECT_NE(bad.output.find("(0x0300001F)"), std::string::npos) << bad.output;

    const std::string text = e2e::ReadText(log);
    EXPECT_EQ(text.rfind("my own notes\n==== vandry-host remux ", 0), 0u) << text;
    EXPECT_EQ(Count(text, "==== vandry-host remux "), 2u) << text;
    EXPECT_EQ(Count(text, "qv_Vandry.dll: Return file formats..."), 2u) << text;
    EXPECT_EQ(Count(text, "set_error: handle="), 1u) << text;
}

}  // namespace
