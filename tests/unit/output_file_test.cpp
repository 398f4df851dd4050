// The output file's reserve: made beside the output, removed at close, and a reserve left by a
// crash removed by the next create in its folder, while live reserves and files that only look
// like reserves stay.
#include "muxer/output_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "support/host_abi.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

std::string OnlyReserve(const std::string& dir) {
    std::string found;
    for (const std::string& name : FilesIn(dir))
        if (IsReserveName(name)) found = name;
    return found;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(OutputFile, ReserveLivesBesideTheOutputUntilClose) {
    const std::string dir = vtest::TempDir();
    OutputFile output(dir + "/a.mov");
    ASSERT_EQ(output.Open(1 << 20), 0);
    EXPECT_TRUE(output.created());
    EXPECT_EQ(output.reserveSize(), 1 << 20);
    const std::string reserve = OnlyReserve(dir);
    ASSERT_FALSE(reserve.empty());
    EXPECT_EQ(fs::file_size(dir + "/" + reserve), 1u << 20);
    EXPECT_TRUE(output.EnsureReserve(2 << 20));
    EXPECT_GE(fs::file_size(dir + "/" + reserve), 2u << 20);
    const uint8_t bytes[3] = {1, 2, 3};
    EXPECT_EQ(output.Write(bytes, 3), 3);
    EXPECT_EQ(output.Close(), 0);
    EXPECT_EQ(FilesIn(dir), std::set<std::string>{"a.mov"});
    EXPECT_EQ(fs::file_size(dir + "/a.mov"), 3u);
}

TEST(OutputFile, NextCreateRemovesOnlyStaleReserves) {
    const std::string dir = vtest::TempDir();
    // A live reserve, held by another open output in the same folder.
    OutputFile live(dir + "/live.mov");
    ASSERT_EQ(live.Open(64 * 1024), 0);
    const std::string liveReserve = OnlyReserve(dir);
    ASSERT_FALSE(liveReserve.empty());
    // A reserve whose owner is gone: its name and its first bytes, nobody holding it.
    const std::string staleName = ".vandry-reserve-1-999";
    fs::copy_file(dir + "/" + liveReserve, dir + "/" + staleName);
    // A file that only has the name of one.
    const std::string lookalike = ".vandry-reserve-notes";
    WriteFile(dir + "/" + lookalike, "the host's own file");

    OutputFile next(dir + "/next.mov");
    ASSERT_EQ(next.Open(64 * 1024), 0);
    const std::set<std::string> files = FilesIn(dir);
    EXPECT_EQ(files.count(staleName), 0u);
    EXPECT_EQ(files.count(liveReserve), 1u);
    EXPECT_EQ(files.count(lookalike), 1u);
    EXPECT_EQ(files.size(), 5u);  // two outputs, their two reserves, the lookalike
    next.Close();
    live.Close();
    EXPECT_EQ(FilesIn(dir), (std::set<std::string>{"live.mov", "next.mov", lookalike}));
}

// An output path that has a reserve's name is written as asked and never swept.
TEST(OutputFile, OutputNamedLikeAReserveIsNeverTakenForOne) {
    const std::string dir = vtest::TempDir();
    const std::string path = dir + "/.vandry-reserve-7-7";
    OutputFile output(path);
    ASSERT_EQ(output.Open(64 * 1024), 0);
    const uint8_t bytes[4] = {0, 0, 0, 8};
    EXPECT_EQ(output.Write(bytes, 4), 4);
    EXPECT_EQ(output.Close(), 0);
    OutputFile other(dir + "/b.mov");
    ASSERT_EQ(other.Open(64 * 1024), 0);
    other.Close();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 4u);
}

TEST(OutputFile, RemoveIfCreatedKeepsAFileItFound) {
    const std::string dir = vtest::TempDir();
    WriteFile(dir + "/old.mov", "old");
    OutputFile found(dir + "/old.mov");
    ASSERT_EQ(found.Open(0), 0);
    EXPECT_FALSE(found.created());
    found.RemoveIfCreated();
    EXPECT_TRUE(fs::exists(dir + "/old.mov"));
    OutputFile made(dir + "/new.mov");
    ASSERT_EQ(made.Open(0), 0);
    EXPECT_TRUE(made.created());
    made.RemoveIfCreated();
    EXPECT_EQ(FilesIn(dir), std::set<std::string>{"old.mov"});
}

}  // namespace
