// Gallery classification and the child adjustment of similarity updates, over classifier files that the
// generator (tools/facegen/classifiers.py) writes apart from the library, checked against its numpy
// reference: the classification matrices' scores, each face's attribute value, and the scores an update
// stores under the child adjustment.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/classification/classification_matrix.hpp"
#include "core/classification/classifier.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/tests/recognition_fixture.hpp"

namespace gallery_classify_test_cases {

namespace {

using namespace recognition_fixture;
using bits_t = std::vector<std::uint32_t>;

// The generator's folder and its classify.txt: the faces, and per classifier the exemplar ids, the
// exemplar-by-face scores and each face's value (none for a face that gets no value); the child-adjusted
// self matrix of all faces and the matrix of the first faces against the rest.
struct generated {
    facegen::scratch dir{"classifiers"};
    struct face_t {
        std::string type;
        Recognizer::face_templates_t templates;
    };
    std::vector<face_t> faces;
    std::map<std::string, std::vector<int>> exemplar_ids;
    std::map<std::string, std::vector<bits_t>> scores;
    std::map<std::string, std::vector<std::optional<std::uint32_t>>> values;
    std::vector<bits_t> child_self, child_pair;
    int pair_query_count = 0;
    std::vector<std::pair<std::string, int>> damaged;

    generated() {
        std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/classifiers.py write " +
                                    models().dir.str() + " " + dir.str() + " 5";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(dir / "classify.txt");
        std::string line;
        auto bits_of = [](std::istream& words) {
            bits_t row;
            std::uint32_t b;
            while (words >> b)
                row.push_back(b);
            return row;
        };
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, name;
            words >> kind;
            if (kind == "face") {
                faces.emplace_back();
                int count = 0;
                words >> faces.back().type >> count;
            } else if (kind == "t") {
                faces.back().templates.append(read_template(words));
            } else if (kind == "exemplars") {
                words >> name;
                for (int id; words >> id;)
                    exemplar_ids[name].push_back(id);
            } else if (kind == "scores") {
                words >> name;
                scores[name].push_back(bits_of(words));
            } else if (kind == "values") {
                words >> name;
                for (std::string v; words >> v;)
                    values[name].push_back(v == "-" ? std::nullopt
                                                    : std::optional<std::uint32_t>(std::stoul(v)));
            } else if (kind == "child_self") {
                child_self.push_back(bits_of(words));
            } else if (kind == "child_pair") {
                words >> pair_query_count;
            } else if (kind == "child_pair_row") {
                child_pair.push_back(bits_of(words));
            }
        }
        std::ifstream listing(dir / "damaged.txt");
        std::string name;
        for (int code; listing >> name >> code;)
            damaged.emplace_back(name, code);
    }

