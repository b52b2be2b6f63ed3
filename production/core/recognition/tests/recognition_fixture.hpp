/*
 * Supplies the recognition tests with models and faces whose right scores are worked out by a
 * separate generator program. The first call of models() runs the generator to write the model
 * files, loads them and groups pointers to them; later calls return the same object.
 * similarity_case() runs the generator over that same directory and parses its text into template
 * lists and score bits, and faces_of() turns those lists into the array the recognizer takes.
 * Scores stay 32-bit patterns, so that tests can compare them exactly.
 */
#pragma once

// The recognition tests' shared fixture: nine equality-lookup models of the generator (loaded once per test
// binary), and random faces over them with the generator's reference scores, recomputed from the
// templates.

#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/models/tests/facegen.hpp"
#include "core/recognition/recognizer.hpp"

namespace recognition_fixture {

using Meta = Recognition_Model_Meta_Data;
using faces_t = Array<Recognizer::face_templates_t>;

// The position of a name decides its model's options in nine_models, and tests pick a model by
// index, so the order matters.
inline char const* const nine[] = {
    "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
    "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
    "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};

// Nine equality-lookup models (some with splits and unmatched symbols), loaded once.
struct nine_models {
    // Declared first, so it exists before the constructor writes into it and is destroyed after
    // the models.
    facegen::scratch dir{"recognizer"};
    // A list never moves its elements, so the group's pointers to them stay valid.
    std::list<Recognition_Model> models;
    Recognition_Model_Group group;

    nine_models() {
        std::string d = R"({"seed": 4, "models": [)";
        // The two remainders cover all four flag pairs: model 0 has neither, 1 both, 2 only
        // unmatched, 3 only splits.
        for (int i = 0; i < 9; ++i)
            d += std::string(i ? "," : "") + R"({"name": ")" + nine[i] +
                 R"(", "family": "lookup", "equality": true, "splits": )" + (i % 2 ? "true" : "false") +
                 R"(, "unmatched": )" + (i % 3 ? "true" : "false") + "}";
        facegen::write_text(dir / "nine.json", d + "]}");
        // Everything after this needs the written files, so a failed run ends the test binary.
        if (facegen::run("describe " + (dir / "nine.json") + " " + dir.str()) != 0) std::abort();
        Array<Recognition_Model const*> pointers(9);
        for (int i = 0; i < 9; ++i) {
            models.emplace_back(*Meta::from_name(nine[i]), dir.str(), "recognition");
            pointers[i] = &models.back();
        }
        group = Recognition_Model_Group(pointers, TEMPLATE_TYPE_MULTI_POSE4);
    }
};

inline nine_models& models() {
    static nine_models m;
    return m;
}

// A lone "-" stands for no bytes, because an empty word would vanish between blanks.
inline Array<unsigned char> array_of(std::string const& hex) {
    std::vector<unsigned char> const b = hex == "-" ? std::vector<unsigned char>() : facegen::from_hex(hex);
    Array<unsigned char> a(int(b.size()));
    for (std::size_t i = 0; i < b.size(); ++i)
        a[int(i)] = b[i];
    return a;
}

// The fields of a generator's template line after its "t": model, argument, reflection, stage count, then
// each stage's ordering and magnitude bytes in hex ("-" for none).
inline Recognition_Template read_template(std::istream& words) {
    Recognition_Template t;
    int argument, reflected, stages;
    words >> t.model >> argument >> reflected >> stages;
    t.argument = Template_Argument(argument);
    t.is_reflected = reflected != 0;
    t.precodes = Array<Integer_Tree_6::precode_t>(stages);
    for (int s = 0; s < stages; ++s) {
        std::string o, m;
        words >> o >> m;
        t.precodes[s] = {array_of(o), array_of(m)};
    }
    return t;
}

// One template list per face; scores holds float bit patterns, with a row per query face.
struct similarity_case_t {
    std::vector<Recognizer::face_templates_t> query, target;
    std::vector<std::vector<std::uint32_t>> scores;
};

inline similarity_case_t similarity_case(int seed, int n_query, int n_target, bool is_self, bool early) {
    std::string const out = models().dir / ("similarity_" + std::to_string(seed) + ".txt");
    std::ostringstream args;
    args << "similarity " << models().dir.str() << " " << out << " " << seed << " " << n_query << " "
         << n_target << " " << is_self << " " << early;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(facegen::run(args.str()), 0);
    similarity_case_t c;
    std::ifstream in(out);
    std::string line;
    // Set again after each growth of a list, since growing may move the earlier faces. A face line
    // has to come before its first "t" line.
    Recognizer::face_templates_t* face = nullptr;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "query" || kind == "target") {
            auto& list = kind == "query" ? c.query : c.target;
            list.emplace_back();
            face = &list.back();
        } else if (kind == "t") {
            face->append(read_template(words));
        } else if (kind == "scores") {
            std::vector<std::uint32_t> row;
            std::uint32_t b;
            while (words >> b)
                row.push_back(b);
            c.scores.push_back(row);
        }
    }
    return c;
}

inline faces_t faces_of(std::vector<Recognizer::face_templates_t> const& list) {
    faces_t a(int(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        a[int(i)] = list[i];
    return a;
}

} // namespace recognition_fixture
