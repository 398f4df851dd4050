// What a user sees when something is wrong: a clear one-line message, a non-zero exit, and no
// half-written file left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace {

// Runs the host on bad media, bad plug-ins and bad arguments, and checks how it refuses them. A
// typical test builds its files in the temp folder, runs the host through a shell command line,
// and passes the captured Run to ExpectCleanFailure. Where leftovers matter, ExpectOnly then lists
// the folder, so it has to come after the host has finished. Paths go through Q because the
// arguments are pasted into a shell command as text.
std::string Q(const std::string& s) {
    return vtest::ShellQuote(s);
}

// Cuts the plug-in's path at its last slash, so "/a/b/x.so" gives "/a/b". With no slash, rfind
// returns npos and the whole string comes back, so VANDRY_PLUGIN_PATH has to include a folder.
std::string PluginDir() {
    const std::string plugin = VANDRY_PLUGIN_PATH;
    return plugin.substr(0, plugin.rfind('/'));
}

void WriteText(const std::string& path, const std::string& text) {
    // The text is an argument to %s and not the format itself, so percent signs and backslashes in
    // it are written as they are. ASSERT_EQ leaves only this helper when it fails; the calling
    // test carries on.
    ASSERT_EQ(vtest::RunCommand("printf %s " + Q(text) + " > " + Q(path)), "");
}

// Makes a valid input of about five frames (0.2 s at 25 per second), so that a later failure comes
// from the one thing the test got wrong. ASSERT_EQ needs a function returning void, which is why
// the exit code is checked with EXPECT_EQ here.
std::string MakeProresPcm(const std::string& name) {
    const std::string path = vtest::TempPath(name);
    const e2e::Run run = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 "
        "-c:v prores_ks -c:a pcm_s16be " +
        Q(path));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return path;
}

void ExpectCleanFailure(const e2e::Run& run, const std::string& message) {
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("vandry-host: error: "), std::string::npos) << run.output;
    // A substring match, so callers may pass just the fixed part of a message or add the path they
    // expect in it.
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    // This is the prefix of the plug-in's own log lines. Run.output holds standard output and
    // standard error together, so a log line on either one fails the check.
    EXPECT_EQ(run.output.find("qv_Vandry.dll"), std::string::npos) << run.output;
}

// Only these may be in the test's folder afterwards: no output, no partial file.
void ExpectOnly(const std::vector<std::string>& allowed) {
    // The check goes one way: an unlisted name fails, but a listed name that is absent does not.
    // Listing vandry-host.log therefore permits the log without requiring it, and an empty list
    // means the folder must be empty. Names are compared, not contents.
    for (const std::string& name : e2e::FilesIn(vtest::TempDir())) {
        bool ok = false;
        for (const std::string& a : allowed) ok = ok || a == name;
        EXPECT_TRUE(ok) << "left behind: " << name;
    }
}

TEST(BadInput, MissingInputFile) {
    const e2e::Run run = e2e::RunHost("remux " + Q(vtest::TempPath("missing.mov")) + " " +
                                      Q(vtest::TempPath("out.mov")));
    ExpectCleanFailure(run, "input file not found: ");
    // Not even the log is allowed here, so the host has to notice the missing input before it
    // opens one.
    ExpectOnly({});
}

TEST(BadInput, InputThatIsNotMedia) {
    const std::string input = vtest::TempPath("notes.mov");
    WriteText(input, "not a movie\n");
    const e2e::Run run = e2e::RunHost("remux " + Q(input) + " " + Q(vtest::TempPath("out.mov")));
    ExpectCleanFailure(run, "cannot read " + input);
    ExpectOnly({"notes.mov", "vandry-host.log"});
}

