// The real libKT_Log.so (not the recording one this program links): where its lines go, what it
// exports. It sits next to the test executables; the recording build is in recording/.
//
// It is loaded with dlopen by path: glibc then maps it as an object of its own beside the
// recording library of the same soname, sharing the process's heap and environment, which matters
// because DumpXmpMetadata hands back a std::string and the tests change KT_LOG_FILE. One more test
// loads it into a namespace of its own with dlmopen, to show it needs nothing from this process.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KT_Log.h"
#include "xmp_packet.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro and Clang through __has_feature. The
// check is nested because a compiler without __has_feature could not parse the call inside one
// combined condition.
#define KT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_TEST_ASAN 1
#endif
#endif

namespace {

using LogMessageFn = void (*)(const char16_t*);
using LogFormatFn = void (*)(const char16_t*, ...);
using SetErrorFn = void (*)(void*, uint32_t);
using DumpXmpFn = std::string (*)(const XmpMetadata*, int);

// The libraries are located from the executable's own path, not the working directory, so the
// tests can be started from anywhere. For /build/tests/log_test the result is /build/tests.
std::string ExecutableDirectory() {
    char path[PATH_MAX];
    // readlink returns a count and writes no terminator, so one byte of the buffer is held back
    // for the '\0' stored at path[length].
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    path[length] = '\0';
    std::string text(path);
    return text.substr(0, text.rfind('/'));
}

std::string RealLibraryPath() {
    return ExecutableDirectory() + "/libKT_Log.so";
}
std::string RecordingLibraryPath() {
    return ExecutableDirectory() + "/recording/libKT_Log.so";
}

// A file that does not exist reads as an empty string. The DumpXmpMetadata test relies on this: it
// passes whether the log was never created or was left empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mangled name this program's compiler gives DumpXmpMetadata, as the plug-in would bind it.
std::string DumpXmpSymbolName() {
    Dl_info info{};
    auto function = &DumpXmpMetadata;
    void* address = nullptr;
    static_assert(sizeof address == sizeof function, "function pointers fit in void*");
    // Copies the pointer's bits instead of casting. The static_assert above rules out a size
    // mismatch, so nothing is cut off or left unset.
    std::memcpy(&address, &function, sizeof address);
    // An empty result means that no symbol was found for the address; the callers' assertions then
    // fail rather than look up a wrong name.
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return std::string();
    return info.dli_sname;
}

// The defined global symbols of a shared object's dynamic symbol table, read from the file.
std::set<std::string> ExportedSymbols(const std::string& path) {
    std::set<std::string> names;
    const std::string image = ReadFile(path);
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    // Returns a zeroed entry when the requested header lies outside the file. Its type is then
    // SHT_NULL, so the loop below passes over it.
    auto section = [&](std::size_t index) {
        Elf64_Shdr entry{};
        const std::size_t offset = header.e_shoff + index * header.e_shentsize;
        if (offset + sizeof entry <= image.size())
            std::memcpy(&entry, image.data() + offset, sizeof entry);
        return entry;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        // A symbol table's sh_link is the index of its string table, and each st_name is an offset
        // from the start of that table.
        const Elf64_Shdr strings = section(symbols.sh_link);
        // Two limits apply: the size the section declares, and the size of the image actually
        // read, so a wrong section size cannot lead past the buffer.
        for (std::size_t offset = symbols.sh_offset;
             offset + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size &&
             offset + sizeof(Elf64_Sym) <= image.size();
             offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + offset, sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined entries are imports, such as the libc functions the library calls. Weak
            // symbols count as exports because C++ emits inline and template functions that way,
            // and a leaked one must show up in the comparison.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
                continue;
            if (strings.sh_offset + symbol.st_name < image.size())
                names.insert(image.c_str() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

// Runs body with standard error sent to a file and returns what was written there.
template <typename Body>
std::string CaptureStderr(Body body) {
    char path[] = "/tmp/ktlog_stderr_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Text already buffered has to reach the old target before descriptor 2 is replaced. The
    // second flush, after body, pushes its output into the file before the old descriptor comes
    // back.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    // The redirection is at descriptor level, so it also catches output from a separately loaded
    // library, which need not share this program's stderr object.
    dup2(fd, STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    const std::string text = ReadFile(path);
    std::remove(path);
    return text;
}

// One library handle serves the whole suite, while each test gets a temporary directory of its own
// and a KT_LOG_FILE that points into it.
class RealLibrary : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. RTLD_LOCAL
        // keeps the library's names, which equal those of the recording build, out of global
        // lookup.
        handle_ = dlopen(RealLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    void SetUp() override {
        // Must come before the dlsym calls: glibc treats a null handle as RTLD_DEFAULT, so the
        // lookups would quietly find the recording library's functions.
        ASSERT_NE(handle_, nullptr);
        logMessage_ = reinterpret_cast<LogMessageFn>(dlsym(handle_, "LogMessage"));
        logFormat_ = reinterpret_cast<LogFormatFn>(dlsym(handle_, "LogFormat"));
        setError_ = reinterpret_cast<SetErrorFn>(dlsym(handle_, "set_error"));
        dumpXmp_ = reinterpret_cast<DumpXmpFn>(dlsym(handle_, DumpXmpSymbolName().c_str()));
        ASSERT_NE(logMessage_, nullptr);
        ASSERT_NE(logFormat_, nullptr);
        ASSERT_NE(setError_, nullptr);
        ASSERT_NE(dumpXmp_, nullptr) << DumpXmpSymbolName();

        char directory[] = "/tmp/ktlog_file_XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        directory_ = directory;
        logPath_ = directory_ + "/host.log";
        // Only the name is set; the file does not exist yet. A test can therefore create it first,
        // as WritesUtf8LinesToTheLogFile does, or check that nothing was written.
        setenv("KT_LOG_FILE", logPath_.c_str(), 1);
    }
    void TearDown() override {
        setenv("KT_LOG_FILE", "", 1);
        std::remove(logPath_.c_str());
        // rmdir removes only an empty directory, so a test that creates further files there has to
        // delete them itself, as FollowsKtLogFileChanges does with second.log.
        rmdir(directory_.c_str());
    }

    static void* handle_;
    LogMessageFn logMessage_ = nullptr;
    LogFormatFn logFormat_ = nullptr;
    SetErrorFn setError_ = nullptr;
    DumpXmpFn dumpXmp_ = nullptr;
    std::string directory_;
    std::string logPath_;
};

void* RealLibrary::handle_ = nullptr;

TEST_F(RealLibrary, IsNotTheRecordingLibrary) {
    EXPECT_NE(reinterpret_cast<void*>(logMessage_), reinterpret_cast<void*>(&LogMessage));
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(logMessage_), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("/recording/"), std::string::npos) << info.dli_fname;
}

TEST_F(RealLibrary, ExportsExactlyTheFourFunctions) {
    const std::string dump = DumpXmpSymbolName();
    // In the Itanium C++ mangling _Z opens the name and 15 is the length of DumpXmpMetadata.
    // Calling rfind with position 0 makes this a test for a prefix.
    ASSERT_EQ(dump.rfind("_Z15DumpXmpMetadata", 0), 0u) << dump;  // C++ linkage: mangled
    EXPECT_EQ(ExportedSymbols(RealLibraryPath()),
              (std::set<std::string>{"LogMessage", "LogFormat", "set_error", dump}));
    // The formatter and the text conversion are internal helpers. Were they exported, they could
    // clash with symbols of the same name in the host process.
    EXPECT_EQ(dlsym(handle_, "_ZN5ktlog11FormatUtf16EPKDsP13__va_list_tag"), nullptr);
    EXPECT_EQ(dlsym(handle_, "WideCharToMultiByte"), nullptr);
}

TEST_F(RealLibrary, RecordingBuildExportsTheSameAndItsApi) {
    std::set<std::string> expected{"LogMessage", "LogFormat", "set_error", DumpXmpSymbolName()};
    for (const char* name : {"KTRec_Reset", "KTRec_EventCount", "KTRec_EventKind",
                             "KTRec_EventText", "KTRec_EventFormat", "KTRec_EventHandle",
                             "KTRec_EventCode", "KTRec_EventXmp", "KTRec_SetXmpOverride"})
        expected.insert(name);
    EXPECT_EQ(ExportedSymbols(RecordingLibraryPath()), expected);
}

TEST_F(RealLibrary, WritesUtf8LinesToTheLogFile) {
    {
        // The line written beforehand must survive, which shows that the library appends to an
        // existing file instead of truncating it.
        std::ofstream earlier(logPath_, std::ios::binary);
        earlier << "earlier line\n";
    }
    logMessage_(u"qv_Vandry: GetEncoders");
    // This format already ends in a newline, so no second one is added, whereas the lines without
    // one are terminated by the library. Text ending in two newlines keeps both.
    logFormat_(u"qv_%ls: stream %d at %0.6f fps \n", u"Vandryff", 2, 29.97002997002997);
    logFormat_(u"%s", u"caf\u00e9 \U0001F600");
    logMessage_(u"");
    logMessage_(nullptr);
    logFormat_(u"two newlines kept\n\n");
    EXPECT_EQ(ReadFile(logPath_),
              "earlier line\n"
              "qv_Vandry: GetEncoders\n"
              "qv_Vandryff: stream 2 at 29.970030 fps \n"
              "caf\xC3\xA9 \xF0\x9F\x98\x80\n"
              "\n"
              "(null)\n"
              "two newlines kept\n\n");
}

TEST_F(RealLibrary, SetErrorLine) {
    setError_(nullptr, 0x0300001F);
    // The handle is printed in lowercase hex without padding, and the code in uppercase hex padded
    // to eight digits.
    setError_(reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF)), 0x090000D4);
    EXPECT_EQ(ReadFile(logPath_),
              "set_error: handle=0x0 code=0x0300001F\n"
              "set_error: handle=0xdeadbeef code=0x090000D4\n");
}

TEST_F(RealLibrary, FollowsKtLogFileChanges) {
    const std::string second = directory_ + "/second.log";
    // The variable changes between two calls on the same loaded library, so a destination
    // remembered from the first call would put both lines into host.log.
    logMessage_(u"one");
    setenv("KT_LOG_FILE", second.c_str(), 1);
    logMessage_(u"two");
    EXPECT_EQ(ReadFile(logPath_), "one\n");
    EXPECT_EQ(ReadFile(second), "two\n");
    std::remove(second.c_str());
}

TEST_F(RealLibrary, EmptyOrMissingKtLogFileMeansStandardError) {
    setenv("KT_LOG_FILE", "", 1);
    EXPECT_EQ(CaptureStderr([&] { logFormat_(u"to stderr %d", 1); }), "to stderr 1\n");
    unsetenv("KT_LOG_FILE");
    EXPECT_EQ(CaptureStderr([&] { setError_(nullptr, 0x0300001E); }),
              "set_error: handle=0x0 code=0x0300001E\n");
    // A file that cannot be opened does not lose the line either.
    const std::string unopenable = directory_ + "/missing/dir/host.log";
    setenv("KT_LOG_FILE", unopenable.c_str(), 1);
    EXPECT_EQ(CaptureStderr([&] { logMessage_(u"fallback"); }), "fallback\n");
}

TEST_F(RealLibrary, LongLinesAreCapped) {
    // Each call offers more than the cap of 65536 units. The newline is added after the cut, so
    // each line takes 65537 bytes in the file. The text is ASCII, which makes units and bytes
    // equal.
    const std::u16string huge(200000, u'w');
    logFormat_(u"%s%s", huge.c_str(), huge.c_str());
    logMessage_(huge.c_str());
    const std::string text = ReadFile(logPath_);
    EXPECT_EQ(text, std::string(65536, 'w') + "\n" + std::string(65536, 'w') + "\n");
}

TEST_F(RealLibrary, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) logFormat_(u"thread %d line %03d padding", t, i);
        });
    for (std::thread& thread : threads) thread.join();
    // Threads may interleave their lines in any order, so only the shape of each line and the
    // total are checked. A torn line would lose its "thread " start or its " padding" end, which
    // is eight characters long.
    std::istringstream lines(ReadFile(logPath_));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
        EXPECT_EQ(line.size() - line.rfind(" padding"), 8u) << line;
    }
    EXPECT_EQ(count, kThreads * kPerThread);
}

