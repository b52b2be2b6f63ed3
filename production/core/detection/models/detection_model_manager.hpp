#pragma once

// The one place through which the face library obtains its detection, landmark and pose models. A
// process-wide object that knows the models folder, loads each model the first time it is asked for,
// keeps it until clear_models (library finalisation) or exit, and hands out pointers into its cache, so
// that every detector of every context shares one copy of each model.
//
// The manager has no lock: every call after instance() runs under the face library's global set-up mutex.
// Pointers it hands out (in model sets or directly) stay valid until clear_models or exit.
//
// Model groups select a set's models: 0 none, 1 the landmark models of chosen yaw sectors (only
// get_models_for_yaw_sectors makes it), 2 the 15 face detectors, 3 the 15 head detectors, 4 all 57
// landmark models. Group 2 carries the pose model "pose-y-r.4", groups 1, 3 and 4 "pose-y-r.5".

#include <iosfwd>
#include <list>
#include <string>

#include "core/detection/models/detection_model.hpp"
#include "core/detection/models/detection_model_set.hpp"
#include "core/detection/models/pose_model.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Detection_Model_Manager {
  public:
    enum model_group_t {
        GROUP_NONE = 0,
        GROUP_SELECTED_LANDMARKS = 1,
        GROUP_FACE = 2,
        GROUP_HEAD = 3,
        GROUP_LANDMARKS = 4,
    };

    // Landmark models by yaw sector, landmark and roll: first value of the sector + 3 * landmark + roll
    // offset (rn7 0, r0 1, rp7 2); sectors 0 .. 4 (yn90 .. yp90) start at 0, 15, 24, 33, 42.
    enum multi_pose_landmark_model_t : int {
        FIRST_MULTI_POSE_LANDMARK_MODEL = 0,
        LAST_MULTI_POSE_LANDMARK_MODEL = 56,
    };

    enum model_category_t {
        CATEGORY_INVALID = 0,
        CATEGORY_UNSPECIFIED = 1,
        CATEGORY_FACE = 2,
        CATEGORY_LEFT_EYE = 3,
        CATEGORY_RIGHT_EYE = 4,
        CATEGORY_NOSE_BASE = 5,
        CATEGORY_LEFT_UPPER_CHEEK = 6,
        CATEGORY_LEFT_LOWER_CHEEK = 7,
        CATEGORY_RIGHT_UPPER_CHEEK = 8,
        CATEGORY_RIGHT_LOWER_CHEEK = 9,
        CATEGORY_NOSE_BRIDGE = 10,
        CATEGORY_EYE_NOSE = 11,
    };

    // The first call creates the manager from its arguments; later calls return it and ignore theirs.
    static Detection_Model_Manager& instance(std::string const& models_directory,
                                             std::string const& models_subdirectory);

    // Changes where models not yet cached are read from.
    void set_models_directory(std::string const& path);
    // The group's models in the order of its name list, all enabled, with its pose model. A group other
    // than 0, 2, 3 and 4 fails with ERR_UNIMPLEMENTED from "get_model_names". A model that fails to load
    // stops the call; the models loaded before it stay cached.
    Detection_Model_Set get_models(int group);
    // Group 1: the landmark models of every sector whose flag is true, sector by sector. A true flag at
    // index 5 or beyond fails with ERR_FATAL before anything is loaded.
    Detection_Model_Set get_models_for_yaw_sectors(Array<bool> const& sector_flags);
    // The cached model of an object name, loaded first when needed; an unknown name fails in the
    // catalogue's "from_object_name".
    Detection_Model const* get_model(std::string const& object_name);
    Pose_Model const* get_pose_model(std::string const& object_name);
    // Destroys every cached model, detection models first; the folders stay.
    void clear_models();

    // The object names of a group (group 0 empty; other than 0, 2, 3, 4: ERR_UNIMPLEMENTED).
    static Array<std::string> get_model_names(int group);
    // 5 for sectors 0 and 4, 3 for 1 .. 3; any other sector fails with ERR_FATAL.
    static int get_num_landmarks_for_yaw_sector(int sector);
    static Array_List<multi_pose_landmark_model_t> get_models_for_landmark(int sector, int landmark);
    static Array_List<multi_pose_landmark_model_t> get_models_for_yaw_sector(int sector);
    // Roll -7 gives offset 0, 0 gives 1, every other roll 2. A sector or landmark out of range: ERR_FATAL.
    static multi_pose_landmark_model_t get_model_for_permutation(int sector, int landmark, int roll);
    // Object names by index; "unknown" outside the range.
    static std::string multi_pose_landmark_model_to_full_string(int model);
    static std::string fine_pose_detection4_model_to_full_string(int index);
    static std::string head_model_to_full_string(int index);
    // The face detector list index of an object name; ERR_UNIMPLEMENTED when it is not in the list.
    static int fine_pose_detection4_model_from_full_string(std::string const& object_name);

    // The category of a model name from the text before its first "-".
    static model_category_t model_category_from_model_name(std::string const& name);
    // "invalid", "unspecified", "face", ... ; "invalid" for every value outside 1 .. 11.
    static std::string model_category_to_string(int category);
    // The first category 0 .. 11 whose text form equals text; ERR_UNIMPLEMENTED for any other text.
    static model_category_t string_to_model_category(std::string const& text);

    std::string models_directory;
    std::string models_subdirectory;
    // Node-based, so that the addresses handed out stay valid while later models are appended.
    std::list<Detection_Model> loaded_models;
    std::list<Pose_Model> loaded_pose_models;

  private:
    Detection_Model_Manager(std::string const& directory, std::string const& subdirectory);
    Detection_Model_Set make_set(Array<Detection_Model const*> const& models, char const* pose_name,
                                 int group);
};

// "models directory: ", "models subdirectory: ", then "model :" and each cached model's line, and
// "pose_model :" and each cached pose model's description.
std::ostream& operator<<(std::ostream& os, Detection_Model_Manager const& manager);