TEST(BadInput, InputWithNoStreamThePluginTakes) {
    const std::string input = vtest::TempPath("mpeg4.mov");
    // Both streams are valid media, but of kinds the plug-in does not take, so the host has to
    // name each skipped stream as well as fail.
    const e2e::Run make = e2e::RunFfmpeg(
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.2 "
        "-c:v mpeg4 -c:a mp2 " +
        Q(input));
    ASSERT_EQ(make.exitCode, 0) << make.output;
    const e2e::Run run = e2e::RunHost("remux " + Q(input) + " " + Q(vtest::TempPath("out.mov")));
    ExpectCleanFailure(run, "has no stream the plug-in can take");
    EXPECT_NE(run.output.find("skipped stream #0 video mpeg4"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("skipped stream #1 audio mp2"), std::string::npos) << run.output;
    ExpectOnly({"mpeg4.mov", "vandry-host.log"});
}

TEST(BadInput, OutputFolderThatDoesNotExist) {
    const std::string input = MakeProresPcm("in.mov");
    const e2e::Run run =
        e2e::RunHost("remux " + Q(input) + " " + Q(vtest::TempDir() + "/nowhere/out.mov"));
    // The message has to name the missing folder alone, without out.mov.
    ExpectCleanFailure(run, "the output folder does not exist: " + vtest::TempDir() + "/nowhere");
    ExpectOnly({"in.mov"});
}

TEST(BadInput, OutputOfAnotherType) {
    const std::string input = MakeProresPcm("in.mov");
    const e2e::Run run = e2e::RunHost("remux " + Q(input) + " " + Q(vtest::TempPath("out.avi")));
    ExpectCleanFailure(run, "the output must end in .mov or .mp4");
    ExpectOnly({"in.mov"});
}

TEST(BadInput, OutputOverTheInput) {
    const std::string input = MakeProresPcm("in.mov");
    const e2e::Run run = e2e::RunHost("remux " + Q(input) + " " + Q(input));
    ExpectCleanFailure(run, "would overwrite the input");
    ExpectOnly({"in.mov"});
}

// ProRes and big-endian PCM have no place in MP4: the plug-in's create fails, and the host says
// so with the code it reported.
TEST(BadInput, PluginCannotCreateTheFile) {
    // Both modes share one folder. ffmpeg runs with -y, so the second pass simply replaces in.mov,
    // and ExpectOnly runs inside the loop so that a leftover is reported under the mode that made
    // it.
    for (const char* mode : {"single", "multi"}) {
        SCOPED_TRACE(mode);
        const std::string input = MakeProresPcm("in.mov");
        const std::string output = vtest::TempPath("out.mp4");
        const e2e::Run run =
            e2e::RunHost("remux " + Q(input) + " " + Q(output) + " --mode " + mode);
        ExpectCleanFailure(run, "the plug-in could not create");
        EXPECT_NE(run.output.find("the plug-in could not open the output file (0x0300001F)"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("(plug-in log: " + vtest::TempDir() + "/vandry-host.log)"),
                  std::string::npos)
            << run.output;
        ExpectOnly({"in.mov", "vandry-host.log"});
    }
}

TEST(BadPlugin, PathThatDoesNotExist) {
    const e2e::Run run = e2e::RunHost("--plugin " + Q(vtest::TempPath("none.so")) + " formats");
    ExpectCleanFailure(run, "plug-in not found: ");
}

TEST(BadPlugin, FileThatIsNotALibrary) {
    const std::string fake = vtest::TempPath("fake.so");
    WriteText(fake, "#!/bin/sh\n");
    const e2e::Run run = e2e::RunHost("--plugin " + Q(fake) + " formats");
    ExpectCleanFailure(run, "cannot load the plug-in " + fake);
}

TEST(BadPlugin, LibraryWithoutTheExports) {
    // A real shared library from the plug-in's folder, so loading succeeds and the failure comes
    // from the missing export, unlike the text file in the test above.
    const e2e::Run run = e2e::RunHost("--plugin " + Q(PluginDir() + "/libKT_Log.so") + " formats");
    ExpectCleanFailure(run, "not a Vandry plug-in (no export GetFileFormats)");
}

TEST(BadPlugin, RemuxStopsBeforeWritingAnything) {
    const std::string input = MakeProresPcm("in.mov");
    const std::string fake = vtest::TempPath("fake.so");
    WriteText(fake, "nothing\n");
    const e2e::Run run = e2e::RunHost("--plugin " + Q(fake) + " remux " + Q(input) + " " +
                                      Q(vtest::TempPath("out.mov")));
    ExpectCleanFailure(run, "cannot load the plug-in");
    ExpectOnly({"in.mov", "fake.so", "vandry-host.log"});
}

// Stand-in plug-ins whose tables are wrong, built here with the system's C compiler.
struct BrokenTable {
    // Also the base name of the generated .c and .so files, so it must be unique and usable as a
    // file name.
    const char* name;
    const char* rowSetup;  // C statements filling `rows` (two 480-byte rows, zeroed)
    const char* message;
};

// Cells are 32 bits wide, so a 480-byte row is 120 of them, and rows[0] holds the four-character
// code with its first letter in the lowest byte. An empty setup leaves that code zero, which reads
// as no rows at all. In the last case cells 1 to 5 become ten 16-bit 'x' characters with no zero
// among them, and cells 106 to 117 are filled so that the row is not refused for lacking callbacks
// first.
const BrokenTable kBrokenTables[] = {
    {"no_rows", "", "the plug-in offers no file formats"},
    {"no_callbacks", "rows[0] = 'A' | 'M' << 8 | 'O' << 16 | 'V' << 24; rows[1] = '.';",
     "file-format row 1 ('AMOV') lacks callbacks"},
    {"unterminated_text",
     "rows[0] = 'A' | 'M' << 8 | 'O' << 16 | 'V' << 24;"
     "for (int i = 1; i < 6; ++i) rows[i] = 0x00780078u;"
     "for (int i = 106; i < 118; ++i) rows[i] = (unsigned)(unsigned long)&dummy;",
     "has a text that is not terminated"},
};

TEST(BadPlugin, TablesThatLookWrong) {
    if (vtest::RunCommand("command -v cc").empty()) GTEST_SKIP() << "no C compiler";
    for (const BrokenTable& t : kBrokenTables) {
        SCOPED_TRACE(t.name);
        const std::string source = vtest::TempPath(std::string(t.name) + ".c");
        const std::string library = vtest::TempPath(std::string(t.name) + ".so");
        // The row statements are pasted into setup(), which fills the table on the first
        // GetFileFormats call only. The other two exports return zeroed memory, so the library has
        // every export the host looks for and only the rows are at fault.
        const std::string code = std::string(
                                     "static void dummy(void) {}\n"
                                     "static unsigned rows[240];\n"
                                     "static unsigned long long zero[64];\n"
                                     "static int ready;\n"
                                     "static void setup(void) { if (ready) return; ready = 1; ") +
                                 t.rowSetup +
                                 " }\n"
                                 "const void* GetFileFormats(void) { setup(); return rows; }\n"
                                 "const void* GetFileMultiStreamFormats(void) { return zero; }\n"
                                 "const void* GetEncoders(void) { return zero; }\n";
        WriteText(source, code);
        int exitCode = -1;
        // -w silences warnings such as the one for cutting a pointer down to 32 bits; 2>&1 puts
        // compiler errors into the assertion's message.
        const std::string cc = vtest::RunCommand(
            "cc -shared -fPIC -w -o " + Q(library) + " " + Q(source) + " 2>&1", &exitCode);
        ASSERT_EQ(exitCode, 0) << cc;
        const e2e::Run run = e2e::RunHost("--plugin " + Q(library) + " formats");
        ExpectCleanFailure(run, t.message);
    }
}

// Sizes that some demo encoder refuses: one line saying what works, before anything is written.
TEST(BadUsage, DemoSizeOutsideWhatTheEncodersTake) {
    // Each size breaks a limit: width 254 is below 256, height 118 below 120, 128x96 is under
    // both, 321 and 361 are odd, 4098 and 2162 are just over the maximum.
    const char* sizes[] = {"254x120", "256x118",   "128x96",   "321x180",
                           "640x361", "4098x2160", "4096x2162"};
    for (const char* size : sizes) {
        SCOPED_TRACE(size);
        const std::string out = vtest::TempDir() + "/demo-out";
        const e2e::Run run =
            e2e::RunHost("demo --seconds 0.2 --size " + std::string(size) + " --out " + Q(out));
        EXPECT_NE(run.exitCode, 0) << run.output;
        // Compares the whole output, so an extra line of any kind fails too.
        EXPECT_EQ(run.output, "vandry-host: error: --size " + std::string(size) +
                                  " cannot be used: the demo's encoders need even sizes from "
                                  "256x120 (DNxHR's smallest) to 4096x2160\n");
        EXPECT_FALSE(e2e::Exists(out));
    }
}

TEST(BadUsage, MissingArgumentsAndUnknownCommands) {
    struct Case {
        const char* args;
        const char* message;
    };
    // The media files named here are never created, so the argument errors have to be found before
    // the host looks for its input.
    const Case cases[] = {
        {"", "no command given"},
        {"remux only-one.mov", "remux needs INPUT and OUTPUT"},
        {"transcode a b", "unknown command 'transcode'"},
        {"remux a.mov b.mov --mode double", "--mode needs single or multi"},
        {"demo --seconds -1", "--seconds needs a number of seconds"},
        {"demo --size big", "--size needs WIDTHxHEIGHT"},
        {"remux a.h264 b.mp4 --rate 0", "--rate needs frames per second"},
        {"demo --rate 25", "belong to remux"},
        {"--frobnicate formats", "unknown option --frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const e2e::Run run = e2e::RunHost(c.args);
        // Usage errors have exit code 2 exactly, where ExpectCleanFailure accepts any non-zero
        // code.
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("usage: vandry-host"), std::string::npos) << run.output;
    }
}

}  // namespace
