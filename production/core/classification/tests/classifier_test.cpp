// Attribute classifiers: file paths, the parameter scan and its stored order, the weighted score in single
// precision, and loading sound and damaged classifier files.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/classification/classifier.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"

namespace {

// A group without models is enough: these tests use the recognizer's type and never compare faces.
// Being static, it also outlives the classifiers loaded with it.
Recognizer const& frontal_recognizer() {
    static Recognizer const r(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_FRONTAL_22_B), 0, false);
    return r;
}

Recognizer const& multi_pose_recognizer() {
    static Recognizer const r(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_MULTI_POSE4), 0, false);
    return r;
}

// Returns 0 when nothing is thrown. Exceptions of other types pass through and fail the test.
int code_of(std::function<void()> const& call) {
    try {
        call();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

// Creates a temporary models folder and deletes it when the test ends, also when an ASSERT leaves
// the test early. The path depends only on the process, so two of these alive at once would share
// a folder, and the first to go would delete it for both.
struct models_folder {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("classifier_test_" + std::to_string(::getpid()));
    models_folder() { std::filesystem::create_directories(root / "classifiers" / "multi-pose"); }
    ~models_folder() { std::filesystem::remove_all(root); }

    // A classifier file whose exemplars carry these face strings.
    void write(std::string const& name, std::vector<std::string> const& strings,
               char const* folder = "multi-pose") const {
        // Any folder name other than "frontal" gets the multi-pose recognizer.
        Recognizer const* r =
            std::string(folder) == "frontal" ? &frontal_recognizer() : &multi_pose_recognizer();
        std::filesystem::create_directories(root / "classifiers" / folder);
        Gallery g(r);
        for (std::size_t i = 0; i < strings.size(); ++i) {
            // The faces carry no templates, since loading a classifier evaluates only their
            // strings.
            Object face;
            face.string = strings[i];
            g.add_object(face, int(i), int(i));
        }
        // The same layout as Classifier::file_path(), with root as models folder and "classifiers"
        // as subfolder; the two must stay in step.
        g.to_data_dictionary().write((root / "classifiers" / folder / (name + ".bin")).string());
    }
};

} // namespace

TEST(Classifier, FilePathsByRecognizerType) {
    struct {
        int type;
        char const* path;
    } const cases[] = {
        {TEMPLATE_TYPE_FRONTAL_22_B, "M/classifiers/frontal/classifier_child.bin"},
        {TEMPLATE_TYPE_MULTI_POSE4, "M/classifiers/multi-pose/classifier_child.bin"},
        {TEMPLATE_TYPE_FAST_MULTI_POSE4, "M/classifiers/fast_multi-pose/classifier_child.bin"},
        {TEMPLATE_TYPE_NONE, "M/classifiers//classifier_child.bin"},
        {7, "M/classifiers//classifier_child.bin"},
    };
    // TEMPLATE_TYPE_NONE and the unlisted type 7 both give an empty type folder, hence the double
    // slash in their expected paths.
    for (auto const& c : cases)
        EXPECT_EQ(Classifier::file_path(classifier_child, "M", "classifiers", c.type), c.path) << c.type;
}

TEST(Classifier, ParametersAndTheWeightedScore) {
    // Four different values, so a swap between the order in the text (p, w, s, o) and the order in
    // the struct (s, p, o, w) would be noticed. The trailing words come after the fourth number
    // and are not examined.
    Classifier::parameters_t const p = Classifier::parse_parameters("p=1,w=2,s=0.5,o=0.25 and more");
    EXPECT_EQ(p.s, 0.5f);
    EXPECT_EQ(p.p, 1.0f);
    EXPECT_EQ(p.o, 0.25f);
    EXPECT_EQ(p.w, 2.0f);
    Array_List<Classifier::parameters_t> one;
    one.append(p);
    Array<float> sims(1);
    sims[0] = 0.8f;
    // 0.5 * 0.8 = 0.4, less 0.25 is 0.15; multiplying and dividing by the single weight 2 changes
    // nothing. The exact comparison with 0.15f holds because the subtraction is exact in float.
    float const want = (0.5f * 1.0f * 0.8f - 0.25f) * 2.0f / 2.0f;
    EXPECT_EQ(Classifier::weighted_score(one, sims), want);
    EXPECT_EQ(want, 0.15f);

    try {
        Classifier::parse_parameters("p=1");
        ADD_FAILURE() << "no exception";
    } catch (Exception const& e) {
        std::string const what = e.what();
        EXPECT_NE(what.find("ERR_INVALID_CLASSIFIER' (code=48) occured in function Classifier() at "),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("classification/classifier.cpp:63"), std::string::npos) << what;
    }
    // The scan converts three values in the first string, meets the end of input in the second,
    // fails on the label in the third and on the number in the fourth.
    for (char const* bad : {"p=1,w=2,s=0.5", "", "w=2,p=1,s=0.5,o=0.25", "p=x,w=2,s=0.5,o=0.25"})
        EXPECT_EQ(code_of([&] { Classifier::parse_parameters(bad); }), ERR_INVALID_CLASSIFIER) << bad;
}

TEST(Classifier, LoadingSoundAndDamagedFiles) {
    models_folder m;
    m.write("sound", {"p=1,w=2,s=0.5,o=0.25", "p=2,w=1,s=1,o=0"});
    Classifier const c("sound", m.root.string(), "classifiers", &multi_pose_recognizer());
    EXPECT_EQ(c.recognizer_type, TEMPLATE_TYPE_MULTI_POSE4);
    ASSERT_EQ(c.parameters.count(), 2);
    // The value 2 comes from the second string, which shows that parameters keep exemplar order.
    EXPECT_EQ(c.parameters[1].p, 2.0f);
    EXPECT_EQ(c.exemplars->object_count(), 2);

    // One incomplete string among valid ones is enough to refuse the whole classifier.
    m.write("three_values", {"p=1,w=2,s=0.5,o=0.25", "p=1,w=2,s=0.5"});
    m.write("empty_string", {""});
    // 2 + -2 = 0: the sum counts, not the single weights.
    m.write("zero_weights", {"p=1,w=2,s=0.5,o=0.25", "p=1,w=-2,s=0.5,o=0.25"});
    // Without exemplars the sum stays at its starting value 0, so the same check refuses this
    // file.
    m.write("no_faces", {});
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load below.
    std::ofstream(m.root / "classifiers" / "multi-pose" / "not_data.bin") << "not a dictionary";
    struct {
        char const* name;
        int code;
    } const cases[] = {{"three_values", ERR_INVALID_CLASSIFIER},
                       {"empty_string", ERR_INVALID_CLASSIFIER},
                       {"zero_weights", ERR_INVALID_CLASSIFIER},
                       {"no_faces", ERR_INVALID_CLASSIFIER},
                       {"not_data", ERR_IO_ERROR},
                       {"missing", ERR_READ_ERROR}};
    // The first four are refused by the classifier itself. The last two fail earlier, while the
    // stored data is read, and their codes come through unchanged.
    for (auto const& k : cases)
        EXPECT_EQ(
            code_of([&] { Classifier x(k.name, m.root.string(), "classifiers", &multi_pose_recognizer()); }),
            k.code)
            << k.name;
}

TEST(Classifier_Manager, OneClassifierPerNameAndRecognizerType) {
    models_folder m;
    // The manager lasts for the whole process and may already exist with other folders, so the
    // test checks only its identity, then assigns its own folder and empties the cache.
    Classifier_Manager& manager = Classifier_Manager::instance(".", "classifiers");
    EXPECT_EQ(&Classifier_Manager::instance("elsewhere", "other"), &manager);
    manager.models_folder = m.root.string();
    manager.clear();

    m.write(classifier_child, {"p=1,w=2,s=0.5,o=0.25"});
    // Two exemplars here against one in the multi-pose file, so the parameter count tells which
    // file was loaded.
    m.write(classifier_child, {"p=1,w=2,s=0.5,o=0.25", "p=2,w=1,s=1,o=0"}, "frontal");
    Classifier const& a = manager.get_classifier(classifier_child, &multi_pose_recognizer());
    // Equal addresses show that the cached object is returned and not an equal copy.
    EXPECT_EQ(&manager.get_classifier(classifier_child, &multi_pose_recognizer()), &a);
    EXPECT_EQ(manager.classifier_cache.size(), 1u);
    Classifier const& b = manager.get_classifier(classifier_child, &frontal_recognizer());
    EXPECT_NE(&b, &a);
    EXPECT_EQ(b.parameters.count(), 2);
    EXPECT_EQ(manager.classifier_cache.size(), 2u);

    // A failed load caches nothing; once the file is sound the next call loads it.
    m.write(classifier_male, {"p=1,w=2"});
    EXPECT_EQ(code_of([&] { manager.get_classifier(classifier_male, &multi_pose_recognizer()); }),
              ERR_INVALID_CLASSIFIER);
    // The constructor threw while the list element was being built, so no entry was added.
    EXPECT_EQ(manager.classifier_cache.size(), 2u);
    // Replaces the refused file under the same name; the load succeeds only because the failure
    // was not remembered.
    m.write(classifier_male, {"p=1,w=2,s=1,o=0"});
    EXPECT_EQ(manager.get_classifier(classifier_male, &multi_pose_recognizer()).parameters.count(), 1);
    EXPECT_EQ(manager.classifier_cache.size(), 3u);

    // The references a and b are dangling from here on. Emptying the cache also keeps these
    // classifiers from reaching later tests in the same process.
    manager.clear();
    EXPECT_TRUE(manager.classifier_cache.empty());
}
