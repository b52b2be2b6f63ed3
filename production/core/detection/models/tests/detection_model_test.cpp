// Detection models and model sets on the model generator's folders (the ctest fixture "facegen_models";
// the tests skip without FACEGEN_MODELS): which file a model loads from, what it takes from its record,
// its printed line, and the set's queries, flags and description.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/detection/models/detection_model.hpp"
#include "core/detection/models/detection_model_set.hpp"
#include "core/general/exception.hpp"
#include "crafted_model_files.hpp"

namespace {

// Loads generated face models from preset folders and compares what comes out with fixed values. A
// metadata record is looked up by key and handed, with a preset folder and the "detection"
// subfolder, to the Detection_Model constructor; the tests then read the model's fields and
// getters. The expected numbers depend on the generator's presets as well as on the library, so a
// change in either can break them. The set tests pass addresses of local models to a
// Detection_Model_Set and watch how its answers follow the enabled flags.
std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

// The lookup's result is dereferenced unchecked, so the key has to name an existing record. The
// reference is to that record itself, which is why tests that need a variant copy it first.
Detection_Model_Meta_Data const& record(char const* key) {
    return *Detection_Model_Meta_Data::from_object_name(key);
}

class DetectionModel : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running, so the bodies can build paths
    // from models_dir() without checking for an empty string.
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    }
};

TEST_F(DetectionModel, LoadsTheCurrentFileOrTheOlderPair) {
    char const* const key = "face-y0-yi60-p0-pi45-r0-ri30.3";
    Detection_Model const full(record(key), models_dir() + "/always", "detection");
    EXPECT_TRUE(full.mapped_file);
    Detection_Model const legacy(record(key), models_dir() + "/legacy", "detection");
    EXPECT_FALSE(legacy.mapped_file);
    Detection_Model const fallback(record(key), models_dir() + "/corrupt/full_bad_magic", "detection");
    EXPECT_FALSE(fallback.mapped_file) << "a refused current file is not kept";

    // All three loads have to give the same contents, whichever file they came from; only
    // mapped_file tells them apart. Stages are indexed 1 to 5 inclusive, and the two assertions on
    // that range guard the indexing below.
    for (Detection_Model const* m : {&full, &legacy, &fallback}) {
        ASSERT_EQ(m->stages.start(), 1);
        ASSERT_EQ(m->stages.end(), 5);
        EXPECT_EQ(m->stages[1].features.size(), 1);
        EXPECT_EQ(m->stages[1].features[0].position_range, (Rect_Generic<int>{0, 0, 6, 8}));
        for (int s = 2; s <= 5; ++s) {
            EXPECT_EQ(m->stages[s].features.size(), 1) << "stage " << s;
            EXPECT_EQ(m->stages[s].number, s);
        }
        // The always tables: 1.0 per stage-1 cell and code, 64.0 in later stages.
        auto const& cell = m->stages[1].features[0].log_likelihood(0, 0);
        // Exact float comparison works here because 1.0 and 64.0 are represented without rounding.
        EXPECT_EQ(cell[1], 1.0f);
        EXPECT_EQ(m->stages[3].features[0].log_likelihood(0, 0)[13], 64.0f);
        EXPECT_EQ(m->object_name, key);
        EXPECT_EQ(m->window_width, 24);
        EXPECT_EQ(m->window_height, 32);
        EXPECT_EQ(m->unnormalized_sampling, 2);
        EXPECT_EQ(m->normalized_sampling, 1);
        EXPECT_EQ(m->get_normalization(), 1);
        EXPECT_EQ(m->get_max_wavelet_levels(), 2);
        EXPECT_TRUE(m->is_zero_roll_detector);
    }

    // With neither kind of file present the error names features.bin, not full_model.bin: the
    // caller sees the failure of the older pair, which is tried after the current file.
    try {
        Detection_Model const none(record(key), models_dir() + "/corrupt/folder_empty", "detection");
        ADD_FAILURE() << "an empty folder loaded";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_READ_ERROR);
        EXPECT_NE(std::string(e.what()).find("could not open file for reading: " + models_dir() +
                                             "/corrupt/folder_empty/detection/yaw_roll_face_detectors.2/" +
                                             key + "/features.bin"),
                  std::string::npos)
            << e.what();
    }
}

