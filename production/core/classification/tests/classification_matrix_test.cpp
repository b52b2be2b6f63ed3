// Classification matrices over the generator's lookup models: scores equal the generator's reference for
// exemplars against faces, and updates compute only the columns of new faces.

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/classification/classification_matrix.hpp"
#include "core/classification/classifier.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/tests/recognition_fixture.hpp"

namespace {

using namespace recognition_fixture;

// Function static, so the one recognizer outlives every gallery that is given its address.
Recognizer const& lookup_recognizer() {
    static Recognizer const r(models().group, 2, false);
    return r;
}

Object face_with(Recognizer::face_templates_t const& templates) {
    Object o;
    o.templates = templates;
    // Classifier::classify() skips faces whose type differs from the gallery recognizer's, so the
    // type has to be set along with the templates.
    o.template_type = TEMPLATE_TYPE_MULTI_POSE4;
    return o;
}

float reference(similarity_case_t const& c, int row, int column) {
    float v;
    // The case stores each score as raw float bits; copying them without conversion allows exact
    // comparison.
    std::memcpy(&v, &c.scores[row][column], 4);
    return v;
}

} // namespace

// Object ids are chosen to lead back to the pool: exemplar 10 + e is query e and face f is target
// f. A face's reference therefore stays the same when removals shift its column.
TEST(Classification_Matrix, UpdatesComputeOnlyNewColumnsAndMatchTheReference) {
    similarity_case_t const pool = similarity_case(601, 4, 9, false, false);
    auto exemplars = std::make_shared<Gallery>(&lookup_recognizer());
    for (int i = 0; i < 4; ++i)
        exemplars->add_object(face_with(pool.query[i]), i, 10 + i);
    Gallery g(&lookup_recognizer());
    for (int j = 0; j < 5; ++j)
        g.add_object(face_with(pool.target[j]), j % 2, j);
    Classification_Matrix m(exemplars, &g);
    // The id list is still empty while the gallery holds five faces.
    EXPECT_FALSE(m.is_current());

    // get_score() turns id f into the current column, while the reference uses f itself. After
    // face 2 is removed, face 3 sits in column 2 but must still match reference column 3, which
    // catches columns carried to the wrong place.
    auto check = [&](char const* step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(m.is_current());
        EXPECT_EQ(m.gallery_internal_id_list().size(), g.object_count());
        for (int f : g.get_object_id_list())
            for (int e = 0; e < 4; ++e)
                EXPECT_EQ(m.get_score(10 + e, f), reference(pool, e, f)) << "exemplar " << e << " face " << f;
    };
    m.update();
    EXPECT_EQ(m.computed_columns(), 5);
    check("first update");
    // Nothing has changed, so update() returns early and the counter stays at 5.
    m.update();
    EXPECT_EQ(m.computed_columns(), 5);
    g.add_object(face_with(pool.target[5]), 0, 5);
    g.add_object(face_with(pool.target[6]), 0, 6);
    m.update();
    // 5 + 2: the first five columns are copied, not compared again.
    EXPECT_EQ(m.computed_columns(), 7);
    check("two faces added");
    g.remove_object(2);
    m.update();
    // The six remaining ids occur in order among the old seven, so all their columns are carried
    // and none is computed.
    EXPECT_EQ(m.computed_columns(), 7);
    check("third face removed");
    EXPECT_EQ(m.gallery_internal_id_list().size(), 6);

    // Ids its galleries do not hold.
    for (auto const& [e, f] : std::vector<std::pair<int, int>>{{99, 0}, {10, 2}}) {
        // Each pair has one unknown id: no exemplar 99 was added, and face 2 was removed above. If
        // nothing is thrown, code stays 0 and the check below fails.
        int code = 0;
        try {
            m.get_score(e, f);
        } catch (Exception const& x) {
            code = x.code();
            // The message must name the id lookup, which shows that the call failed there and not
            // while reading the matrix.
            EXPECT_NE(std::string(x.what()).find("get_index"), std::string::npos) << x.what();
        }
        EXPECT_EQ(code, ERR_KEY_NOT_FOUND) << e << ", " << f;
    }

    // The stored form keeps scores and ids, without galleries.
    Classification_Matrix back(m.to_data_dictionary());
    EXPECT_EQ(
        std::vector<int>(back.gallery_internal_id_list().begin(), back.gallery_internal_id_list().end()),
        std::vector<int>(m.gallery_internal_id_list().begin(), m.gallery_internal_id_list().end()));
    // Must come before is_current(), which reads through the gallery pointer, and that is null
    // after loading.
    back.set_galleries(exemplars, &g);
    EXPECT_TRUE(back.is_current());
    EXPECT_EQ(back.get_score(12, 6), m.get_score(12, 6));

    // Emptied gallery: no columns, current; no exemplars: no rows, the ids kept in step.
    for (int f : g.get_object_id_list())
        g.remove_object(f);
    // Six stored ids against no faces makes the matrix outdated; the update then installs an empty
    // list, and is_current() accepts it without looking for a last id.
    m.update();
    EXPECT_TRUE(m.is_current());
    EXPECT_EQ(m.gallery_internal_id_list().size(), 0);
    Gallery other(&lookup_recognizer());
    other.add_object(face_with(pool.target[7]), 0, 7);
    // With no rows nothing is compared, yet the face's id is still recorded. Otherwise the matrix
    // would never count as current.
    Classification_Matrix none(std::make_shared<Gallery>(&lookup_recognizer()), &other);
    none.update();
    EXPECT_TRUE(none.is_current());
    EXPECT_EQ(none.computed_columns(), 0);
}

