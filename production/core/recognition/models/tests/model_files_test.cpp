// Recognition model files against the generator: every field that mmap_read and the older reader give
// agrees with the generator's sidecar, write_full_model reproduces the generator's main file, the
// zero-count forms read as empty views, and every damaged copy and every cut of a small file fails with
// its format's error without reading out of bounds.

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/models/recognition_model_reader.hpp"
#include "core/recognition/models/tests/facegen.hpp"

namespace {

using bytes = std::vector<unsigned char>;

constexpr char description[] = R"({"seed": 5, "models": [
 {"name": "face.face.y0-y0-22-b-N", "family": "lookup", "splits": true, "unmatched": true},
 {"name": "face.face.y0-yp18-25-N", "family": "constant"},
 {"name": "face.face.yn30-yp30-25-N", "family": "lookup", "equality": true, "components": 3, "products": 5},
 {"name": "face.face.yp18-yp18-25-N", "family": "constant", "features": [1, 0, 1], "products": 2,
  "components": 3}
]})";

char const* const described[] = {"face.face.y0-y0-22-b-N", "face.face.y0-yp18-25-N",
                                 "face.face.yn30-yp30-25-N", "face.face.yp18-yp18-25-N"};

// The generated folders, made once for the whole binary.
facegen::scratch const& generated() {
    static facegen::scratch const dir = [] {
        facegen::scratch d("model_files");
        facegen::write_text(d / "description.json", description);
        if (facegen::run("describe " + (d / "description.json") + " " + d.str()) != 0) std::abort();
        if (facegen::run("damaged " + (d / "damaged")) != 0) std::abort();
        return d;
    }();
    return dir;
}

std::string folder(char const* name) {
    return generated() / (std::string("recognition/") + name);
}

bytes written(Recognition_Stage_List const& stages) {
    Memory_Writer w(true);
    Recognition_Model_Reader::write_full_model(w, stages);
    return bytes(w.buffer(), w.buffer() + w.size());
}

