// The legacy float-matrix reader.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/legacy_io.hpp"
#include "core/general/io/memory_io.hpp"

namespace legacy_io_test_cases {

namespace {

namespace fs = std::filesystem;

// Feeds byte strings to the float-matrix reader and checks the rectangle, the samples and the
// number of bytes consumed. le and lef copy the four bytes of a value as they lie in memory, and
// the tests join these pieces into whole inputs read through Memory_Reader. One case goes through
// a path instead, with a file that a Python script writes into a temporary directory. code_of
// turns a raised Exception into its number, so that truncated or missing input can be compared
// with ERR_READ_ERROR.
std::string le(std::int32_t v) {
    return std::string(reinterpret_cast<char const*>(&v), 4);
}
std::string lef(float v) {
    return std::string(reinterpret_cast<char const*>(&v), 4);
}

int code_of(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return e.code();
    }
    // Zero means that f returned normally; exceptions of other types are not caught here.
    return 0;
}

TEST(LegacyIo, ReadsAFloatMatrix) {
    // The header is two starts, then two inclusive ends. All zeros gives 0 - 0 + 1 = 1 row and
    // column, so one sample follows and reading stops at 16 + 4 = 20.
    std::string const one = le(0) + le(0) + le(0) + le(0) + lef(2.5f);
    Memory_Reader r(one.data(), int(one.size()));
    Float_Matrix m = legacy_io::read_float_matrix(r);
    EXPECT_EQ(m.get_rect(), (Rect_Generic<int>{0, 0, 1, 1}));
    EXPECT_EQ(m(0, 0), 2.5f);
    EXPECT_EQ(r.position(), 20);

    // Written by the independent Python fixture writer: value = row * 100 + column + 0.25.
    std::string const dir =
        (fs::temp_directory_path() / ("vmk_legacy_" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(VL_SOURCE_DIR) +
                           "/tools/visimark/data_form.py fixtures " + dir)
                              .c_str()),
              0);
    Float_Matrix f = legacy_io::read_float_matrix(dir + "/float_matrix.bin");
    fs::remove_all(dir);
    EXPECT_EQ(f.get_rect(), (Rect_Generic<int>{10, 5, 3, 2}));
    for (int row = 5; row <= 6; ++row)
        for (int col = 10; col <= 12; ++col)
            EXPECT_EQ(f(row, col), float(row * 100 + col) + 0.25f) << "(" << row << ", " << col << ")";

    // The first header has an extent of 4 - 5 + 1 = 0, the second one of -3 - 3 + 1 = -5, so zero
    // and negative extents must both give an empty matrix.
    for (std::string const& empty : {le(5) + le(0) + le(4) + le(0), le(0) + le(3) + le(0) + le(-3)}) {
        Memory_Reader e(empty.data(), int(empty.size()));
        Float_Matrix none = legacy_io::read_float_matrix(e);
        EXPECT_EQ(none.capacity(), 0);
        EXPECT_EQ(e.position(), 16) << "an empty range reads no samples";
    }
}

TEST(LegacyIo, AnnouncedSamplesBeyondTheDataFailBeforeAllocating) {
    // 2^15 x 2^15 = 2^30 samples announced in a 20-byte file.
    std::string const bytes = le(0) + le(0) + le(32767) + le(32767) + lef(1.0f);
    Memory_Reader r(bytes.data(), int(bytes.size()));
    EXPECT_EQ(code_of([&] { legacy_io::read_float_matrix(r); }), ERR_READ_ERROR);
    // Only 8 of the 16 header bytes are present.
    std::string const short_header = le(0) + le(0);
    Memory_Reader s(short_header.data(), int(short_header.size()));
    EXPECT_EQ(code_of([&] { legacy_io::read_float_matrix(s); }), ERR_READ_ERROR);
    EXPECT_EQ(code_of([] { legacy_io::read_float_matrix(std::string("/nonexistent/matrix.bin")); }),
              ERR_READ_ERROR);
}

} // namespace

} // namespace legacy_io_test_cases
