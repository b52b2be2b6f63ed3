// The model manager on the model generator's folders (the ctest fixture "facegen_models"; the manager
// tests skip without FACEGEN_MODELS): the cache rules, the group sets and their pose models, failures that
// leave earlier models cached, and the static name tables of the groups, landmark selection and categories.

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_manager.hpp"
#include "core/general/exception.hpp"

namespace detection_model_manager_test_cases {

namespace {

using Manager = Detection_Model_Manager;

// An unset variable gives an empty string, because building a std::string from the null that
// getenv returns is undefined. A variable set to nothing looks the same to the caller, and SetUp()
// skips on both.
std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

// Runs the call and expects an Exception with this code whose text holds "in function
// <function>()". The words before the name and the brackets after it make the match exact, so
// "get_model" would not pass for "get_model_names". An exception of another type is not caught
// here and fails the test in the test runner.
void expect_failure(std::function<void()> const& call, int code, char const* function, char const* what) {
    try {
        call();
        ADD_FAILURE() << what << ": no failure";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), code) << what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(std::string("in function ") + function + "()"),
                  std::string::npos)
            << what << ": " << e.what();
    }
}

// The manager is a single object for the whole process, so each test starts from an emptied cache
// and the "always" folder, whatever an earlier test loaded or set. TearDown() also runs after a
// skipped SetUp().
class ModelManager : public ::testing::Test {
  protected:
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
        manager().clear_models();
        manager().set_models_directory(models_dir() + "/always");
    }
    void TearDown() override { manager().clear_models(); }
    static Manager& manager() { return Manager::instance(".", "detection"); }
};