// Of eight faces, 0 to 4 qualify, 5 already has a score, 6 has no templates and 7 has another
// template type.
TEST(Classifier, ClassifyScoresEligibleFacesOnce) {
    similarity_case_t const pool = similarity_case(602, 3, 8, false, false);
    // The process id keeps test processes running at the same time out of each other's folder.
    std::filesystem::path const root =
        std::filesystem::temp_directory_path() / ("classify_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "classifiers" / "multi-pose");
    {
        Gallery exemplars(&lookup_recognizer());
        // The weights add up to 3.5, so loading accepts them, and the differing values make a
        // mix-up of exemplars or parameters visible.
        char const* strings[] = {"p=1,w=2,s=0.5,o=0.25", "p=0.5,w=1,s=2,o=-1", "p=3,w=0.5,s=0.1,o=0"};
        for (int i = 0; i < 3; ++i) {
            Object face = face_with(pool.query[i]);
            face.string = strings[i];
            // Ids 20 to 22 differ from positions 0 to 2, so using an id as an index would show.
            exemplars.add_object(face, i, 20 + i);
        }
        exemplars.to_data_dictionary().write(
            (root / "classifiers" / "multi-pose" / "classifier_child.bin").string());
    }
    Classifier const c(classifier_child, root.string(), "classifiers", &lookup_recognizer());
    // Loading has read everything into memory, so scoring below works without the file.
    std::filesystem::remove_all(root);
    ASSERT_EQ(c.parameters.count(), 3);
    Gallery g(&lookup_recognizer());
    for (int j = 0; j < 6; ++j)
        g.add_object(face_with(pool.target[j]), 0, j);
    Object bare;
    // The type matches, so only the missing templates can exclude this face.
    bare.template_type = TEMPLATE_TYPE_MULTI_POSE4;
    g.add_object(bare, 0, 6);
    Object other = face_with(pool.target[7]);
    other.template_type = TEMPLATE_TYPE_FRONTAL_22_B;
    g.add_object(other, 0, 7);
    // A preset value that must survive both classify() calls.
    set_classification_score(*g.object(5), classifier_child, 7.0f);

    Classification_Matrix m(c.exemplars, &g);
    m.update();
    c.classify(g, m);
    for (int f = 0; f < 5; ++f) {
        float sum = 0.0f, weight = 0.0f;
        for (int i = 0; i < 3; ++i) {
            Classifier::parameters_t const& p = c.parameters[i];
            weight += p.w;
            // Grouped and ordered as in weighted_score(), because the results are compared for
            // exact equality.
            sum += p.w * ((p.s * p.p) * reference(pool, i, f) - p.o);
        }
        ASSERT_TRUE(has_classification_score(*g.object(f), classifier_child)) << f;
        EXPECT_EQ(get_classification_score(*g.object(f), classifier_child), sum / weight) << "face " << f;
    }
    EXPECT_EQ(get_classification_score(*g.object(5), classifier_child), 7.0f);
    EXPECT_FALSE(has_classification_score(*g.object(6), classifier_child));
    EXPECT_FALSE(has_classification_score(*g.object(7), classifier_child));
    float const first = get_classification_score(*g.object(0), classifier_child);
    // Faces 0 to 5 all have a score by now, so this pass leaves them alone.
    c.classify(g, m);
    EXPECT_EQ(get_classification_score(*g.object(0), classifier_child), first);
}