    // A face record as the caller hands it to a gallery.
    Object face(int index) const {
        Object o;
        o.templates = faces[std::size_t(index)].templates;
        o.template_type = from_string(faces[std::size_t(index)].type);
        return o;
    }
};

generated& generator() {
    static generated g;
    return g;
}

Recognizer const& plain_recognizer() {
    static Recognizer const r(models().group, 2, false);
    return r;
}

Recognizer const& child_recognizer() {
    static Recognizer const r(models().group, 2, true);
    return r;
}

// The process-wide manager, reading from the folder with an empty cache.
Classifier_Manager& manager_at(std::string const& folder) {
    Classifier_Manager& m = Classifier_Manager::instance(".", "classifiers");
    m.models_folder = folder;
    m.clear();
    return m;
}

int code_of(std::function<void()> const& call) {
    try {
        call();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

std::uint32_t bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// Every face of the gallery (face id = the generator's index) against the reference: its value for each
// classifier, and the classification matrix's scores of the exemplars against it.
void expect_reference_values(Gallery const& g, char const* step) {
    SCOPED_TRACE(step);
    generated const& gen = generator();
    for (char const* name : classifier_names) {
        ASSERT_EQ(g.classifiers().count(name), 1u) << name;
        Classification_Matrix const& m = g.classifiers().at(name);
        ASSERT_TRUE(m.is_current()) << name;
        for (int a = 0; a < g.object_count(); ++a) {
            int const f = g.object_id_at(a);
            for (std::size_t e = 0; e < gen.exemplar_ids.at(name).size(); ++e)
                EXPECT_EQ(bits(m.get_score(gen.exemplar_ids.at(name)[e], f)),
                          gen.scores.at(name)[e][std::size_t(f)])
                    << name << ": exemplar " << e << " against face " << f;
            std::optional<std::uint32_t> const want = gen.values.at(name)[std::size_t(f)];
            Object const& face = g.object_at(a);
            ASSERT_EQ(has_classification_score(face, name), want.has_value()) << name << ": face " << f;
            if (want) {
                EXPECT_EQ(bits(get_classification_score(face, name)), *want)
                    << name << ": face " << f << " got " << get_classification_score(face, name)
                    << ", expected " << std::bit_cast<float>(*want);
            }
        }
    }
}

// The stored scores of the matrix, cell by cell, against the reference rows (faces in generator order).
void expect_scores(Similarity_Matrix const& m, std::vector<bits_t> const& want, char const* step) {
    SCOPED_TRACE(step);
    Sparse_Matrix const& s = m.score_matrix();
    ASSERT_EQ(s.get_y_range().second + 1, int(want.size()));
    for (std::size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(s.get_x_range().second + 1, int(want[r].size()));
        for (std::size_t c = 0; c < want[r].size(); ++c)
            EXPECT_EQ(bits(s.get_value(int(r), int(c))), want[r][c])
                << "cell (" << r << ", " << c << "): got " << s.get_value(int(r), int(c)) << ", expected "
                << std::bit_cast<float>(want[r][c]);
        // The adjustment never stores a score at or below -1.5.
        for (auto it = s.row_begin(int(r)); !it.at_end(); ++it)
            EXPECT_GT((*it).second, -1.5f) << "row " << r;
    }
}

} // namespace

TEST(Gallery_Classify, ValuesAndScoresMatchTheNumpyReference) {
    generated const& gen = generator();
    ASSERT_EQ(gen.faces.size(), 10u);
    manager_at(gen.dir.str());
    Gallery g(&plain_recognizer());
    for (int i = 0; i < 8; ++i)
        g.add_object(gen.face(i), i % 3, i);
    for (char const* name : classifier_names)
        g.classify(name);
    expect_reference_values(g, "eight faces");
    for (char const* name : classifier_names)
        EXPECT_EQ(g.classifiers().at(name).computed_columns(), 8) << name;

    // Nothing new: nothing computed.
    for (char const* name : classifier_names)
        g.classify(name);
    for (char const* name : classifier_names)
        EXPECT_EQ(g.classifiers().at(name).computed_columns(), 8) << name;

    // Three faces more: only their columns are computed. Neither the face without templates nor the one of
    // another type gets a value, and a face that arrives with a value keeps it.
    g.add_object(gen.face(8), 0, 8);
    g.add_object(gen.face(9), 1, 9);
    Object valued = gen.face(2);
    set_classification_score(valued, classifier_male, 7.0f);
    g.add_object(valued, 1, 12);
    for (char const* name : classifier_names)
        g.classify(name);
    EXPECT_EQ(get_classification_score(*g.object(12), classifier_male), 7.0f);
    EXPECT_EQ(get_classification_score(*g.object(12), classifier_child),
              get_classification_score(*g.object(2), classifier_child));
    for (char const* name : classifier_names)
        EXPECT_EQ(g.classifiers().at(name).computed_columns(), 11) << name;

    // Removals keep every other column.
    g.remove_object(12);
    g.remove_object(3);
    for (char const* name : classifier_names)
        g.classify(name);
    for (char const* name : classifier_names) {
        EXPECT_EQ(g.classifiers().at(name).computed_columns(), 11) << name;
        EXPECT_EQ(g.classifiers().at(name).gallery_internal_id_list().size(), 9) << name;
    }
    expect_reference_values(g, "faces 12 and 3 removed");

    // Neither the matrices nor the faces' values are stored: a gallery read back classifies afresh.
    Gallery back(g.to_data_dictionary(), &plain_recognizer());
    EXPECT_TRUE(back.classifiers().empty());
    for (int a = 0; a < back.object_count(); ++a)
        for (char const* name : classifier_names)
            EXPECT_FALSE(has_classification_score(back.object_at(a), name)) << name << ": face " << a;
    for (char const* name : classifier_names)
        back.classify(name);
    expect_reference_values(back, "read back");
}

TEST(Gallery_Classify, GeneratedFilesLoadForEachRecognizerType) {
    generated const& gen = generator();
    static Recognizer const frontal(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_FRONTAL_22_B), 0, false);
    static Recognizer const fast(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_FAST_MULTI_POSE4), 0,
        false);
    Classifier_Manager& manager = manager_at(gen.dir.str());
    for (Recognizer const* r : {&frontal, &plain_recognizer(), &fast})
        for (char const* name : classifier_names) {
            Classifier const& c = manager.get_classifier(name, r);
            EXPECT_EQ(c.recognizer_type, int(r->type())) << name;
            Array<int> const ids = c.exemplars->get_object_id_list();
            EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), gen.exemplar_ids.at(name)) << name;
            EXPECT_EQ(c.parameters.count(), ids.size()) << name;
            for (int i = 0; i < c.exemplars->object_count(); ++i)
                EXPECT_EQ(c.exemplars->object_at(i).template_type, int(r->type())) << name;
        }
    EXPECT_EQ(manager.classifier_cache.size(), 9u);
}