// The steps build on one another: the cache sizes checked further down count what the earlier
// calls loaded, so moving a step changes the expected numbers.
TEST_F(ModelManager, GroupsAndTheCache) {
    Manager& m = manager();
    // Once the instance exists, other arguments neither make a second manager nor change the
    // subdirectory of the first.
    EXPECT_EQ(&Manager::instance("/elsewhere", "other"), &m);
    EXPECT_EQ(m.models_subdirectory, "detection");

    // This has to run before anything is loaded, since it also checks that the empty group leaves
    // both caches empty.
    Detection_Model_Set none = m.get_models(Manager::GROUP_NONE);
    EXPECT_EQ(none.models.size(), 0);
    EXPECT_EQ(none.pose_model, nullptr);
    EXPECT_EQ(none.group, 0);
    EXPECT_TRUE(m.loaded_models.empty());
    EXPECT_TRUE(m.loaded_pose_models.empty());

    // Groups 1 and 5 have no list of names, so the call fails before it loads a model. The set
    // built from yaw sectors below still reports group 1.
    expect_failure([&] { m.get_models(1); }, ERR_UNIMPLEMENTED, "get_model_names", "group 1");
    expect_failure([&] { m.get_models(5); }, ERR_UNIMPLEMENTED, "get_model_names", "group 5");

    Detection_Model_Set heads = m.get_models(Manager::GROUP_HEAD);
    ASSERT_EQ(heads.models.size(), 15);
    EXPECT_EQ(m.loaded_models.size(), 15u);
    ASSERT_NE(heads.pose_model, nullptr);
    EXPECT_EQ(heads.pose_model->full_name, "pose-y-r.5");
    // The models and the detector names of the pose model must agree index by index, not just as
    // sets.
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(heads.models[k]->object_name, heads.pose_model->detector_names[k]) << k;
    EXPECT_FALSE(heads.models[7]->is_zero_roll_detector)
        << "the frontal head detector is not in the zero-roll list";
    EXPECT_TRUE(heads.models[1]->is_zero_roll_detector);

    // The second set must hold the very same objects, so pointers are compared rather than names.
    Detection_Model_Set again = m.get_models(Manager::GROUP_HEAD);
    EXPECT_EQ(m.loaded_models.size(), 15u) << "the second call loads nothing";
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(again.models[k], heads.models[k]);
    EXPECT_EQ(again.pose_model, heads.pose_model);

    Detection_Model_Set landmarks = m.get_models(Manager::GROUP_LANDMARKS);
    EXPECT_EQ(landmarks.models.size(), 57);
    EXPECT_EQ(m.loaded_pose_models.size(), 1u) << "pose-y-r.5 is built once for groups 3 and 4";
    EXPECT_EQ(landmarks.pose_model, heads.pose_model);
    for (int v = 0; v < 57; ++v)
        EXPECT_EQ(landmarks.models[v]->object_name, Manager::multi_pose_landmark_model_to_full_string(v));

    // The face group is tied to another pose model than groups 3 and 4, so a second one joins the
    // cache.
    Detection_Model_Set faces = m.get_models(Manager::GROUP_FACE);
    EXPECT_EQ(m.loaded_pose_models.size(), 2u);
    EXPECT_EQ(faces.pose_model->full_name, "pose-y-r.4");

    // Sector 0 has five landmarks and sector 2 has three, each with three rolls: 15 + 9 = 24
    // models. Sector 2 therefore starts at index 15, and within a landmark the rolls run rn7, r0,
    // rp7.
    Array<bool> sectors(5);
    sectors.fill(false);
    sectors[0] = true;
    sectors[2] = true;
    Detection_Model_Set chosen = m.get_models_for_yaw_sectors(sectors);
    ASSERT_EQ(chosen.models.size(), 24);
    EXPECT_EQ(chosen.group, 1);
    EXPECT_EQ(chosen.models[0]->object_name, "left_eye-yn90-yi45-p0-pi45-rn7-ri20.2d_n2");
    EXPECT_EQ(chosen.models[1]->object_name, "left_eye-yn90-yi45-p0-pi45-r0-ri20.2d_n2");
    EXPECT_EQ(chosen.models[2]->object_name, "left_eye-yn90-yi45-p0-pi45-rp7-ri20.2d_n2");
    EXPECT_EQ(chosen.models[15]->object_name, "left_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2");
    EXPECT_EQ(chosen.pose_model->full_name, "pose-y-r.5");

    // Only the flag past the five sectors is set, so no valid sector is asked for, and the failure
    // must leave the cache at its size.
    Array<bool> too_many(6);
    too_many.fill(false);
    too_many[5] = true;
    std::size_t const before = m.loaded_models.size();
    expect_failure([&] { m.get_models_for_yaw_sectors(too_many); }, ERR_FATAL,
                   "get_num_landmarks_for_yaw_sector", "sector 5");
    EXPECT_EQ(m.loaded_models.size(), before);

    // The head set was loaded first, and the text must open with its first model although names
    // such as eye_nose and face sort ahead of it: models print in the order of loading. rfind()
    // from position 0 can match only at the start, which makes this a prefix test.
    std::ostringstream printed;
    printed << m;
    EXPECT_EQ(printed.str().rfind("models directory: " + models_dir() +
                                      "/always\nmodels subdirectory: detection\n"
                                      "model :head-yp90-yi45-p0-pi45-rp30-ri30.5: size: (32 x 40)",
                                  0),
              0u)
        << printed.str().substr(0, 300);
    EXPECT_NE(printed.str().find("\npose_model :pose-y-r.5: \n"), std::string::npos);
}

