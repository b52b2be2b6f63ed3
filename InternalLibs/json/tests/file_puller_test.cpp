/*
 * Checks that json::pull_file turns a file into a binary puller which announces the size found at
 * the call and then reads chunk by chunk on demand. Each test writes its file into a directory of
 * its own, pulls from it, and looks for the size, warning and completion messages in a log
 * captured in memory. Several tests change the file between the call and a later pull. They fix
 * the rule that the announced size binds: a file that got shorter raises an error, and one that
 * grew is cut.
 */
#include "json/file_puller.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "applog/sink.hpp"
#include "json/describe.hpp"

namespace {

namespace fs = std::filesystem;

class FilePuller : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id separates test programs running at the same time, and the test name
        // separates tests within one program.
        dir = fs::temp_directory_path() / ("file_puller_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        sink = applog::ostream_sink::add_sink(log, applog::log_level::debug);
    }
    void TearDown() override {
        // The sink writes into the log member, so it is removed here, before the fixture's members
        // are destroyed.
        applog::remove_sink(sink);
        fs::remove_all(dir);
    }

    fs::path write_file(std::string const& name, std::string const& content) {
        fs::path p = dir / name;
        // The temporary stream is closed at the end of this statement, so the whole content is on
        // disk before a test opens the path.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    static std::string pattern(std::size_t n) {
        std::string s(n, '\0');
        // i * 7 alone repeats every 256 bytes, so chunks starting at 0 and 3072 (12 * 256) would
        // look alike. The i / 251 term tells them apart: byte 0 is 0 and byte 3072 is 12.
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((i * 7 + i / 251) & 255);
        return s;
    }

    bool logged(std::string const& text) const { return log.str().find(text) != std::string::npos; }

    fs::path dir;
    std::ostringstream log;
    std::shared_ptr<applog::ostream_sink> sink;
};

TEST_F(FilePuller, ChunksOfAFileAfterItsAnnouncedSize) {
    std::string const content = pattern(7000);
    json::binary_puller p = json::pull_file(write_file("a.bin", content), 3072);
    ASSERT_TRUE(p.final_size());
    EXPECT_EQ(*p.final_size(), 7000u);
    EXPECT_TRUE(logged("file size: 7000"));

    std::vector<std::size_t> sizes;
    std::string joined;
    while (auto piece = p()) {
        sizes.push_back(piece->size());
        joined += piece->str();
    }
    // Two full chunks make 6144 bytes, which leaves 856 of the 7000.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3072, 3072, 856}));
    EXPECT_EQ(joined, content);
    EXPECT_TRUE(p.is_final());
    EXPECT_FALSE(p());
    EXPECT_TRUE(logged("done reading"));
}

TEST_F(FilePuller, DescribingForALogReadsNothing) {
    std::string const content = pattern(4000);
    json::binary_puller p = json::pull_file(write_file("log.bin", content), 3072);
    std::ostringstream line;
    line << json::value_puller(p);
    EXPECT_EQ(line.str(), "<BINARY>");
    EXPECT_FALSE(logged("done reading"));
    // The first chunk must still be the start of the file; had the printing pulled anything, this
    // would be a later part.
    auto first = p();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->str(), content.substr(0, 3072));
}

TEST_F(FilePuller, WholeValueOfASmallFile) {
    std::string const content = pattern(5000);
    json::value_puller v(json::pull_file(write_file("b.bin", content), 1024));
    EXPECT_EQ(v.to_value(), json::value(json::binary(content.data(), content.size())));
}

TEST_F(FilePuller, EmptyFileEndsCleanly) {
    json::binary_puller p = json::pull_file(write_file("empty", ""), 3072);
    // The size is announced as zero, not left unknown, and the very first pull is the end.
    EXPECT_EQ(*p.final_size(), 0u);
    EXPECT_FALSE(p());
    EXPECT_TRUE(p.is_final());
    EXPECT_TRUE(logged("done reading"));
}

TEST_F(FilePuller, MissingFileFailsAtOnce) {
    try {
        // The error comes from the call itself, before any pull.
        json::pull_file(dir / "missing.bin", 3072);
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "file not found");
    }
}

TEST_F(FilePuller, FileTruncatedDuringThePullFails) {
    fs::path const path = write_file("c.bin", pattern(7000));
    json::binary_puller p = json::pull_file(path, 3072);
    ASSERT_EQ(p()->size(), 3072u);
    fs::resize_file(path, 5000);
    // The second chunk is read only now, after the cut, and carries what is left: 5000 - 3072 =
    // 1928 bytes. The shortfall is reported by the pull after it.
    ASSERT_EQ(p()->size(), 1928u);
    // The second attempt shows that the error stays and does not give way to a normal end.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            p();
            FAIL() << "a short file ended as if it were whole";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "unexpected end of file (5000/7000 bytes)");
        }
    }
    EXPECT_FALSE(p.is_final());
    EXPECT_TRUE(logged("WARNING: unexpected end of file (5000/7000 bytes)"));
}

TEST_F(FilePuller, TruncatedFileFailsTheWholeValueToo) {
    fs::path const path = write_file("d.bin", pattern(7000));
    json::binary_puller p = json::pull_file(path, 3072);
    fs::resize_file(path, 100);
    // Joining all chunks must throw too, not return the 100 bytes that remain.
    EXPECT_THROW(p.final_value(), std::runtime_error);
}

TEST_F(FilePuller, FileThatGrowsIsCutAtTheAnnouncedSize) {
    fs::path const path = write_file("e.bin", pattern(7000));
    json::binary_puller p = json::pull_file(path, 3072);
    // Append mode keeps the first 7000 bytes and makes the file 8000 long.
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1000, 'x');
    std::vector<std::size_t> sizes;
    while (auto piece = p())
        sizes.push_back(piece->size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3072, 3072, 856}));
    // After 6144 bytes the last read asks for a full chunk and gets 8000 - 6144 = 1856 bytes, of
    // which only 7000 - 6144 = 856 are passed on.
    EXPECT_TRUE(logged("WARNING: read 1856 bytes but only expected 856"));
    EXPECT_TRUE(logged("done reading"));
}

TEST_F(FilePuller, ZeroChunkSizeOnANonEmptyFileFails) {
    json::binary_puller p = json::pull_file(write_file("f.bin", "abc"), 0);
    // A chunk of zero bytes makes no progress, so the pull reports a premature end at 0 of 3 bytes
    // instead of giving empty pieces forever.
    EXPECT_THROW(p(), std::runtime_error);
    EXPECT_TRUE(logged("unexpected end of file (0/3 bytes)"));
}

TEST_F(FilePuller, SizesOfFourGibibytesAndMoreAreNotCut) {
    fs::path const path = dir / "sparse.bin";
    // 2^32 + 5 is 4294967301; cut to 32 bits it would be 5, which is easy to tell apart.
    std::uint64_t const size = (std::uint64_t(1) << 32) + 5;
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file without writing data, so it takes hardly any disk space where sparse
        // files are supported. The result is checked only after the close, because the skip leaves
        // the test at once.
        int const rc = ::ftruncate(fd, static_cast<off_t>(size));
        ::close(fd);
        if (rc != 0) GTEST_SKIP() << "no sparse file of 4 GiB on this file system";
    }
    json::binary_puller p = json::pull_file(path, 3072);
    ASSERT_TRUE(p.final_size());
    EXPECT_EQ(*p.final_size(), size);
    auto piece = p();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->size(), 3072u);
    EXPECT_TRUE(logged("file size: 4294967301"));
}

} // namespace
