// Sparse vectors: the switch to the dense form, bucket and block growth, the 1/1024 encoding, the
// dictionary form read by the independent Python reader, the printed form and refused input.

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/data_dictionary.hpp"
#include "core/types/sparse_vector.hpp"

namespace sparse_vector_test_cases {

namespace {

namespace fs = std::filesystem;

int error_code_of(auto&& call, std::string* message = nullptr) {
    try {
        call();
    } catch (Exception const& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return 0;
}

// Collects the stored pairs through the iterator, which hides whether the vector is sparse or
// dense, so the same comparison serves both forms.
std::vector<std::pair<int, float>> entries(Sparse_Vector const& v) {
    std::vector<std::pair<int, float>> out;
    for (auto it = v.begin(); !it.at_end(); ++it)
        out.push_back(*it);
    return out;
}

// The dictionary's "DATA" bytes as canonical JSON from the independent Python reader.
std::string python_view(Data_Dictionary const& d) {
    std::string t = (fs::temp_directory_path() / "vmk_sparse_XXXXXX").string();
    // A directory per call keeps test processes that run at the same time from overwriting each
    // other's file.
    fs::path const dir = ::mkdtemp(t.data());
    d.write((dir / "d.data").string());
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/visimark/data_json.py " + (dir / "d.data").string();
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()))
        out += buffer;
    fs::remove_all(dir);
    return out;
}

TEST(Sparse_Vector, switches_to_the_dense_form_past_half_the_range) {
    // The vector turns dense when twice the number of stored indexes exceeds the length of the
    // range. Five of ten stay sparse (10 > 10 is false), one of one changes (2 > 1), two of three
    // change (4 > 3), and three of 201 do not come near it.
    struct {
        int start, end;
        std::vector<int> sets;
        bool sparse_after;
    } const cases[] = {
        {0, 9, {0, 1, 2, 3, 4}, true},
        {0, 9, {0, 1, 2, 3, 4, 4, 4, 0}, true}, // overwriting never switches by itself
        {0, 9, {0, 1, 2, 3, 4, 9}, false},      // the 6th distinct index: 2 x 6 > 10
        {5, 5, {5}, false},                     // a one-index range at the first set
        {2, 4, {3, 4}, false},
        {-100, 100, {-100, 100, 0}, true},
    };
    for (auto const& c : cases) {
        Sparse_Vector v(c.start, c.end);
        for (int i : c.sets)
            v.set(i, 0.5f);
        std::string const what = "range [" + std::to_string(c.start) + ", " + std::to_string(c.end) +
                                 "] after " + std::to_string(c.sets.size()) + " sets";
        EXPECT_EQ(v.is_sparse(), c.sparse_after) << what;
        // The indexes set before the switch have to be carried over into the dense form.
        for (int i : c.sets)
            EXPECT_TRUE(v.has_value(i)) << what << ", index " << i;
        if (!v.is_sparse()) {
            // The dense form has no buckets, so a count above 0 would mean that the sparse storage
            // was left behind.
            EXPECT_EQ(v.bucket_count(), 0) << what;
        }
    }
}

TEST(Sparse_Vector, buckets_and_block_capacities) {
    Sparse_Vector v(0, 1000);
    v.set(200, 1.0f);
    // A bucket covers 64 indexes, and 200 / 64 = 3 puts this one in the fourth. The list grows
    // only as far as needed, not to the 16 buckets the full range would take, and the empty ones
    // before it have no block.
    EXPECT_EQ(v.bucket_count(), 4);
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(v.bucket_capacity(b), 0) << "bucket " << b;
    EXPECT_EQ(v.bucket_capacity(3), 2);
    EXPECT_EQ(entries(v), (std::vector<std::pair<int, float>>{{200, 1.0f}}));

    // One bucket filled key by key (in reverse, so every insert shifts): the capacity after each insert.
    Sparse_Vector w(0, 1000);
    // Blocks start at 2 entries and grow by 4; from 58 the next step is 64, the most a bucket can
    // hold, instead of 62. Only changes are recorded, so the list shows at which sizes a new block
    // was made.
    std::vector<int> capacities;
    for (int k = 63; k >= 0; --k) {
        // k / 64 is 16k / 1024, which the encoding holds exactly, so the values can be compared
        // for equality further down. 64 entries are far below half of the 1001 indexes, so the
        // vector stays sparse.
        w.set(k, float(k) / 64.0f);
        if (capacities.empty() || capacities.back() != w.bucket_capacity(0))
            capacities.push_back(w.bucket_capacity(0));
    }
    EXPECT_EQ(capacities, (std::vector<int>{2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 58, 64}));
    EXPECT_EQ(w.count(), 64);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(w.get(k), float(k) / 64.0f) << "index " << k;

    // clear: a missing index does nothing; clearing shifts; the last entry frees the block.
    Sparse_Vector c(0, 1000);
    c.set(10, 0.25f);
    c.set(20, 0.5f);
    c.clear(11);
    EXPECT_EQ(c.count(), 2);
    c.clear(10);
    EXPECT_EQ(entries(c), (std::vector<std::pair<int, float>>{{20, 0.5f}}));
    c.clear(20);
    EXPECT_EQ(c.bucket_capacity(0), 0);
    EXPECT_EQ(c.count(), 0);

    // compact shrinks blocks to their entries.
    Sparse_Vector k(0, 1000);
    for (int i = 0; i < 3; ++i)
        k.set(i, 1.0f);
    // The third entry did not fit into the first block of 2, so the capacity went to 6; compact
    // then cuts it to the 3 in use.
    EXPECT_EQ(k.bucket_capacity(0), 6);
    k.compact();
    EXPECT_EQ(k.bucket_capacity(0), 3);
    EXPECT_EQ(entries(k).size(), 3u);
}

TEST(Sparse_Vector, values_in_1024ths_truncated_and_saturated) {
    struct {
        // The value is multiplied by 1024, cut towards zero and limited to 16 bits: 31.999 becomes
        // 32766 and reads back as 31.9980469, while 40 stops at 32767, just below 32.
        float in, out;
    } const cases[] = {
        {0.7f, 0.69921875f},    {-0.7f, -0.69921875f},   {1.5f, 1.5f},     {0.0f, 0.0f},
        {31.999f, 31.9980469f}, {40.0f, 31.9990234375f}, {-31.0f, -31.0f},
    };
    for (auto const& c : cases) {
        Sparse_Vector v(0, 100);
        v.set(7, c.in);
        EXPECT_EQ(v.get(7), c.out) << "stored " << c.in;
    }
    // -32.0 and below: a value in the sparse form, the no-value marker in the dense form.
    for (float low : {-32.0f, -40.0f}) {
        // One entry in a range of three keeps the vector sparse, as 2 > 3 is false, so to_dense
        // below makes the change explicitly. -40 is limited to -32768 / 1024 = -32 when it is
        // stored.
        Sparse_Vector v(0, 2);
        v.set(0, low);
        EXPECT_TRUE(v.has_value(0)) << low;
        EXPECT_EQ(v.get(0), -32.0f) << low;
        v.to_dense();
        EXPECT_FALSE(v.has_value(0)) << low;
        // After the conversion the index is still in range but has no value, so get fails with
        // ERR_FATAL, not with the code used for an index outside the range.
        EXPECT_EQ(error_code_of([&] { v.get(0); }), ERR_FATAL) << low;
    }
}

TEST(Sparse_Vector, indexes_outside_the_range_are_refused_in_the_operation_name) {
    Sparse_Vector sparse(10, 20);
    Sparse_Vector dense(10, 20);
    dense.set(10, 1.0f);
    dense.to_dense();
    ASSERT_FALSE(dense.is_sparse());
    // The indexes are the two neighbours of the range and the two extremes of int. The extremes
    // matter because subtracting the range start 10 from the lowest int would overflow; the check
    // has to compare the index itself.
    for (Sparse_Vector* v : {&sparse, &dense})
        for (int index : {9, 21, -2147483647 - 1, 2147483647}) {
            struct {
                char const* name;
                std::function<void()> call;
            } const calls[] = {{"get", [&] { v->get(index); }},
                               {"set", [&] { v->set(index, 1.0f); }},
                               {"has_value", [&] { v->has_value(index); }},
                               {"clear", [&] { v->clear(index); }}};
            for (auto const& c : calls) {
                std::string message;
                EXPECT_EQ(error_code_of(c.call, &message), ERR_UNIMPLEMENTED) << c.name << " " << index;
                // The error must carry the name of the operation that was called, so a range check
                // shared by several operations needs to be told which one it serves.
                EXPECT_NE(message.find(std::string("in function ") + c.name + "()"), std::string::npos)
                    << message;
                EXPECT_NE(message.find("[10, "), std::string::npos) << message;
            }
        }
    // The range check has to come before the bucket list is extended: set(2147483647) would
    // otherwise ask for millions of buckets before being refused.
    EXPECT_EQ(sparse.bucket_count(), 0) << "a refused set grew the bucket list";
    std::string message;
    // 15 lies inside the range but was not set. get has no default to return, so callers should
    // ask has_value first.
    EXPECT_EQ(error_code_of([&] { sparse.get(15); }, &message), ERR_FATAL);
    EXPECT_NE(message.find("request for invalid index in sparse vector."), std::string::npos) << message;
}

TEST(Sparse_Vector, printed_form) {
    Sparse_Vector dense(2, 4);
    dense.set(3, 0.25f);
    dense.set(4, 0.5f);
    ASSERT_FALSE(dense.is_sparse());
    std::ostringstream d;
    d << dense;
    // Fields are eight characters wide, indexes above values, with no newline at the end. A
    // missing value prints as INV in the dense form and as x in the sparse one.
    EXPECT_EQ(d.str(), "       2       3       4\n     INV    0.25     0.5");
    Sparse_Vector sparse(0, 3);
    sparse.set(1, -1.5f);
    std::ostringstream s;
    s << sparse;
    EXPECT_EQ(s.str(), "       0       1       2       3\n       x    -1.5       x       x");
}

TEST(Sparse_Vector, dictionary_form_round_trips_and_reads_in_python) {
    Sparse_Vector sparse(0, 1000);
    sparse.set(200, 0.7f);
    // Index 3 is set after 200 but written first, because the pairs come out in index order. Its
    // -32 is a real value here, while in the dense case below the -32 at index 2 means that
    // nothing is stored.
    sparse.set(3, -32.0f);
    Sparse_Vector dense(2, 4);
    dense.set(3, 0.25f);
    dense.set(4, 0.5f);
    struct {
        Sparse_Vector const* v;
        char const* json;
    } const cases[] = {
        {&sparse, R"({"is_sparse":["INT",1],"range_end":["INT",1000],"range_start":["INT",0],)"
                  R"("sparse_vector":["FLOAT_ARRAY",[3.0,-32.0,200.0,0.69921875]]})"},
        {&dense, R"({"dense_vector":["FLOAT_ARRAY",[-32.0,0.25,0.5]],"is_sparse":["INT",0],)"
                 R"("range_end":["INT",4],"range_start":["INT",2]})"},
    };
    for (auto const& c : cases) {
        Data_Dictionary const d = c.v->to_data_dictionary();
        EXPECT_EQ(python_view(d), std::string(c.json) + "\n");
        Sparse_Vector const back = Sparse_Vector::from_data_dictionary(d);
        // The form itself must survive, not just the values: a sparse vector loaded as dense would
        // lose the -32 entry.
        EXPECT_EQ(back.is_sparse(), c.v->is_sparse());
        EXPECT_EQ(back.range_start(), c.v->range_start());
        EXPECT_EQ(back.range_end(), c.v->range_end());
        EXPECT_EQ(entries(back), entries(*c.v));
    }
}

TEST(Sparse_Vector, malformed_dictionaries_are_refused) {
    // Builds the dictionary by hand so that it can hold what to_data_dictionary would not write.
    // The flag also picks the key under which the values go.
    auto make = [](int start, int end, int sparse, std::vector<float> values) {
        Data_Dictionary d;
        d.set("range_start", start);
        d.set("range_end", end);
        d.set("is_sparse", sparse);
        Array<float> a(int(values.size()));
        for (int i = 0; i < a.size(); ++i)
            a[i] = values[i];
        d.set(sparse ? "sparse_vector" : "dense_vector", a);
        return d;
    };
    // An index of 3e9 is beyond int, so it has to be checked before it is converted. NaN is
    // neither below nor above a limit, so a check written only as those two comparisons would let
    // it pass. The huge dense range must be refused because two values do not match its 2147483647
    // indexes.
    struct {
        char const* what;
        Data_Dictionary d;
        int code;
    } const cases[] = {
        {"odd sparse length", make(0, 9, 1, {1, 0.5f, 2}), ERR_IO_ERROR},
        {"pair below the range", make(5, 9, 1, {4, 0.5f}), ERR_IO_ERROR},
        {"pair above the range", make(5, 9, 1, {10, 0.5f}), ERR_IO_ERROR},
        {"pair far outside", make(0, 9, 1, {3e9f, 0.5f}), ERR_IO_ERROR},
        {"not a number", make(0, 9, 1, {std::numeric_limits<float>::quiet_NaN(), 0.5f}), ERR_IO_ERROR},
        {"dense too short", make(0, 9, 0, {1, 2}), ERR_IO_ERROR},
        {"dense too long for a huge range", make(0, 2147483646, 0, {1, 2}), ERR_IO_ERROR},
        {"missing key", Data_Dictionary(), ERR_KEY_NOT_FOUND},
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_code_of([&] { Sparse_Vector::from_data_dictionary(c.d); }), c.code) << c.what;
    // A truncated sparse index is the index itself; an index of 9.75 is 9.
    Sparse_Vector const v = Sparse_Vector::from_data_dictionary(make(0, 9, 1, {9.75f, 0.5f}));
    // 9.75 is above the range end 9 and is still accepted, so the upper limit applies to the index
    // after truncation.
    EXPECT_EQ(entries(v), (std::vector<std::pair<int, float>>{{9, 0.5f}}));
}

} // namespace

} // namespace sparse_vector_test_cases