TEST_F(ModelManager, ReloadAndPartialFailure) {
    Manager& m = manager();
    // One name is loaded from two folders and told apart by mapped_file. Comparing the pointers
    // would prove nothing, as a new object may land at an old address.
    Detection_Model const* first = m.get_model("face-y0-yi60-p0-pi45-r0-ri30.3");
    EXPECT_TRUE(first->mapped_file);
    m.clear_models();
    m.set_models_directory(models_dir() + "/legacy");
    Detection_Model const* reloaded = m.get_model("face-y0-yi60-p0-pi45-r0-ri30.3");
    EXPECT_FALSE(reloaded->mapped_file) << "read again, from the new folder's older pair";

    m.clear_models();
    m.set_models_directory(models_dir() + "/corrupt/folder_group3_fifth_missing");
    // Models are loaded one by one in group order, so the four before the missing fifth stay
    // cached when the call fails.
    expect_failure([&] { m.get_models(Manager::GROUP_HEAD); }, ERR_READ_ERROR, "File_Reader",
                   "fifth head model");
    EXPECT_EQ(m.loaded_models.size(), 4u);
    // A repeated call meets the same missing file, and the four cached models are neither dropped
    // nor entered twice.
    expect_failure([&] { m.get_models(Manager::GROUP_HEAD); }, ERR_READ_ERROR, "File_Reader", "again");
    EXPECT_EQ(m.loaded_models.size(), 4u);

    // A name without its version is refused by the catalogue lookup, before any file is opened.
    expect_failure([&] { m.get_model("face-y0-yi60-p0-pi45-r0-ri30"); }, ERR_UNIMPLEMENTED,
                   "from_object_name", "a bare name");
}

// These tables are static, so the test needs no model files and runs without FACEGEN_MODELS.
TEST(ModelSelection, LandmarkTables) {
    struct permutation_case {
        int sector, landmark, roll, value;
        char const* name;
    };
    // Models are numbered by sector, then landmark, then roll. Sectors 0 and 1 take 15 + 9 = 24
    // numbers, so landmark 1 of sector 2 starts at 24 + 3 = 27, and rolls -7, 0 and 7 give 27, 28
    // and 29. A roll of 3 selects the same model as 7.
    permutation_case const cases[] = {
        {2, 1, 7, 29, "right_eye-y0-yi45-p0-pi45-rp7-ri20.2d_n2"},
        {2, 1, 3, 29, "right_eye-y0-yi45-p0-pi45-rp7-ri20.2d_n2"},
        {2, 1, 0, 28, "right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2"},
        {2, 1, -7, 27, "right_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2"},
        {0, 4, -7, 12, "eye_nose-yn90-yi45-p0-pi45-rn7-ri20.2d_n2"},
        {4, 0, 0, 43, "right_eye-yp90-yi45-p0-pi45-r0-ri20.2d_n2"},
        {4, 4, 7, 56, "eye_nose-yp90-yi45-p0-pi45-rp7-ri20.2d_n2"},
    };
    for (auto const& c : cases) {
        int const v = Manager::get_model_for_permutation(c.sector, c.landmark, c.roll);
        EXPECT_EQ(v, c.value) << c.sector << ", " << c.landmark << ", " << c.roll;
        EXPECT_EQ(Manager::multi_pose_landmark_model_to_full_string(v), c.name);
    }
    // Sector 1 has landmarks 0 to 2. Number 15 + 3 * 3 = 24 already belongs to sector 2, so
    // landmark 3 must fail rather than yield a neighbour's model.
    expect_failure([] { Manager::get_model_for_permutation(1, 3, 0); }, ERR_FATAL,
                   "get_model_for_permutation", "landmark 3 of sector 1");
    expect_failure([] { Manager::get_num_landmarks_for_yaw_sector(5); }, ERR_FATAL,
                   "get_num_landmarks_for_yaw_sector", "sector 5");
    expect_failure([] { Manager::get_num_landmarks_for_yaw_sector(-1); }, ERR_FATAL,
                   "get_num_landmarks_for_yaw_sector", "sector -1");
    expect_failure([] { Manager::get_models_for_landmark(5, 0); }, ERR_FATAL, "get_models_for_landmark",
                   "sector 5");

    auto values = [](Array_List<Manager::multi_pose_landmark_model_t> const& l) {
        return std::vector<int>(l.begin(), l.end());
    };
    EXPECT_EQ(values(Manager::get_models_for_landmark(4, 0)), (std::vector<int>{42, 43, 44}));
    EXPECT_EQ(values(Manager::get_models_for_yaw_sector(1)),
              (std::vector<int>{15, 16, 17, 18, 19, 20, 21, 22, 23}));
    // The counts add up to 19 landmarks, which with three rolls each make the 57 models of group
    // 4.
    int const counts[] = {5, 3, 3, 3, 5};
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(Manager::get_num_landmarks_for_yaw_sector(s), counts[s]);

    // Turning a number into a name never fails here: 57 and 15 are the first numbers past their
    // tables and give "unknown". The way back from a name to a number throws instead.
    EXPECT_EQ(Manager::multi_pose_landmark_model_to_full_string(57), "unknown");
    EXPECT_EQ(Manager::multi_pose_landmark_model_to_full_string(-1), "unknown");
    EXPECT_EQ(Manager::head_model_to_full_string(7), "head-y0-yi45-p0-pi45-r0-ri30.4a");
    EXPECT_EQ(Manager::head_model_to_full_string(15), "unknown");
    EXPECT_EQ(Manager::fine_pose_detection4_model_to_full_string(0), "face-yp90-yi45-p0-pi45-rp30-ri30.5");
    EXPECT_EQ(Manager::fine_pose_detection4_model_from_full_string("face-y0-yi60-p0-pi45-r0-ri30.3"), 7);
    expect_failure(
        [] { Manager::fine_pose_detection4_model_from_full_string("face-y0-yi60-p0-pi45-r0-ri30"); },
        ERR_UNIMPLEMENTED, "fine_pose_detection4_model_from_full_string", "a bare name");

    EXPECT_EQ(Manager::get_model_names(0).size(), 0);
    EXPECT_EQ(Manager::get_model_names(2).size(), 15);
    EXPECT_EQ(Manager::get_model_names(4).size(), 57);
    // Every name of every group is a catalogue object name.
    for (int group : {2, 3, 4}) {
        // from_object_name() throws for a name it does not have, so a stray name ends the test
        // with that exception before the null check is reached.
        Array<std::string> const names = Manager::get_model_names(group);
        for (int i = 0; i < names.size(); ++i)
            EXPECT_NE(Detection_Model_Meta_Data::from_object_name(names[i]), nullptr);
    }
}