int code_of(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

// The sidecar compares what a reader gave; 0 when the generator finds no difference.
int compare_with_sidecar(std::string const& name, Recognition_Stage_List const& stages, char const* mode) {
    std::string const dump = generated() / (name + "." + mode + ".json");
    facegen::write_text(dump, facegen::stages_json(stages));
    return facegen::run("compare " + folder(name.c_str()) + "/facegen.json " + dump + " " + mode);
}

TEST(RecognitionModelFiles, BothFormatsReadEveryFieldAsWritten) {
    for (char const* name : described) {
        SCOPED_TRACE(name);
        std::string const dir = folder(name);
        Recognition_Model_Reader mapped, streamed;
        Recognition_Stage_List const full = mapped.mmap_read((dir + "/full_model.bin").c_str());
        Recognition_Stage_List const fallback = streamed.read((dir + "/feature_log_likelihood.bin").c_str());
        EXPECT_EQ(compare_with_sidecar(name, full, "full"), 0);
        EXPECT_EQ(compare_with_sidecar(name, fallback, "fallback"), 0);
        EXPECT_EQ(streamed.reader, nullptr);

        // write_full_model of either list gives the generator's main file back.
        bytes const file = facegen::read_bytes(dir + "/full_model.bin");
        EXPECT_TRUE(written(full) == file) << "the mapped list wrote other bytes";
        EXPECT_TRUE(written(fallback) == file) << "the older file's list wrote other bytes";
        std::int32_t table = 4;
        for (Recognition_Stage const& stage : full)
            table += 4 + full_model_feature_entry * stage.size();
        std::int32_t offset;
        std::memcpy(&offset, file.data() + 4, 4);
        EXPECT_EQ(offset, 8 + table);
    }
}

TEST(RecognitionModelFiles, MainFileViewsPointIntoTheMapping) {
    Recognition_Model_Reader r;
    Recognition_Stage_List const stages = r.mmap_read((folder(described[0]) + "/full_model.bin").c_str());
    auto const& map = dynamic_cast<Mapped_Memory_Reader const&>(*r.reader);
    auto inside = [&](void const* p) {
        auto const* b = static_cast<unsigned char const*>(p);
        return b >= map.data() && b < map.data() + map.length();
    };
    Recognition_Feature const& f = stages[0][0];
    EXPECT_TRUE(f.tree.nodes.is_view() && inside(f.tree.nodes.data()));
    EXPECT_EQ(f.tree.build_list.count(), 0);
    EXPECT_TRUE(f.sides[1].coefficient_indices.is_view() && inside(f.sides[1].coefficient_indices.data()));
    EXPECT_EQ(f.sides[0].projection.capacity(), -1);
    EXPECT_TRUE(inside(f.sides[0].projection.data()));
}

TEST(RecognitionModelFiles, OlderFormConventions) {
    // Projections stored as rows 1-3 by columns 1-5 are y 0-2 by x 0-4 in memory and in the main file.
    Recognition_Model_Reader r;
    Recognition_Stage_List const stages =
        r.read((folder(described[2]) + "/feature_log_likelihood.bin").c_str());
    Float_Matrix const& p = stages[0][0].sides[0].projection;
    EXPECT_EQ((std::vector<int>{p.x_start(), p.y_start(), p.x_end(), p.y_end()}),
              (std::vector<int>{0, 0, 4, 2}));
    Recognition_Stage_List one(1);
    one[0] = Recognition_Stage(1);
    one[0][0] = stages[0][0];
    bytes const main = written(one);
    std::int32_t bounds[4];
    std::memcpy(bounds, main.data() + 16 + 18 + 28, 16); // side 0's projection reference
    EXPECT_EQ((std::vector<int>(bounds, bounds + 4)), (std::vector<int>{0, 0, 4, 2}));

    // A type byte 7 is an unused node with code 0, and 5 a branch: only the low two bits count.
    bytes stream;
    auto i32 = [&](std::int32_t v) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        stream.insert(stream.end(), b, b + 4);
    };
    i32(4);
    i32(4); // one stage
    i32(1); // one feature
    for (int v : {0, 11, 12, 0, 0, 0, 0, 0, 0})
        i32(v);          // ignored, aux_a, aux_b, four empty index lists, two code offsets
    stream.push_back(0); // not normalized
    stream.push_back(0); // not projected
    i32(0x3F800000);     // scale 1.0
    i32(0);              // offset 0.0
    for (unsigned char b : {5, 1, 0, 0x34, 0x12, 9, 7})
        stream.push_back(b); // branch (cnt 1, code 0x1234, child index 9), then the child: type byte 7
    for (int side = 0; side < 2; ++side) {
        i32(0);
        i32(0);
        stream.push_back(200);
    }
    for (int v : {1, 1, 0, 0})
        i32(v); // one ordering code per side, no magnitudes
    Memory_Reader in(stream.data(), int(stream.size()));
    Recognition_Stage_List const read = r.read_stages(in);
    ASSERT_EQ(read.size(), 1);
    ASSERT_EQ(read[0].size(), 1);
    Recognition_Feature const& f = read[0][0];
    ASSERT_EQ(f.tree.nodes.size(), 2);
    EXPECT_EQ(f.tree.nodes[0].type, Integer_Tree_6::BRANCH);
    EXPECT_EQ(f.tree.nodes[0].code, 0x1234);
    EXPECT_EQ(f.tree.nodes[0].ofst, 1);
    EXPECT_EQ(f.tree.nodes[1].type, Integer_Tree_6::UNUSED);
    EXPECT_EQ(f.tree.nodes[1].index, 9);
    EXPECT_EQ(f.tree.nodes[1].code, 0);
    EXPECT_EQ(f.sides[1].magnitude_aux, 200);
    EXPECT_EQ(f.aux_b, 12);

    // A last stage number below the first gives no stages and reads nothing more.
    bytes const backwards = {5, 0, 0, 0, 3, 0, 0, 0};
    Memory_Reader none(backwards.data(), int(backwards.size()));
    EXPECT_EQ(r.read_stages(none).size(), 0);
}

