// The older detection files' readers on counts whose sizes overflow or whose loops would run far past
// the data: each is refused before anything is sized or looped over from it.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/detection/models/legacy_model_io.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/memory_io.hpp"
#include "crafted_model_files.hpp"

namespace legacy_model_io_test_cases {

namespace {

using crafted_model_files::put32;
using crafted_model_files::put8;

// Counts the reads made of it.
class counting_reader : public Memory_Reader {
  public:
    counting_reader(std::string const& bytes) : Memory_Reader(bytes.data(), int(bytes.size())) {}
    void raw_read(void* buffer, int length) override {
        ++reads;
        Memory_Reader::raw_read(buffer, length);
    }
    long reads = 0;
};

// A tree feature of features.bin up to its projection, whose rows and columns come next.
std::string tree_feature_before_projection() {
    std::string f;
    put32(f, 7); // feature id
    put32(f, 0); // two empty lists
    put32(f, 0);
    put32(f, 0);                           // extra value
    put8(f, 6);                            // quantizer type
    put8(f, 0);                            // skipped
    for (std::uint8_t b : {0, 0, 1, 0, 1}) // a leaf root: value, rank, kind, leaf
        put8(f, b);
    put8(f, 0); // normalize
    put8(f, 1); // project
    return f;
}

TEST(LegacyModelIo, ProjectionCountsAreCheckedAgainstTheBytesLeftWhateverTheOtherCount) {
    struct projection_case {
        char const* what;
        std::int32_t rows, columns;
        bool reads;
    };
    projection_case const cases[] = {
        {"300000000 rows of no columns", 300000000, 0, false},
        {"no rows of 300000000 columns", 0, 300000000, false},
        {"3 rows of no columns", 3, 0, true},
        {"a 2 x 2 projection", 2, 2, true},
    };
    for (projection_case const& c : cases) {
        std::string bytes = tree_feature_before_projection();
        put32(bytes, c.rows);
        put32(bytes, c.columns);
        for (std::int64_t i = 0; i < std::int64_t(c.rows) * c.columns; ++i)
            put32(bytes, 0);
        put8(bytes, 0); // tree flag, tree value
        put32(bytes, -1);
        for (int i = 0; i < 3; ++i) // the extra pair; the coefficient: level, orientation, y, x, level pad
            put32(bytes, 0);
        put8(bytes, 0);
        for (int i = 0; i < 3; ++i)
            put32(bytes, 0);
        for (int i = 0; i < 5; ++i) // offsets, flags, weights, coefficients: none
            put32(bytes, 0);
        counting_reader reader(bytes);
        try {
            legacy_model_io::ada_detection_feature_t const f = legacy_model_io::read_next_feature(reader);
            EXPECT_TRUE(c.reads) << c.what << ": read";
            EXPECT_EQ(f.projection.height(), c.rows) << c.what;
        } catch (Exception const& e) {
            EXPECT_FALSE(c.reads) << c.what << ": " << e.what();
            EXPECT_EQ(e.code(), ERR_READ_ERROR) << c.what << ": " << e.what();
        }
        // Whatever the counts, the reads stay a handful per field, never one per row.
        EXPECT_LT(reader.reads, 100) << c.what;
    }
}

TEST(LegacyModelIo, TableSizesBeyondSixtyFourBitsAreShortReads) {
    struct table_case {
        char const* what;
        std::int32_t y_lo, x_lo, q_lo, y_hi, x_hi, q_hi;
    };
    table_case const cases[] = {
        // 2^15 x 2^15 cells of 2^32 values: 4 bytes each make 2^64, which wraps to 0.
        {"cells times values times 4 past 2^64", 0, 0, INT32_MIN, 32767, 32767, INT32_MAX},
        {"rows times columns past 2^63", INT32_MIN, INT32_MIN, 0, INT32_MAX, INT32_MAX, 0},
    };
    std::string const path = testing::TempDir() + "legacy_tables_" + std::to_string(getpid()) + ".bin";
    for (table_case const& c : cases) {
        std::string bytes;
        put32(bytes, 1); // stages
        put32(bytes, 1); // tables
        for (std::int32_t v : {c.y_lo, c.x_lo, c.q_lo, c.y_hi, c.x_hi, c.q_hi})
            put32(bytes, v);
        put32(bytes, 0);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
        }
        try {
            legacy_model_io::read_log_likelihood_file(path);
            ADD_FAILURE() << c.what << ": read";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_READ_ERROR) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("error reading from file"), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
    std::remove(path.c_str());
}

} // namespace

} // namespace legacy_model_io_test_cases