TEST_F(RealLibrary, DumpXmpMetadata) {
    XmpMetadata record{};
    record.flags = 3;
    record.timeValue = 90000;
    record.timeBaseNum = 1;
    record.timeBaseDen = 10000000;
    record.alphaCode = 3;
    EXPECT_EQ(dumpXmp_(nullptr, 1), "");
    // The expected packet is built in the test from the same record and mode, so a change to the
    // packet's layout needs no edit here.
    EXPECT_EQ(dumpXmp_(&record, 1), ktlog::BuildXmpPacket(record, 1));
    EXPECT_EQ(dumpXmp_(&record, 0), ktlog::BuildXmpPacket(record, 0));
    // The real library writes no line for it.
    EXPECT_EQ(ReadFile(logPath_), "");
}

TEST(RealLibraryIsolated, WorksInANamespaceOfItsOwn) {
#ifdef KT_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer cannot run a second copy of its runtime in a new namespace";
#else
    char directory[] = "/tmp/ktlog_ns_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string logPath = std::string(directory) + "/isolated.log";
    // The new namespace has a libc of its own that keeps the environment as it was at load time,
    // so KT_LOG_FILE is set before and not touched while it is loaded.
    setenv("KT_LOG_FILE", logPath.c_str(), 1);
    // LM_ID_NEWLM gives the library fresh copies of its dependencies and hides this program's
    // symbols. With RTLD_NOW, a symbol it expected from the process would make the load fail.
    // DumpXmpMetadata does not fit this test: its std::string would come from the other
    // namespace's heap and be freed by this one.
    void* handle = dlmopen(LM_ID_NEWLM, RealLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto logFormat = reinterpret_cast<LogFormatFn>(dlsym(handle, "LogFormat"));
    auto setError = reinterpret_cast<SetErrorFn>(dlsym(handle, "set_error"));
    ASSERT_NE(logFormat, nullptr);
    ASSERT_NE(setError, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(logFormat), reinterpret_cast<void*>(&LogFormat));
    logFormat(u"isolated %d %ls", 7, u"ok");
    setError(nullptr, 0x090000D5);
    dlclose(handle);
    setenv("KT_LOG_FILE", "", 1);
    EXPECT_EQ(ReadFile(logPath), "isolated 7 ok\nset_error: handle=0x0 code=0x090000D5\n");
    std::remove(logPath.c_str());
    rmdir(directory);
#endif
}

}  // namespace
