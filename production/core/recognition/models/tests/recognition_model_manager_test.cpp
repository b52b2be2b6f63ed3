// The recognition model manager: one process-wide cache, groups per recognizer type in the type's order,
// lazy loading shown by removing the files after the first load, clearing, damaged folders, and the group
// printer. The manager is one object per process, so the whole sequence is one test.

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/recognition/models/recognition_model_manager.hpp"
#include "core/recognition/models/tests/facegen.hpp"

namespace recognition_model_manager_test_cases {

namespace {

char const* const nine[] = {
    "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
    "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
    "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};

std::string nine_constant_models() {
    std::string d = R"({"models": [)";
    for (int i = 0; i < 9; ++i)
        d += std::string(i ? "," : "") + R"({"name": ")" + nine[i] + R"(", "family": "constant"})";
    return d + "]}";
}

int code_of(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

TEST(RecognitionModelManager, LoadsEachModelOnceAndSharesIt) {
    facegen::scratch dir("manager");
    facegen::write_text(dir / "nine.json", nine_constant_models());
    ASSERT_EQ(facegen::run("describe " + (dir / "nine.json") + " " + (dir / "first")), 0);
    ASSERT_EQ(facegen::run("describe " + (dir / "nine.json") + " " + (dir / "second")), 0);
    ASSERT_EQ(facegen::run("damaged " + (dir / "damaged")), 0);

    Recognition_Model_Manager& manager = Recognition_Model_Manager::instance(dir / "first", "recognition");
    EXPECT_EQ(&Recognition_Model_Manager::instance("elsewhere", "other"), &manager);
    EXPECT_EQ(manager.models_directory, dir / "first") << "a later instance call changed the directory";
    EXPECT_EQ(manager.subdirectory, "recognition");

    Recognition_Model_Group const none = manager.get_model_group(TEMPLATE_TYPE_NONE);
    EXPECT_EQ(none.models.size(), 0);
    EXPECT_EQ(none.type, TEMPLATE_TYPE_NONE);
    EXPECT_TRUE(manager.models.empty());
    EXPECT_EQ(code_of([&] { manager.get_model_group(TEMPLATE_TYPE_CUSTOM); }), ERR_UNIMPLEMENTED);
    EXPECT_EQ(code_of([&] { manager.get_model_group(Recognition_Template_Type(7)); }), ERR_UNIMPLEMENTED);

    Recognition_Model_Group const multi = manager.get_model_group(TEMPLATE_TYPE_MULTI_POSE4);
    ASSERT_EQ(multi.models.size(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(multi.models[i]->name, nine[i]);
    EXPECT_EQ(manager.models.size(), 9u);

    // Later groups come from the cache: the files are gone.
    std::filesystem::remove_all(dir / "first");
    Recognition_Model_Group const fast = manager.get_model_group(TEMPLATE_TYPE_FAST_MULTI_POSE4);
    Recognition_Model_Group const frontal = manager.get_model_group(TEMPLATE_TYPE_FRONTAL_22_B);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(fast.models[i], multi.models[i]);
    ASSERT_EQ(frontal.models.size(), 1);
    EXPECT_EQ(frontal.models[0], multi.models[0]);
    EXPECT_EQ(frontal.type, TEMPLATE_TYPE_FRONTAL_22_B);

    std::ostringstream printed;
    printed << multi;
    EXPECT_EQ(printed.str().substr(0, printed.str().find('\n')), "number of recognizers: 9");
    EXPECT_NE(printed.str().find("face.face.yn30-yp30-25-N ( m_object1 Y-30 / m_object2 Y+30 )\n"),
              std::string::npos)
        << printed.str();

    // After clearing, loading starts again from the current directory.
    manager.clear();
    EXPECT_TRUE(manager.models.empty());
    EXPECT_EQ(code_of([&] { manager.get_model_group(TEMPLATE_TYPE_FRONTAL_22_B); }), ERR_READ_ERROR);
    EXPECT_TRUE(manager.models.empty());
    manager.set_models_directory(dir / "second");
    EXPECT_EQ(manager.get_model_group(TEMPLATE_TYPE_MULTI_POSE4).models.size(), 9);
    EXPECT_EQ(manager.models.size(), 9u);

    // A damaged main file beside a good older one loads; a damaged older file alone fails with its error
    // and adds nothing.
    manager.clear();
    manager.set_models_directory(dir / "damaged/wrong_magic");
    EXPECT_NE(manager.get_model(nine[0]), nullptr);
    manager.clear();
    manager.set_models_directory(dir / "damaged/gain_indices_short");
    EXPECT_EQ(code_of([&] { manager.get_model(nine[0]); }), ERR_READ_ERROR);
    manager.set_models_directory(dir / "damaged/stage_count_mismatch");
    EXPECT_EQ(code_of([&] { manager.get_model(nine[0]); }), ERR_IO_ERROR);
    EXPECT_TRUE(manager.models.empty());
    EXPECT_EQ(code_of([&] { manager.get_model("face.face.y0-y0-22-b"); }), ERR_UNIMPLEMENTED);
    manager.clear();
}

} // namespace

} // namespace recognition_model_manager_test_cases
