// Sparse score matrices in the configurations the library uses: symmetric access, ignore ranges, row and
// column removal, the dictionary form (with the independent Python reader) and refused input.

#include <cfloat>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/types/sparse_matrix.hpp"

namespace {

namespace fs = std::filesystem;

// Returns 0 when the call does not throw, and leaves the message untouched in that case.
// Exceptions of other types pass through and fail the test in GoogleTest.
int error_code_of(auto&& call, std::string* message = nullptr) {
    try {
        call();
    } catch (Exception const& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return 0;
}

// The arguments are x range, y range, symmetry, ignore range start and end, then the default. An
// ignore range from 0 to -2 is empty, so even a value equal to the default is stored.
Sparse_Matrix classification(int cols, int rows) {
    return Sparse_Matrix({0, cols - 1}, {0, rows - 1}, false, 0.0f, -2.0f, 0.0f);
}
// The narrow ignore range around -1.5 contains the default, so writing the default removes an
// entry instead of storing it.
Sparse_Matrix similarity(int n, bool symmetric) {
    return Sparse_Matrix({0, n - 1}, {0, n - 1}, symmetric, -1.5001f, -1.4999f, -1.5f);
}
// Everything up to and including t is ignored and t is also the default, so only scores above the
// threshold take up space.
Sparse_Matrix clusterer(int n, float t) {
    return Sparse_Matrix({0, n - 1}, {0, n - 1}, true, -FLT_MAX, t, t);
}

// Every value, row by row.
std::vector<std::vector<float>> values(Sparse_Matrix const& m) {
    // Reads through get_value, so missing entries appear as the default and a symmetric matrix
    // comes out in full, mirrored half included. The ranges are inclusive, hence <=.
    std::vector<std::vector<float>> out;
    for (int r = m.get_y_range().first; r <= m.get_y_range().second; ++r) {
        out.emplace_back();
        for (int c = m.get_x_range().first; c <= m.get_x_range().second; ++c)
            out.back().push_back(m.get_value(r, c));
    }
    return out;
}

// Walks the stored entries row by row, so it tells an explicitly stored default from a missing
// value, which values() cannot. In a symmetric matrix a mirrored pair counts once, because only
// one row holds it.
int stored_count(Sparse_Matrix const& m) {
    int n = 0;
    for (int r = m.get_y_range().first; r <= m.get_y_range().second; ++r)
        for (auto it = m.row_begin(r); !it.at_end(); ++it)
            ++n;
    return n;
}

std::string python_view(Data_Dictionary const& d) {
    std::string t = (fs::temp_directory_path() / "vmk_matrix_XXXXXX").string();
    fs::path const dir = ::mkdtemp(t.data());
    d.write((dir / "d.data").string());
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/visimark/data_json.py " + (dir / "d.data").string();
    std::string out;
    // The deleter closes the pipe when the function returns, and the exit status is not looked at.
    // A script that fails, or a popen that returns null, shows up as text that differs from the
    // expected JSON.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    // The loop above has read up to the end of the output, so the script is done with the file
    // before its directory goes.
    fs::remove_all(dir);
    return out;
}

TEST(Sparse_Matrix, default_matrix) {
    Sparse_Matrix m;
    // The empty range is 0 to -2, so a length computed as end - start + 1 is -1, not 0. That is
    // the -1 x -1 in the printed size below.
    EXPECT_EQ(m.get_x_range(), (std::pair<int, int>{0, -2}));
    EXPECT_EQ(m.get_y_range(), (std::pair<int, int>{0, -2}));
    std::ostringstream text;
    text << m;
    EXPECT_EQ(text.str(), "sparse matrix{tl: (0, 0), br: (-2, -2), size: (-1 x -1)} default: 0\n");
    Data_Dictionary const d = m.to_data_dictionary();
    Array<Data_Dictionary> rows;
    d.get("rows", rows);
    EXPECT_EQ(rows.size(), 0);
    // Loading has to accept zero rows for a range whose computed length is -1; a strict comparison
    // of the two numbers would refuse the matrix's own output.
    Sparse_Matrix const back = Sparse_Matrix::from_data_dictionary(d);
    EXPECT_EQ(back.get_y_range(), (std::pair<int, int>{0, -2}));
}

TEST(Sparse_Matrix, symmetric_access_and_ignore_ranges) {
    Sparse_Matrix m = similarity(6, true);
    m.set_value(5, 2, 0.75f);
    EXPECT_TRUE(m.has_value(2, 5));
    EXPECT_EQ(m.get_value(2, 5), 0.75f);
    EXPECT_EQ(m.get_value(5, 2), 0.75f);
    // The row of 2 holds the entry; row 5 covers only column 5.
    EXPECT_EQ(m.get_row(2).range_start(), 2);
    EXPECT_EQ(m.get_row(5).range_start(), 5);
    std::vector<std::pair<int, float>> row2;
    for (auto it = m.row_begin(2); !it.at_end(); ++it)
        row2.push_back(*it);
    // The iterator yields only what the row itself holds, with the real column index 5 and not an
    // offset from the row's start.
    EXPECT_EQ(row2, (std::vector<std::pair<int, float>>{{5, 0.75f}}));

    // Values inside the ignore range are not stored, the bounds included; the default reads back.
    struct {
        float value;
        bool stored;
    } const cases[] = {{-1.5f, false},  {-1.5001f, false}, {-1.4999f, false},
                       {-1.502f, true}, {-1.498f, true},   {0.0f, true}};
    for (auto const& c : cases) {
        // Storing 0.5 first makes the check stronger: an ignored value has to erase the old entry,
        // not merely be skipped. The second write uses the mirrored indexes and must reach the
        // same cell.
        m.set_value(1, 3, 0.5f);
        m.set_value(3, 1, c.value);
        EXPECT_EQ(m.has_value(1, 3), c.stored) << c.value;
        if (!c.stored) {
            EXPECT_EQ(m.get_value(1, 3), -1.5f) << c.value;
        }
    }
    // With the empty ignore range every value is stored, 0 included; values in 1/1024 steps, saturated.
    Sparse_Matrix k = classification(100, 3);
    k.set_value(0, 0, 0.0f);
    k.set_value(0, 1, 0.7f);
    k.set_value(0, 2, -0.7f);
    k.set_value(0, 3, 40.0f);
    EXPECT_TRUE(k.has_value(0, 0));
    // 0.7 x 1024 = 716.8 is cut to 716, and 716 / 1024 = 0.69921875. The cut is towards zero, so
    // the negative value mirrors it. 40 is limited to 32767 / 1024 = 31.9990234375.
    EXPECT_EQ(k.get_value(0, 1), 0.69921875f);
    EXPECT_EQ(k.get_value(0, 2), -0.69921875f);
    EXPECT_EQ(k.get_value(0, 3), 31.9990234375f);
    // A copy shares the rows.
    Sparse_Matrix copy = k;
    // The cell had no entry when the copy was made, so later additions are shared too, not just
    // the values present at that time. A plain copy therefore cannot serve as a snapshot.
    copy.set_value(2, 50, 1.0f);
    EXPECT_EQ(k.get_value(2, 50), 1.0f);
}

TEST(Sparse_Matrix, minus_32_is_a_value_only_in_sparse_rows) {
    Sparse_Matrix m = classification(10, 2);
    m.set_value(0, 0, -32.0f);
    EXPECT_EQ(m.get_value(0, 0), -32.0f);
    // Five more columns make six entries in a row of ten. As 2 x 6 > 10, the row changes to its
    // dense form, where -32 marks a column without a value.
    for (int c = 1; c <= 5; ++c)
        m.set_value(0, c, 1.0f);
    ASSERT_FALSE(m.get_row(0).is_sparse());
    // The change of form turned the stored -32 into the marker, so the entry is gone and the read
    // falls back to the default 0.
    EXPECT_FALSE(m.has_value(0, 0));
    EXPECT_EQ(m.get_value(0, 0), 0.0f);
}

TEST(Sparse_Matrix, a_row_made_dense_reads_and_fills_as_before) {
    // A symmetric row holds the columns from its own index on: its dense form covers exactly those.
    Sparse_Matrix s = similarity(6, true);
    // Row 2 covers columns 2 to 5. With this entry and the next it holds two of four, and 2 x 2 >
    // 4 is false, so it is still sparse when make_row_dense is called.
    s.set_value(2, 4, 0.5f);
    s.set_value(5, 2, -0.25f);
    s.make_row_dense(2);
    ASSERT_FALSE(s.get_row(2).is_sparse());
    EXPECT_EQ(s.get_value(4, 2), 0.5f);
    EXPECT_EQ(s.get_value(2, 5), -0.25f);
    // Column 3 never got a value: the dense slot holds the marker, which has to read as the matrix
    // default and not as -32.
    EXPECT_EQ(s.get_value(2, 3), -1.5f);
    EXPECT_FALSE(s.has_value(2, 3));
    // The mirrored write lands in row 2, column 3, now a plain slot of the dense row.
    s.set_value(3, 2, 1.0f);
    s.set_value(2, 4, -1.5f); // inside the ignore range: the value goes
    std::vector<std::pair<int, float>> stored;
    for (auto it = s.row_begin(2); !it.at_end(); ++it)
        stored.push_back(*it);
    // Iterating a dense row skips the slots that carry the marker, so columns 2 and 4 do not
    // appear and the list looks as it would for a sparse row.
    EXPECT_EQ(stored, (std::vector<std::pair<int, float>>{{3, 1.0f}, {5, -0.25f}}));
    EXPECT_TRUE(s.get_row(1).is_sparse());
}

TEST(Sparse_Matrix, indexes_outside_the_ranges_are_refused) {
    Sparse_Matrix m = classification(4, 3);
    Sparse_Matrix s = similarity(4, true);
    // In the symmetric matrix an index too large in either position has to be refused, whichever
    // way the pair is swapped for storage.
    struct {
        char const* name;
        // The row comes first in these calls: (3, 0) is one row past 0 to 2, and (0, 4) one column
        // past 0 to 3. The lambdas capture by reference, so both matrices have to outlive the
        // table.
        std::function<void()> call;
    } const calls[] = {
        {"get_value", [&] { m.get_value(3, 0); }},        {"get_value", [&] { m.get_value(0, 4); }},
        {"set_value", [&] { m.set_value(-1, 0, 1); }},    {"set_value", [&] { m.set_value(0, -5, 1); }},
        {"has_value", [&] { m.has_value(0, 9); }},        {"clear_value", [&] { m.clear_value(9, 0); }},
        {"get_value", [&] { s.get_value(6, 1); }},        {"set_value", [&] { s.set_value(1, 4, 1); }},
        {"row_begin", [&] { m.row_begin(3); }},           {"get_row", [&] { m.get_row(-1); }},
        {"make_row_dense", [&] { s.make_row_dense(4); }},
    };
    for (auto const& c : calls) {
        std::string message;
        EXPECT_EQ(error_code_of(c.call, &message), ERR_UNIMPLEMENTED) << c.name;
        // The message must name the matrix method that was called. An error raised by the row
        // underneath would name that row's own operation, such as get(), and fail here.
        EXPECT_NE(message.find(std::string("in function ") + c.name + "()"), std::string::npos) << message;
    }
}

TEST(Sparse_Matrix, removal_of_rows_and_columns) {
    // Row r carries the value r in column 1, so after a removal the values show which original
    // rows are left. A new matrix is built for each case because copies share their rows.
    auto numbered = [] {
        Sparse_Matrix m({0, 2}, {0, 9}, false, -1.5001f, -1.4999f, -1.5f);
        for (int r = 0; r <= 9; ++r)
            m.set_value(r, 1, float(r));
        return m;
    };
    auto column1 = [](Sparse_Matrix const& m) {
        std::vector<float> out;
        for (int r = 0; r <= m.get_y_range().second; ++r)
            out.push_back(m.get_value(r, 1));
        return out;
    };
    // An empty column1 means that the column is not compared. It is used when column 0 goes, since
    // the numbers then move to column 0.
    struct {
        char const* what;
        std::vector<int> rows, cols;
        std::vector<float> column1;
        std::pair<int, int> x_range, y_range;
    } const cases[] = {
        {"row 7", {7}, {}, {0, 1, 2, 3, 4, 5, 6, 8, 9}, {0, 2}, {0, 8}},
        {"rows 4 and 3, unsorted", {4, 3}, {}, {0, 1, 2, 5, 6, 7, 8, 9}, {0, 2}, {0, 7}},
        {"outside the ranges", {10, -1}, {3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 2}, {0, 9}},
        {"column 0", {}, {0}, {}, {0, 1}, {0, 9}},
    };
    for (auto const& c : cases) {
        Sparse_Matrix m = numbered();
        Array<int> rows(int(c.rows.size())), cols(int(c.cols.size()));
        for (int i = 0; i < rows.size(); ++i)
            rows[i] = c.rows[i];
        for (int i = 0; i < cols.size(); ++i)
            cols[i] = c.cols[i];
        // The listed indexes refer to the numbering before the call: rows 4 and 3 leave 0, 1, 2, 5
        // and so on. Removing 3 first and then 4 would take the old row 5 instead. Indexes outside
        // the ranges are skipped without an error, unlike in single accesses.
        m.remove_rows_and_columns(rows, cols);
        EXPECT_EQ(m.get_x_range(), c.x_range) << c.what;
        EXPECT_EQ(m.get_y_range(), c.y_range) << c.what;
        if (!c.column1.empty()) {
            EXPECT_EQ(column1(m), c.column1) << c.what;
        }
        if (!c.rows.empty()) {
            // The list {4, 3} would start with 3 if it were sorted in place, so any sorting has to
            // work on separate storage.
            EXPECT_EQ(rows[0], c.rows[0]) << c.what << ": the caller's list was reordered";
        }
    }
    // Column 0 gone: the old column 1 is now column 0.
    Sparse_Matrix m = numbered();
    m.remove_column(0);
    EXPECT_EQ(m.get_value(6, 0), 6.0f);

    // The classification configuration stores its default explicitly after a removal; the similarity
    // configuration does not (its default lies in the ignore range).
    Sparse_Matrix k = classification(3, 3);
    k.set_value(0, 0, 0.5f);
    k.remove_row(2);
    // Two rows of three columns remain and all six cells are stored, though only one was set. Code
    // that treats a stored entry as a real score must allow for this after a removal.
    EXPECT_EQ(stored_count(k), 6);
    EXPECT_TRUE(k.has_value(1, 2));
    Sparse_Matrix s = similarity(3, false);
    s.set_value(0, 0, 0.5f);
    s.remove_row(2);
    EXPECT_EQ(stored_count(s), 1);

    // A symmetric matrix drops an item by its row and column.
    Sparse_Matrix y = similarity(4, true);
    y.set_value(0, 3, 0.25f);
    y.set_value(1, 3, 0.5f);
    y.set_value(0, 1, 0.125f);
    // Items 0, 2 and 3 become 0, 1 and 2, so the 0.25 between 0 and 3 is now at (0, 2) and its
    // mirror. The two scores that involved item 1 are gone.
    y.remove_row_and_column(1, 1);
    EXPECT_EQ(values(y), (std::vector<std::vector<float>>{
                             {-1.5f, -1.5f, 0.25f}, {-1.5f, -1.5f, -1.5f}, {0.25f, -1.5f, -1.5f}}));
}

TEST(Sparse_Matrix, add_to_value_in_the_clusterer_configuration) {
    float const t = 0.25f;
    Sparse_Matrix m = clusterer(4, t);
    // The missing entry counts as the default, so the sum is 0.25 + 0.5 = 0.75, not 0.5. The index
    // order does not matter, as the next call shows.
    m.add_to_value(2, 1, 0.5f);
    EXPECT_TRUE(m.has_value(1, 2));
    EXPECT_EQ(m.get_value(1, 2), 0.75f);
    // 0.75 - 0.5 = 0.25 equals the end of the ignore range, which is inclusive, so the existing
    // entry is removed and the read gives the default t.
    m.add_to_value(1, 2, -0.5f);
    EXPECT_FALSE(m.has_value(1, 2)) << "a sum at the threshold is not stored";
    EXPECT_EQ(m.get_value(1, 2), t);
    // 0.25 - 1 = -0.75 lies inside the ignore range, so no entry is created.
    m.add_to_value(0, 3, -1.0f);
    EXPECT_FALSE(m.has_value(0, 3));
}

TEST(Sparse_Matrix, printed_form) {
    Sparse_Matrix m({1, 3}, {0, 1}, false, 0.0f, -2.0f, -1.0f);
    // The columns run from 1 to 3, so column 2 is the middle one in the printed table. Fields are
    // ten characters wide and missing entries print as the default.
    m.set_value(0, 2, 0.5f);
    m.set_value(1, 3, 2.0f);
    std::ostringstream text;
    text << m;
    EXPECT_EQ(text.str(), "sparse matrix{tl: (1, 0), br: (3, 1), size: (3 x 2)} default: -1\n"
                          "        -1       0.5        -1\n"
                          "        -1        -1         2\n");
}

TEST(Sparse_Matrix, dictionary_form_round_trips_and_reads_in_python) {
    Sparse_Matrix m = similarity(3, true);
    // Row 0 covers three columns and holds one entry; 2 x 1 > 3 is false, so it stays sparse and
    // is written as index and value pairs, here 2.0 and 0.5. Row 2 covers only column 2 and has an
    // empty list.
    m.set_value(0, 2, 0.5f);
    m.set_value(1, 1, 0.25f);
    m.set_value(1, 2, 0.75f);
    m.set_value(1, 2, -1.5f);
    Data_Dictionary const d = m.to_data_dictionary();
    std::string const row0 = R"({"row":["DICTIONARY",{"is_sparse":["INT",1],"range_end":["INT",2],)"
                             R"("range_start":["INT",0],"sparse_vector":["FLOAT_ARRAY",[2.0,0.5]]}]})";
    std::string const row1 = R"({"row":["DICTIONARY",{"dense_vector":["FLOAT_ARRAY",[0.25,-32.0]],)"
                             R"("is_sparse":["INT",0],"range_end":["INT",2],"range_start":["INT",1]}]})";
    std::string const row2 = R"({"row":["DICTIONARY",{"is_sparse":["INT",1],"range_end":["INT",2],)"
                             R"("range_start":["INT",2],"sparse_vector":["FLOAT_ARRAY",[]]}]})";
    // Row 1 covers columns 1 and 2: its second value made it dense, and clearing left the marker.
    EXPECT_EQ(python_view(d),
              R"({"default_value":["FLOAT",-1.5],"ignore_range_end":["FLOAT",-1.499899983406067],)"
              R"("ignore_range_start":["FLOAT",-1.500100016593933],"is_symmetric":["INT",1],)"
              R"("rows":["DICTIONARY_ARRAY",[)" +
                  row0 + "," + row1 + "," + row2 +
                  R"(]],"x_range_end":["INT",2],"x_range_start":["INT",0],"y_range_end":["INT",2],)"
                  R"("y_range_start":["INT",0]})"
                  "\n");
    Sparse_Matrix const back = Sparse_Matrix::from_data_dictionary(d);
    EXPECT_TRUE(back.is_symmetric());
    EXPECT_EQ(back.ignore_range_start(), -1.5001f);
    EXPECT_EQ(back.ignore_range_end(), -1.4999f);
    EXPECT_EQ(back.default_value(), -1.5f);
    EXPECT_EQ(values(back), values(m));
    // Equal values alone would not notice an entry that was stored as an explicit default on one
    // side and missing on the other, so the stored entries are counted as well.
    EXPECT_EQ(stored_count(back), stored_count(m));
}

// Writes the matrix fields with an empty ignore range but no "rows" key. Both range ends are
// inclusive, so y from 0 to 2 announces three rows.
Data_Dictionary header(int y_start, int y_end, int x_end, int symmetric) {
    Data_Dictionary d;
    d.set("x_range_start", 0);
    d.set("x_range_end", x_end);
    d.set("y_range_start", y_start);
    d.set("y_range_end", y_end);
    d.set("is_symmetric", symmetric);
    d.set("ignore_range_start", 0.0f);
    d.set("ignore_range_end", -2.0f);
    d.set("default_value", 0.0f);
    return d;
}

TEST(Sparse_Matrix, malformed_dictionaries_are_refused) {
    auto with_rows = [](Data_Dictionary d, std::vector<std::pair<int, int>> ranges) {
        Array<Data_Dictionary> rows(int(ranges.size()));
        // A row is wrapped in a dictionary of its own under the key "row", the nesting that
        // to_data_dictionary writes.
        for (int i = 0; i < rows.size(); ++i)
            rows[i].set("row", Sparse_Vector(ranges[i].first, ranges[i].second).to_data_dictionary());
        d.set("rows", rows);
        return d;
    };
    struct {
        char const* what;
        Data_Dictionary d;
        int code;
    } const cases[] = {
        {"fewer rows than the range", with_rows(header(0, 2, 3, 0), {{0, 3}, {0, 3}}), ERR_IO_ERROR},
        {"more rows than the range", with_rows(header(0, 0, 3, 0), {{0, 3}, {0, 3}}), ERR_IO_ERROR},
        {"a row with another range", with_rows(header(0, 1, 3, 0), {{0, 3}, {0, 2}}), ERR_IO_ERROR},
        {"a symmetric row over all columns", with_rows(header(0, 1, 3, 1), {{0, 3}, {0, 3}}), ERR_IO_ERROR},
        {"no rows key", header(0, 1, 3, 0), ERR_KEY_NOT_FOUND},
    };
    // The row count must match the announced range exactly, and the individual row ranges must fit
    // the symmetry flag: for columns 0 to 3, row 1 of a symmetric matrix covers 1 to 3, so a row
    // over 0 to 3 is refused.
    for (auto const& c : cases)
        EXPECT_EQ(error_code_of([&] { Sparse_Matrix::from_data_dictionary(c.d); }), c.code) << c.what;
    // The symmetric row ranges that the matrix gives are accepted.
    EXPECT_EQ(error_code_of([&] {
                  Sparse_Matrix::from_data_dictionary(with_rows(header(0, 1, 3, 1), {{0, 3}, {1, 3}}));
              }),
              0);
}

// Two billion announced rows with an empty "rows" array: refused at once, without a large allocation.
// The child process runs under an address-space limit a little above what it already maps.
TEST(Sparse_Matrix, a_huge_announced_row_range_allocates_nothing) {
    // 0 to 2147483646 is 2147483647 rows, the largest count an int can hold, so computing the
    // length does not itself overflow.
    Data_Dictionary d = header(0, 2147483646, 3, 0);
    d.set("rows", Array<Data_Dictionary>(0));
    // The memory limit applies to a whole process and could disturb later tests, so it is set in a
    // child. The child leaves through _exit and does not go on to run the remaining tests.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        long long mapped_kb = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) mapped_kb = std::stoll(line.substr(7));
        // VmSize is in kB, so 256 x 1024 adds 256 MiB, and the last factor turns the sum into
        // bytes. The limit is relative because a fixed one below what is already mapped would make
        // ordinary small allocations fail.
        rlim_t const limit = rlim_t(mapped_kb + 256 * 1024) * 1024;
        rlimit const r{limit, limit};
        ::setrlimit(RLIMIT_AS, &r);
        int code = 0;
        try {
            Sparse_Matrix::from_data_dictionary(d);
        } catch (Exception const& e) {
            // Only ERR_IO_ERROR leads to exit status 0. A normal return leaves the code at 0, and
            // a std::bad_alloc from hitting the limit sets it to -1; both exit with 1.
            code = e.code();
        } catch (...) {
            code = -1;
        }
        ::_exit(code == ERR_IO_ERROR ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has not exited normally, so a crash counts as a failure as well
    // as a wrong exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "expected ERR_IO_ERROR from the child, got status " << status;
}

} // namespace
