// The five byte streams: exact reads and writes, their errors, and the memory writer's growth.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/io.hpp"
#include "core/general/io/memory_io.hpp"

namespace io_test_cases {

namespace {

namespace fs = std::filesystem;

struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp fills in the X characters in place, so it needs a modifiable string.
        std::string t = (fs::temp_directory_path() / "vmk_io_XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~temp_dir() { fs::remove_all(path); }
    // Creates the file and returns its full path. The stream is a temporary that closes at the end
    // of its statement, so the content is on disk before the path is handed out.
    std::string file(std::string const& name, std::string const& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
        return (path / name).string();
    }
};

// A code of 0 means that no Exception was raised.
struct error_seen {
    int code = 0;
    std::string what;
};

// Catches only Exception, so an error of another type fails the test instead of being compared by
// code.
error_seen raised(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Checks that the error names the function and a source file of this folder. The line number in
// the text is not checked. An empty detail matches any ending, so a caller that expects no detail
// has to test for that itself.
bool mentions(error_seen const& e, std::string const& function, std::string const& detail) {
    std::string const at = "in function " + function + "() at production/core/general/io/";
    return e.what.find(at) != std::string::npos && e.what.ends_with(detail);
}

TEST(Streams, ZeroByteReadsAndWritesChangeNothing) {
    temp_dir dir;
    std::string const path = dir.file("data", "abc");
    char const bytes[3] = {'a', 'b', 'c'};
    char sink[1];

    IO::File_Reader file_reader(path.c_str());
    Memory_Reader memory_reader(bytes, 3);
    Mapped_Memory_Reader mapped_reader(path);
    // The readers are called through their common base, so the same checks hold for all three
    // kinds of source.
    std::vector<std::pair<char const*, IO::Reader*>> readers = {{"File_Reader", &file_reader},
                                                                {"Memory_Reader", &memory_reader},
                                                                {"Mapped_Memory_Reader", &mapped_reader}};
    for (auto [name, reader] : readers) {
        reader->raw_read(sink, 0);
        EXPECT_EQ(reader->remaining(), 3) << name;
        // A negative count has to be refused; converted to an unsigned size it would become a huge
        // read.
        EXPECT_EQ(raised([&] { reader->raw_read(sink, -1); }).code, ERR_READ_ERROR) << name;
    }

    IO::File_Writer file_writer((dir.path / "out").c_str());
    Memory_Writer memory_writer(true);
    file_writer.raw_write(bytes, 0);
    memory_writer.raw_write(bytes, 0);
    EXPECT_EQ(memory_writer.size(), 0u);
    // Writing nothing must not even allocate the first buffer.
    EXPECT_EQ(memory_writer.capacity(), 0u);
    EXPECT_EQ(raised([&] { memory_writer.raw_write(bytes, -1); }).code, ERR_WRITE_ERROR);
    EXPECT_EQ(raised([&] { file_writer.raw_write(bytes, -1); }).code, ERR_WRITE_ERROR);
    // Closed before the size is taken, so that anything still buffered would be in the file and
    // counted.
    file_writer.close();
    EXPECT_EQ(fs::file_size(dir.path / "out"), 0u);
}

TEST(Streams, ReadingPastTheEnd) {
    temp_dir dir;
    std::string const path = dir.file("data", "abcd");
    IO::File_Reader file(path.c_str());
    char buffer[4];
    file.raw_read(buffer, 2);
    // Asked between two reads on purpose: if finding the size moved the position, the next read
    // would not give "cd".
    EXPECT_EQ(file.file_size(), 4);
    file.raw_read(buffer, 2);
    EXPECT_EQ(std::string(buffer, 2), "cd") << "file_size leaves the position";
    // The end is noticed only by a read that goes beyond it. After exactly four of four bytes
    // eof() is still false, and it turns true with the failed read below.
    EXPECT_FALSE(file.eof()) << "the last byte read exactly";
    error_seen const e = raised([&] { file.raw_read(buffer, 1); });
    EXPECT_EQ(e.code, ERR_READ_ERROR);
    EXPECT_TRUE(mentions(e, "raw_read", ": error reading from file")) << e.what;
    EXPECT_TRUE(file.eof());
    file.close();
    // A second close() does nothing, but each of the calls below needs an open file and raises an
    // error.
    file.close();
    for (auto const& f :
         {std::function<void()>([&] { file.raw_read(buffer, 1); }),
          std::function<void()>([&] { file.eof(); }), std::function<void()>([&] { file.file_size(); })})
        EXPECT_EQ(raised(f).code, ERR_READ_ERROR);

    // A heap buffer of exactly its length: reading past it must not touch the byte after it.
    auto heap = std::make_unique<char[]>(4);
    // Copies four characters without a terminating zero, so the block ends right after 'z'.
    std::memcpy(heap.get(), "wxyz", 4);
    Memory_Reader memory(heap.get(), 4);
    memory.raw_read(buffer, 3);
    error_seen const m = raised([&] { memory.raw_read(buffer, 2); });
    EXPECT_EQ(m.code, ERR_READ_ERROR);
    EXPECT_TRUE(mentions(m, "raw_read", "")) << m.what;
    // The failed read of two bytes consumes nothing although one byte was left, so that byte can
    // still be read afterwards.
    EXPECT_EQ(memory.position(), 3);
    memory.raw_read(buffer, 1);
    EXPECT_EQ(buffer[0], 'z');

    Mapped_Memory_Reader mapped(path);
    EXPECT_EQ(mapped.length(), 4);
    EXPECT_EQ(std::memcmp(mapped.data(), "abcd", 4), 0);
    mapped.raw_read(buffer, 4);
    EXPECT_EQ(raised([&] { mapped.raw_read(buffer, 1); }).code, ERR_READ_ERROR);
    EXPECT_EQ(mapped.position(), 4);
}

TEST(Streams, OpenErrors) {
    temp_dir dir;
    // The folder "no" is never created, so opening fails on the directory and not on the file.
    std::string const missing_folder = (dir.path / "no" / "file").string();
    std::string const missing_file = (dir.path / "missing").string();
    std::string const empty_file = dir.file("empty", "");
    struct open_case {
        char const* what;
        std::function<void()> open;
        int code;
        char const* function;
        std::string detail;
    };
    std::vector<open_case> const cases = {
        {"writer in a missing folder", [&] { IO::File_Writer w(missing_folder.c_str()); }, ERR_FILE_NOT_FOUND,
         "File_Writer", ": could not open file for writing: " + missing_folder},
        {"file reader of a missing file", [&] { IO::File_Reader r(missing_file.c_str()); }, ERR_READ_ERROR,
         "File_Reader", ": could not open file for reading: " + missing_file},
        {"mapped reader of a missing file", [&] { Mapped_Memory_Reader r(missing_file); }, ERR_FILE_NOT_FOUND,
         "Mapped_Memory_Reader", ""},
        {"mapped reader of an empty file", [&] { Mapped_Memory_Reader r(empty_file); }, ERR_IO_ERROR,
         "Mapped_Memory_Reader", ""},
    };
    for (auto const& c : cases) {
        // The stream is constructed inside the function and the exception comes from its
        // constructor, so there is no object left to close.
        error_seen const e = raised(c.open);
        EXPECT_EQ(e.code, c.code) << c.what << ": " << e.what;
        EXPECT_TRUE(mentions(e, c.function, c.detail)) << c.what << ": " << e.what;
        if (c.detail.empty()) {
            EXPECT_TRUE(e.what.find("): ") == std::string::npos && e.what.find(".cpp:") != std::string::npos)
                << "no detail expected: " << e.what;
        }
    }

    IO::File_Writer closed;
    char const byte = 0;
    EXPECT_EQ(raised([&] { closed.raw_write(&byte, 1); }).code, ERR_READ_ERROR);
}

TEST(Streams, MemoryWriterGrowth) {
    Memory_Writer w(true);
    std::vector<char> bytes(100000, 'q');
    w.raw_write(bytes.data(), 10);
    EXPECT_EQ(w.capacity(), 8192u);
    // 10 + 8182 fills the 8192 bytes exactly, which must not grow the buffer; the next single byte
    // does.
    w.raw_write(bytes.data(), 8182);
    EXPECT_EQ(w.capacity(), 8192u);
    w.raw_write(bytes.data(), 1);
    EXPECT_EQ(w.capacity(), 16384u);
    EXPECT_EQ(w.size(), 8193u);

    Memory_Writer big(true);
    big.raw_write(bytes.data(), 100000);
    // A write larger than the first buffer size gets just the room it needs. One byte more then
    // grows it by a tenth, from 100000 to 110000.
    EXPECT_EQ(big.capacity(), 100000u);
    big.raw_write(bytes.data(), 1);
    EXPECT_EQ(big.capacity(), 110000u);

    Memory_Writer sized(true);
    sized.resize(20);
    EXPECT_EQ(sized.size(), 20u);
    // resize() changes the size but not the position, so the next write would still start at the
    // beginning.
    EXPECT_EQ(sized.position(), 0u);
    EXPECT_EQ(sized.capacity(), 8192u);
}

TEST(Streams, MemoryWriterLeavesItsBufferToTheTaker) {
    unsigned char* taken = nullptr;
    std::uint32_t size = 0;
    {
        // With false the writer does not free its buffer. The pointer and the size are taken
        // before the scope ends, and the block stays valid after the writer is gone.
        Memory_Writer w(false);
        w.raw_write("hello", 5);
        taken = w.buffer();
        size = w.size();
    }
    ASSERT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(taken, "hello", 5), 0);
    // From here the buffer belongs to the caller, who has to release it with free() and not with
    // delete[].
    std::free(taken);
}

TEST(Streams, FileWriterReportsAFailedFlushAtClose) {
    // On Linux every write to this device fails for lack of space. Five bytes stay in the stream's
    // buffer, so raw_write() succeeds and the error appears only when close() flushes.
    IO::File_Writer full("/dev/full");
    full.raw_write("small", 5);
    error_seen const e = raised([&] { full.close(); });
    EXPECT_EQ(e.code, ERR_WRITE_ERROR);
    EXPECT_TRUE(mentions(e, "close", ": error writing to file.")) << e.what;
    // After the failed close the writer counts as closed, so a second call has nothing to flush
    // and raises nothing.
    full.close();
}

} // namespace

} // namespace io_test_cases
