// The array difference: the documented examples as a table, and thousands of random pairs whose deltas
// an independent applier (python3, tools/json/array_delta_apply.py) turns back into the new arrays.

#include "run_program.hpp"
#include "json/array_delta.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace array_delta_test_cases {

namespace {

json::array parse(char const* text) {
    return json::decode_json(json::string(text)).get<json::array>();
}

std::string text(json::array const& a) {
    return json::encode_json(json::value(a)).str();
}

TEST(ArrayDelta, Examples) {
    struct {
        char const* old_range;
        char const* new_range;
        char const* delta;
    } const cases[] = {
        {"[10,11,12,13]", "[11,12,99,13]", R"([{"b":1,"e":3},[99],3])"},
        {"[7]", "[7]", "[0]"},
        {"[1,2,3,4,5]", "[1,2,3,4,5]", R"([{"b":0,"e":5}])"},
        {"[1,2,3]", "[]", "[]"},
        {"[]", "[]", "[]"},
        {"[]", "[1,2]", "[[1,2]]"},
        {"[1,2,3]", "[9,1,2,3]", R"([[9],{"b":0,"e":3}])"},
        {"[1,2,3]", "[3,2,1]", "[2,1,0]"},
        {"[1,2,3]", "[1,3]", "[0,2]"},
        // Duplicates copy from the first occurrence; a run grows only by the next old index.
        {"[5,5,6]", "[5,5,6]", "[0,0,2]"},
        {"[1,2]", "[1,8,9,1,2]", R"([0,[8,9],{"b":0,"e":2}])"},
        // Kinds stay apart: the integer 1 is not the real 1.0, nor the string "1".
        {"[1,\"1\"]", "[1.0,\"1\",1]", R"([[1.0],1,0])"},
        {R"([{"a":1},[2]])", R"([[2],{"a":1},{"a":2}])", R"([1,0,[{"a":2}]])"},
    };
    for (auto const& c : cases) {
        json::array const o = parse(c.old_range);
        json::array const n = parse(c.new_range);
        json::array const d = json::array_delta(o.begin(), o.end(), n.begin(), n.end());
        EXPECT_EQ(json::value(d), json::value(parse(c.delta)))
            << c.old_range << " -> " << c.new_range << ": expected " << c.delta << ", got " << text(d);
    }
}

// Random arrays over a small alphabet (so values repeat), and a new array made from the old one by
// deletions, insertions of known and unknown values, moves of blocks and duplications.
json::array random_pair_new(std::mt19937& rng, json::array const& old_range) {
    std::vector<json::value> v(old_range.begin(), old_range.end());
    auto const pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int const edits = pick(6);
    for (int k = 0; k < edits; ++k) {
        switch (pick(5)) {
        case 0: // delete a block
            if (!v.empty()) {
                int const at = pick(static_cast<int>(v.size()));
                int const len = 1 + pick(std::min<int>(4, static_cast<int>(v.size()) - at));
                v.erase(v.begin() + at, v.begin() + at + len);
            }
            break;
        case 1: // insert values that may or may not occur in the old array
        {
            int const at = pick(static_cast<int>(v.size()) + 1);
            int const len = 1 + pick(3);
            for (int i = 0; i < len; ++i)
                v.insert(v.begin() + at, pick(2) ? json::value(100 + pick(40)) : json::value(pick(12)));
            break;
        }
        case 2: // move a block
            if (v.size() > 1) {
                int const at = pick(static_cast<int>(v.size()));
                int const len = 1 + pick(std::min<int>(5, static_cast<int>(v.size()) - at));
                std::vector<json::value> block(v.begin() + at, v.begin() + at + len);
                v.erase(v.begin() + at, v.begin() + at + len);
                int const to = pick(static_cast<int>(v.size()) + 1);
                v.insert(v.begin() + to, block.begin(), block.end());
            }
            break;
        case 3: // duplicate an element
            if (!v.empty())
                v.insert(v.begin() + pick(static_cast<int>(v.size()) + 1),
                         v[pick(static_cast<int>(v.size()))]);
            break;
        default: // replace an element by a string
            if (!v.empty()) v[pick(static_cast<int>(v.size()))] = json::value("s" + std::to_string(pick(8)));
            break;
        }
    }
    return json::array(v.begin(), v.end());
}

TEST(ArrayDelta, IndependentApplierRebuildsRandomPairs) {
    std::mt19937 rng(20261217);
    auto const dir = std::filesystem::temp_directory_path() / ("array_delta_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto const file = dir / "cases.jsonl";
    int const count = 5000;
    {
        std::ofstream out(file);
        for (int c = 0; c < count; ++c) {
            std::vector<json::value> o;
            int const n = static_cast<int>(rng() % 25);
            for (int i = 0; i < n; ++i)
                o.push_back(rng() % 4 == 0 ? json::value("s" + std::to_string(rng() % 8))
                                           : json::value(static_cast<long long>(rng() % 12)));
            json::array const old_range(o.begin(), o.end());
            json::array const new_range = random_pair_new(rng, old_range);
            json::object line;
            line[json::string("old")] = json::value(old_range);
            line[json::string("new")] = json::value(new_range);
            line[json::string("delta")] = json::value(
                json::array_delta(old_range.begin(), old_range.end(), new_range.begin(), new_range.end()));
            out << json::encode_json(json::value(line)).str() << "\n";
        }
    }
    auto const [status, output] = json_test::run_program(
        {"/usr/bin/python3", VL_SOURCE_DIR "/tools/json/array_delta_apply.py", file.string()});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ok " + std::to_string(count) + "\n");
}

} // namespace

} // namespace array_delta_test_cases