TEST(Gallery_Classify, DamagedFilesFailAndChangeNothing) {
    generated const& gen = generator();
    ASSERT_EQ(gen.damaged.size(), 5u);
    for (auto const& [name, code] : gen.damaged) {
        Classifier_Manager& manager = manager_at(gen.dir / ("damaged/" + name));
        Gallery g(&plain_recognizer());
        for (int i = 0; i < 3; ++i)
            g.add_object(gen.face(i), i, i);
        EXPECT_EQ(code_of([&] { g.classify(classifier_child); }), code) << name;
        EXPECT_TRUE(manager.classifier_cache.empty()) << name;
        EXPECT_TRUE(g.classifiers().empty()) << name;
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(has_classification_score(g.object_at(i), classifier_child)) << name;
    }
}

TEST(Gallery_Classify, ReloadedClassifierRebuildsTheMatrix) {
    // After finalisation the classifier may come from another folder, with other exemplars: the
    // gallery's matrix follows the classifier it now gets, and faces keep the values they have.
    generated const& gen = generator();
    manager_at(gen.dir.str());
    Gallery g(&plain_recognizer());
    for (int i = 0; i < 3; ++i)
        g.add_object(gen.face(i), i, i);
    g.classify(classifier_child);

    facegen::scratch other("classifiers_other");
    std::filesystem::create_directories(other / "classifiers/multi-pose");
    std::filesystem::copy_file(gen.dir / "classifiers/multi-pose/classifier_male.bin",
                               other / "classifiers/multi-pose/classifier_child.bin");
    manager_at(other.str());
    g.add_object(gen.face(4), 4, 4);
    g.classify(classifier_child);
    Classification_Matrix const& m = g.classifiers().at(classifier_child);
    EXPECT_EQ(m.score_matrix().get_y_range().second + 1, int(gen.exemplar_ids.at(classifier_male).size()));
    EXPECT_EQ(bits(get_classification_score(*g.object(4), classifier_child)),
              *gen.values.at(classifier_male)[4]);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(bits(get_classification_score(*g.object(f), classifier_child)),
                  *gen.values.at(classifier_child)[std::size_t(f)])
            << f;
}

TEST(Child_Adjustment, UpdatesStoreTheAdjustedScoresOfTheReference) {
    generated const& gen = generator();
    manager_at(gen.dir.str());

    // A self matrix of all faces, in one update and in two.
    Gallery whole(&child_recognizer());
    for (int i = 0; i < 10; ++i)
        whole.add_object(gen.face(i), i, i);
    whole.self_similarity_matrix().update_similarity_scores();
    expect_scores(whole.self_similarity_matrix(), gen.child_self, "self, one update");
    for (int i = 0; i < 10; ++i) {
        std::optional<std::uint32_t> const want = gen.values.at(classifier_child)[std::size_t(i)];
        ASSERT_EQ(has_classification_score(whole.object_at(i), classifier_child), want.has_value()) << i;
    }
    Gallery grown(&child_recognizer());
    for (int i = 0; i < 7; ++i)
        grown.add_object(gen.face(i), i, i);
    grown.self_similarity_matrix().update_similarity_scores();
    for (int i = 7; i < 10; ++i)
        grown.add_object(gen.face(i), i, i);
    grown.self_similarity_matrix().update_similarity_scores();
    expect_scores(grown.self_similarity_matrix(), gen.child_self, "self, two updates");
    EXPECT_EQ(grown.classifiers().at(classifier_child).computed_columns(), 10);

    // A query-target matrix classifies both galleries.
    Gallery query(&child_recognizer()), target(&child_recognizer());
    for (int i = 0; i < 10; ++i)
        (i < gen.pair_query_count ? query : target).add_object(gen.face(i), i, i);
    Similarity_Matrix m(&child_recognizer(), &query, &target);
    m.update_similarity_scores();
    expect_scores(m, gen.child_pair, "query-target");
    EXPECT_EQ(query.classifiers().count(classifier_child), 1u);
    EXPECT_EQ(target.classifiers().count(classifier_child), 1u);

    // An update of a current matrix classifies nothing: with no classifier to be had it still succeeds.
    // Once a face is added the update needs the classifier and fails, leaving the matrix stale.
    manager_at(gen.dir / "nowhere");
    EXPECT_EQ(code_of([&] { m.update_similarity_scores(); }), 0);
    query.add_object(gen.face(6), 6, 16);
    EXPECT_EQ(code_of([&] { m.update_similarity_scores(); }), ERR_READ_ERROR);
    EXPECT_FALSE(m.is_current());
    manager_at(gen.dir.str());
    m.update_similarity_scores();
    EXPECT_TRUE(m.is_current());
}

} // namespace gallery_classify_test_cases