// A current file whose table size passes 64 bits is refused like any other bad current file: the model
// loads from the older pair beside it (here the legacy preset's).
TEST_F(DetectionModel, AnOversizedTableFallsBackToTheOlderPair) {
    char const* const key = "face-y0-yi60-p0-pi45-r0-ri30.3";
    std::string const model = std::string("/detection/yaw_roll_face_detectors.2/") + key;
    // The process id keeps test processes running at the same time out of each other's folder.
    std::filesystem::path const scratch =
        std::filesystem::temp_directory_path() / ("detection_model_oversized_" + std::to_string(getpid()));
    // The folder repeats the layout the loader expects under its root, and it has to exist before
    // copy_file and the stream below can create files in it.
    std::filesystem::create_directories(scratch.string() + model);
    for (char const* file : {"features.bin", "log_likelihood.bin"})
        std::filesystem::copy_file(models_dir() + "/legacy" + model + "/" + file,
                                   scratch.string() + model + "/" + file);
    {
        // The inner block closes the stream, so the crafted file is completely on disk before the
        // model is loaded.
        std::string const bytes = crafted_model_files::full_model_with_oversized_table();
        std::ofstream out(scratch.string() + model + "/full_model.bin", std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    {
        // The block ends the model's life before its folder is removed.
        Detection_Model const fallback(record(key), scratch.string(), "detection");
        EXPECT_FALSE(fallback.mapped_file) << "the refused current file is not kept";
        EXPECT_EQ(fallback.stages.end(), 5);
        EXPECT_EQ(fallback.stages[1].features[0].position_range, (Rect_Generic<int>{0, 0, 6, 8}));
    }
    std::filesystem::remove_all(scratch);
}

TEST_F(DetectionModel, WhatItTakesFromItsRecord) {
    // Four records for a five-stage file: the fifth file stage is not used.
    Detection_Model_Meta_Data shorter = record("head-yp90-yi45-p0-pi45-r0-ri30.5");
    // Starting from an empty list, the four appends leave just the record's stages 0 to 3.
    shorter.stages = Array_List<Detection_Model_Meta_Data::stage_meta_data_t>(0);
    for (int i = 0; i < 4; ++i)
        shorter.stages.append(record("head-yp90-yi45-p0-pi45-r0-ri30.5").stages[i]);
    Detection_Model const four(shorter, models_dir() + "/always", "detection");
    // Record stages count from 0 but model stages from 1, so four records give a last index of 4.
    EXPECT_EQ(four.stages.end(), 4);

    // The first non-zero normalisation, whatever stage carries it.
    Detection_Model_Meta_Data mixed = shorter;
    // The deep copy keeps the edits below out of shorter, which is copied again for the next case.
    mixed.stages = shorter.stages.deep_copy();
    // The first three stages carry 0, 2 and 1. Answering from the first stage would give 0 and
    // from the third 1, so 2 shows that zeros are passed over and the search stops at the first
    // hit.
    mixed.stages[0].normalization = 0;
    mixed.stages[1].normalization = 2;
    mixed.stages[2].normalization = 1;
    EXPECT_EQ(Detection_Model(mixed, models_dir() + "/always", "detection").get_normalization(), 2);

    // More records than file stages.
    Detection_Model_Meta_Data longer = shorter;
    longer.stages = shorter.stages.deep_copy();
    // Repeating the last record twice makes 4 + 2 = 6 records against the file's five stages.
    // Surplus file stages are ignored, but surplus records are an error.
    for (int i = 0; i < 2; ++i)
        longer.stages.append(shorter.stages[3]);
    try {
        Detection_Model const six(longer, models_dir() + "/always", "detection");
        ADD_FAILURE() << "six records loaded from five file stages";
    } catch (Exception const& e) {
        // The code differs from the ERR_READ_ERROR of an empty folder, so callers can tell a
        // mismatch from a file that could not be opened.
        EXPECT_EQ(e.code(), ERR_IO_ERROR) << e.what();
    }

    Detection_Model const landmark(record("left_lower_cheek-yn90-yi45-p0-pi45-r0-ri20.2d_n2"),
                                   models_dir() + "/always", "detection");
    std::ostringstream line;
    line << landmark;
    EXPECT_EQ(line.str(),
              "left_lower_cheek-yn90-yi45-p0-pi45-r0-ri20.2d_n2: size: (24 x 24), col: GRAY, wavelet: "
              "SYMMETRIC_4_4, sampling [unnorm/norm]:full_overcomplete/critical_sampling");
    EXPECT_EQ(landmark.get_normalization(), 2);
    EXPECT_FALSE(landmark.is_zero_roll_detector);
    // Sampling is not uniform within a model: stage 1 has 1 here, while the feature of stage 3 has
    // 3.
    EXPECT_EQ(landmark.stages[1].sampling, 1);
    EXPECT_EQ(landmark.stages[3].features[0].sampling, 3)
        << "unnormalised stages get the model's largest sampling";

    struct roll_case {
        char const* name;
        bool zero_roll;
    };
    // An r0 in the name does not settle the answer: of the four such names, the face and the yp90
    // head are zero-roll detectors, the y0 head and the eye are not.
    roll_case const rolls[] = {
        {"face-y0-yi60-p0-pi45-r0-ri30.3", true},          {"face-y0-yi60-p0-pi45-rn30-ri30.4", false},
        {"head-y0-yi45-p0-pi45-r0-ri30.4a", false},        {"head-yp90-yi45-p0-pi45-r0-ri30.5", true},
        {"left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", false},
    };
    for (auto const& r : rolls)
        EXPECT_EQ(Detection_Model::is_zero_roll_detector_name(r.name), r.zero_roll) << r.name;
}

TEST_F(DetectionModel, ModelSets) {
    // Without models the window getters answer -1 and the others 0. Wavelet type 0 prints as
    // SYMMETRIC_4_4, just as for a real model, so the text shows emptiness by its -1 windows and
    // its count of 0 models.
    Detection_Model_Set empty(Array<Detection_Model const*>(), nullptr, 0);
    EXPECT_EQ(empty.get_min_window(), std::make_pair(-1, -1));
    EXPECT_EQ(empty.get_max_window(), std::make_pair(-1, -1));
    EXPECT_EQ(empty.get_wavelet_type(), 0);
    EXPECT_EQ(empty.get_normalization(), 0);
    EXPECT_EQ(empty.get_models().size(), 0);
    std::ostringstream empty_text;
    empty_text << empty;
    EXPECT_EQ(empty_text.str(), "model_group_info:\nmodel union information:\n"
                                "min_window: (-1 x -1), max_window: (-1 x -1)\n"
                                "color: GRAY, lpfs [initial/down] = VARIANCE_0_0 / VARIANCE_0_0\n"
                                "wavelet: SYMMETRIC_4_4, sampling [unnorm/norm]: none / none\n\n"
                                "actual model info (0 models):\n\npose model info:\nNULL\n");

    std::string const dir = models_dir() + "/always";
    // The set is given the addresses of these three locals. They are declared before it and so
    // outlive it.
    Detection_Model const frontal(record("face-y0-yi60-p0-pi45-r0-ri30.3"), dir, "detection");     // 24 x 32
    Detection_Model const profile(record("face-yn90-yi45-p0-pi45-r0-ri30.6"), dir, "detection");   // 32 x 40
    Detection_Model const eye(record("left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2"), dir, "detection"); // 24 x 24
    Array<Detection_Model const*> list(3);
    list[0] = &frontal;
    list[1] = &profile;
    list[2] = &eye;
    Detection_Model_Set set(list, nullptr, 3);
    // Widths 24, 32, 24 and heights 32, 40, 24 give these limits. Each pair is also the window of
    // one model, the eye and the profile.
    EXPECT_EQ(set.get_min_window(), std::make_pair(24, 24));
    EXPECT_EQ(set.get_max_window(), std::make_pair(32, 40));
    EXPECT_EQ(set.get_models().size(), 3);

    // Copied before the flags change, so that the change made through set can be seen through
    // copy.
    Detection_Model_Set copy = set;
    Array<bool> flags(3);
    flags[0] = false;
    flags[1] = true;
    flags[2] = false;
    set.set_enabled(flags);
    EXPECT_EQ(copy.enabled[0], false) << "copies share the flags";
    ASSERT_EQ(set.get_models().size(), 1);
    // The pointer itself is compared: the set hands back the caller's model, not a duplicate.
    EXPECT_EQ(set.get_models()[0], &profile);
    EXPECT_EQ(set.get_min_window(), std::make_pair(32, 40));
    EXPECT_EQ(set.get_normalization(), 1) << "the first model still answers, disabled or not";
    // The first model is frontal, disabled at this point; its own values 1 and 2 are checked in
    // the first test.
    EXPECT_EQ(set.get_unnormalized_sampling(), 2);

    flags.fill(false);
    set.set_enabled(flags);
    EXPECT_EQ(set.get_min_window(), std::make_pair(-1, -1));
    EXPECT_EQ(set.get_models().size(), 0);
    // Unlike the normalisation, this getter follows the flags: frontal has 2 levels, yet with
    // everything disabled the answer is 0.
    EXPECT_EQ(set.get_max_wavelet_levels(), 0);

    try {
        // One flag per model is required. A wrong count throws, and the set keeps its three flags.
        set.set_enabled(Array<bool>(2));
        ADD_FAILURE() << "two flags for three models were taken";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    }
    EXPECT_EQ(set.enabled.size(), 3);

    // Everything is enabled again before printing, since the text is expected to count and list
    // three models.
    flags.fill(true);
    set.set_enabled(flags);
    std::ostringstream text;
    text << set;
    EXPECT_NE(text.str().find(
                  "actual model info (3 models):\nmodel 0: face-y0-yi60-p0-pi45-r0-ri30.3: size: (24 x 32)"),
              std::string::npos)
        << text.str();
}

} // namespace