TEST(ModelCategories, NamesAndTexts) {
    struct category_case {
        char const* name;
        int category;
    };
    // The category hangs on the part before the first dash, and the dash has to be there:
    // "face-arbitrated" is 2 but "face" alone is 0. Heads and faces share category 2, and letter
    // case counts.
    category_case const cases[] = {
        {"head-y0-yi45-p0-pi45-r0-ri30.4a", 2},
        {"face-arbitrated", 2},
        {"face", 0},
        {"unspecified-x", 1},
        {"pose-y-r.5", 0},
        {"nose_bridge-yp90-yi45-p0-pi45-r0-ri20.2d_n2", 10},
        {"left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", 3},
        {"eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2", 11},
        {"Face-y0", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Manager::model_category_from_model_name(c.name), c.category) << c.name;
    // Each of the twelve categories must survive the trip to text and back, which also proves
    // their texts distinct.
    for (int c = 0; c < 12; ++c)
        EXPECT_EQ(Manager::string_to_model_category(Manager::model_category_to_string(c)), c) << c;
    EXPECT_EQ(Manager::model_category_to_string(12), "invalid");
    EXPECT_EQ(Manager::model_category_to_string(-1), "invalid");
    EXPECT_EQ(Manager::model_category_to_string(10), "nose_bridge");
    // "head" begins names of category 2 but is not itself the text of a category, so it is
    // refused.
    expect_failure([] { Manager::string_to_model_category("head"); }, ERR_UNIMPLEMENTED,
                   "string_to_model_category", "head");
    expect_failure([] { Manager::string_to_model_category("Face"); }, ERR_UNIMPLEMENTED,
                   "string_to_model_category", "Face");
}

} // namespace

} // namespace detection_model_manager_test_cases