TEST(RecognitionModelFiles, ZeroCountsReadAsEmptyViews) {
    facegen::scratch dir("zero_counts");
    Recognition_Model_Reader r; // keeps the last mapping alive
    auto map = [&](bytes const& file) {
        {
            std::ofstream(dir / "full_model.bin", std::ios::binary)
                .write(reinterpret_cast<char const*>(file.data()), std::streamsize(file.size()));
        }
        return r.mmap_read((dir / "full_model.bin").c_str());
    };
    // No stages.
    EXPECT_EQ(map(written(Recognition_Stage_List(0))).size(), 0);

    // An empty stage beside one feature whose arrays are empty and whose matrix has no rows; the empty
    // references' offsets are then moved far past the end, which must not matter.
    Recognition_Stage_List stages(2);
    stages[1] = Recognition_Stage(1);
    Recognition_Feature& f = stages[1][0];
    f.sides[0].projection = Float_Matrix(Rect_Generic<int>{0, 3, 5, 0});
    Integer_Tree_6::node_t leaf;
    leaf.code = 17;
    f.tree.build_list.append(leaf);
    f.tree.nodes = f.tree.build_list.to_array();
    bytes file = written(stages);
    auto put = [&](int at, std::int32_t v) { std::memcpy(file.data() + at, &v, 4); };
    int const side0 = 8 + 4 + 4 + 4 + 18; // stage count, two feature counts, the feature's scalars
    put(side0 + 12 + 4, 0x7FFFFFF0);      // means offset
    put(side0 + 28 + 16, -8);             // projection offset
    put(side0 + 84 + 64 + 4, 0x7FFFFFF0); // side 1's magnitude_scales offset
    Recognition_Stage_List const read = map(file);
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0].size(), 0);
    ASSERT_EQ(read[1].size(), 1);
    Recognition_Feature const& g = read[1][0];
    EXPECT_EQ(g.sides[0].means.size(), 0);
    EXPECT_EQ(g.sides[1].magnitude_scales.size(), 0);
    EXPECT_EQ(g.sides[0].projection.height(), 0);
    EXPECT_EQ(g.sides[0].projection.y_start(), 3);
    EXPECT_EQ(g.sides[0].projection.width(), 5);
    EXPECT_EQ(g.sides[1].projection.width(), -1); // the empty matrix's ranges 0 to -2 stay
    EXPECT_EQ(g.tree.nodes[0].code, 17);
}

TEST(RecognitionModelFiles, DamagedCopiesFailWithTheirFormatsError) {
    std::ifstream list(generated() / "damaged/damaged.txt");
    std::string name, file, form;
    int reader_error = 0, model_error = 0, cases = 0;
    while (list >> name >> file >> form >> reader_error >> model_error) {
        ++cases;
        std::string const path = generated() / ("damaged/" + file);
        Recognition_Model_Reader r;
        Recognition_Stage_List read;
        int const got =
            code_of([&] { read = form == "main" ? r.mmap_read(path.c_str()) : r.read(path.c_str()); });
        EXPECT_EQ(got, reader_error) << name;
        if (name == "stage_count_mismatch") {
            EXPECT_EQ(read.size(), 2);
        }
        if (name == "wrong_magic") {
            // The rejected file stays mapped until the next mmap_read.
            ASSERT_NE(r.reader, nullptr);
            auto const& map = dynamic_cast<Mapped_Memory_Reader const&>(*r.reader);
            EXPECT_EQ(bytes(map.data(), map.data() + map.length()), facegen::read_bytes(path));
            std::shared_ptr<IO::Reader> const held = r.reader;
            r.mmap_read((folder(described[0]) + "/full_model.bin").c_str());
            EXPECT_NE(r.reader, held);
        }
    }
    EXPECT_GE(cases, 25);
}

TEST(RecognitionModelFiles, EveryCutOfASmallFileFails) {
    std::string const dir = folder(described[3]);
    bytes const main = facegen::read_bytes(dir + "/full_model.bin");
    bytes const fallback = facegen::read_bytes(dir + "/feature_log_likelihood.bin");
    facegen::scratch cut("cut");
    std::string const path = cut / "full_model.bin";
    Recognition_Model_Reader r;
    for (std::size_t n = 0; n < main.size(); ++n) {
        {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<char const*>(main.data()), std::streamsize(n));
        }
        int const got = code_of([&] { r.mmap_read(path.c_str()); });
        ASSERT_EQ(got, ERR_IO_ERROR) << "main file cut at " << n << " of " << main.size();
    }
    for (std::size_t n = 0; n < fallback.size(); ++n) {
        Memory_Reader in(fallback.data(), int(n));
        int const got = code_of([&] { r.read_stages(in); });
        ASSERT_EQ(got, ERR_READ_ERROR) << "older file cut at " << n << " of " << fallback.size();
    }
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(main.data()), 3); }
    EXPECT_EQ(code_of([&] { r.read(path.c_str()); }), ERR_READ_ERROR) << "through the file reader";
}

} // namespace
