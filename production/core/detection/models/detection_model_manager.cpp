/*
 * Loads detection and pose models on first request, keeps them, and hands them out singly or as
 * sets for a group or for chosen yaw sectors. Group and sector requests are first turned into
 * object names, which get_model looks up among the loaded models before reading files. Landmark
 * models are numbered by yaw sector, landmark and roll, and the sector table converts between
 * these numbers and names. Returned pointers refer to the manager's own entries, so they must not
 * be used after clear_models.
 */
#include "core/detection/models/detection_model_manager.hpp"

#include <ostream>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/general/exception.hpp"

namespace {

constexpr int sector_count = 5;
// Five yaw positions with three rolls each.
constexpr int detector_count = 15;
// The sectors hold 5, 3, 3, 3 and 5 landmarks, 19 in all, each with three rolls: 19 * 3 = 57.
constexpr int landmark_model_count = 57;

// Ordered by yaw from yp90 to yn90, and within a yaw by roll rp30, r0, rn30, so index 7 is the
// frontal upright detector. The landmark sectors below run the other way, from yn90 with the
// negative roll first. The versions differ from entry to entry, so the names are listed in full.
constexpr char const* const face_detectors[detector_count] = {
    "face-yp90-yi45-p0-pi45-rp30-ri30.5", "face-yp90-yi45-p0-pi45-r0-ri30.7",
    "face-yp90-yi45-p0-pi45-rn30-ri30.5", "face-yp45-yi45-p0-pi45-rp30-ri30.3",
    "face-yp45-yi45-p0-pi45-r0-ri30.4",   "face-yp45-yi45-p0-pi45-rn30-ri30.3",
    "face-y0-yi60-p0-pi45-rp30-ri30.4",   "face-y0-yi60-p0-pi45-r0-ri30.3",
    "face-y0-yi60-p0-pi45-rn30-ri30.4",   "face-yn45-yi45-p0-pi45-rp30-ri30.4",
    "face-yn45-yi45-p0-pi45-r0-ri30.3",   "face-yn45-yi45-p0-pi45-rn30-ri30.4",
    "face-yn90-yi45-p0-pi45-rp30-ri30.4", "face-yn90-yi45-p0-pi45-r0-ri30.6",
    "face-yn90-yi45-p0-pi45-rn30-ri30.4",
};

constexpr char const* const head_detectors[detector_count] = {
    "head-yp90-yi45-p0-pi45-rp30-ri30.5", "head-yp90-yi45-p0-pi45-r0-ri30.5",
    "head-yp90-yi45-p0-pi45-rn30-ri30.5", "head-yp45-yi45-p0-pi45-rp30-ri30.5",
    "head-yp45-yi45-p0-pi45-r0-ri30.5",   "head-yp45-yi45-p0-pi45-rn30-ri30.5",
    "head-y0-yi45-p0-pi45-rp30-ri30.5",   "head-y0-yi45-p0-pi45-r0-ri30.4a",
    "head-y0-yi45-p0-pi45-rn30-ri30.5",   "head-yn45-yi45-p0-pi45-rp30-ri30.5",
    "head-yn45-yi45-p0-pi45-r0-ri30.5",   "head-yn45-yi45-p0-pi45-rn30-ri30.5",
    "head-yn90-yi45-p0-pi45-rp30-ri30.5", "head-yn90-yi45-p0-pi45-r0-ri30.5",
    "head-yn90-yi45-p0-pi45-rn30-ri30.5",
};

// first_value is the model number of the sector's first landmark at its first roll. In a sector
// with three landmarks the last two name pointers are null, so landmark_count must bound every
// index into landmarks.
struct sector_layout {
    char const* yaw;
    int first_value;
    int landmark_count;
    char const* landmarks[5];
};

// Each first_value is the previous one plus three times the previous landmark count, for example
// 15 + 3 * 3 = 24. The rows must stay in ascending order, because the number-to-name conversion
// searches them from the end.
constexpr sector_layout sectors[sector_count] = {
    {"yn90", 0, 5, {"left_eye", "left_upper_cheek", "left_lower_cheek", "nose_bridge", "eye_nose"}},
    {"yn45", 15, 3, {"left_eye", "right_eye", "nose_base"}},
    {"y0", 24, 3, {"left_eye", "right_eye", "nose_base"}},
    {"yp45", 33, 3, {"left_eye", "right_eye", "nose_base"}},
    {"yp90", 42, 5, {"right_eye", "right_upper_cheek", "right_lower_cheek", "nose_bridge", "eye_nose"}},
};

// The order must agree with the offsets in get_model_for_permutation: -7 is 0, 0 is 1 and 7 is 2.
constexpr char const* const roll_tokens[3] = {"rn7", "r0", "rp7"};

// Indexed by category value, so the order must follow model_category_t and the length must equal
// category_count.
constexpr char const* const category_names[] = {
    "invalid",           "unspecified",      "face",
    "left_eye",          "right_eye",        "nose_base",
    "left_upper_cheek",  "left_lower_cheek", "right_upper_cheek",
    "right_lower_cheek", "nose_bridge",      "eye_nose",
};
constexpr int category_count = 12;

constexpr char const face_pose[] = "pose-y-r.4";
constexpr char const head_pose[] = "pose-y-r.5";

void check_sector(int sector, char const* function) {
    if (sector < 0 || sector >= sector_count) {
        std::string const detail = "yaw sector " + std::to_string(sector);
        VMK_RAISE_IN(ERR_FATAL, function, detail.c_str());
    }
}

// The sector is checked first because it indexes the table that gives the landmark limit.
void check_landmark(int sector, int landmark, char const* function) {
    check_sector(sector, function);
    if (landmark < 0 || landmark >= sectors[sector].landmark_count) {
        std::string const detail =
            "landmark " + std::to_string(landmark) + " of yaw sector " + std::to_string(sector);
        VMK_RAISE_IN(ERR_FATAL, function, detail.c_str());
    }
}

Array<std::string> names_of(char const* const* names, int count) {
    Array<std::string> out(count);
    for (int i = 0; i < count; ++i)
        out[i] = names[i];
    return out;
}

} // namespace

Detection_Model_Manager::Detection_Model_Manager(std::string const& directory,
                                                 std::string const& subdirectory)
    : models_directory(directory), models_subdirectory(subdirectory) {}

Detection_Model_Manager& Detection_Model_Manager::instance(std::string const& models_directory,
                                                           std::string const& models_subdirectory) {
    // The object is built by the first call only; the arguments of later calls have no effect.
    static Detection_Model_Manager manager(models_directory, models_subdirectory);
    return manager;
}

void Detection_Model_Manager::set_models_directory(std::string const& path) {
    // Affects later loads only. A model already loaded is still returned from the list until
    // clear_models is called.
    models_directory = path;
}

Detection_Model const* Detection_Model_Manager::get_model(std::string const& object_name) {
    // The name must include the version, since a loaded model's object_name is its name, a dot and
    // its version.
    for (Detection_Model const& m : loaded_models)
        if (m.object_name == object_name) return &m;
    Detection_Model_Meta_Data const* record = Detection_Model_Meta_Data::from_object_name(object_name);
    loaded_models.emplace_back(*record, models_directory, models_subdirectory);
    return &loaded_models.back();
}

Pose_Model const* Detection_Model_Manager::get_pose_model(std::string const& object_name) {
    for (Pose_Model const& m : loaded_pose_models)
        if (m.full_name == object_name) return &m;
    loaded_pose_models.emplace_back(Pose_Model_Meta_Data::from_object_name(object_name));
    return &loaded_pose_models.back();
}

Detection_Model_Set Detection_Model_Manager::make_set(Array<Detection_Model const*> const& models,
                                                      char const* pose_name, int group) {
    Pose_Model const* pose = pose_name ? get_pose_model(pose_name) : nullptr;
    return Detection_Model_Set(models, pose, group);
}

Detection_Model_Set Detection_Model_Manager::get_models(int group) {
    // An unknown group fails here, before any model is loaded. The set keeps the order of the
    // names.
    Array<std::string> const names = get_model_names(group);
    Array<Detection_Model const*> models(names.size());
    for (int i = 0; i < names.size(); ++i)
        models[i] = get_model(names[i]);
    // Only the face group uses the face pose model; heads and landmarks share the head pose model.
    char const* pose = group == GROUP_NONE ? nullptr : (group == GROUP_FACE ? face_pose : head_pose);
    return make_set(models, pose, group);
}

Detection_Model_Set Detection_Model_Manager::get_models_for_yaw_sectors(Array<bool> const& flags) {
    // An array longer than the sector count is accepted as long as the surplus flags are false.
    // This runs before the loop below so that a bad flag is refused before any model is loaded. A
    // shorter array leaves the remaining sectors out.
    for (int i = sector_count; i < flags.size(); ++i)
        if (flags[i]) check_sector(i, "get_num_landmarks_for_yaw_sector");
    Array_List<Detection_Model const*> list(0);
    for (int i = 0; i < flags.size() && i < sector_count; ++i) {
        if (!flags[i]) continue;
        // A sector contributes every landmark at every roll: sector 2 alone gives the nine models
        // 24 to 32.
        Array_List<multi_pose_landmark_model_t> const values = get_models_for_yaw_sector(i);
        for (multi_pose_landmark_model_t v : values)
            list.append(get_model(multi_pose_landmark_model_to_full_string(v)));
    }
    Array<Detection_Model const*> models(list.count());
    for (int i = 0; i < list.count(); ++i)
        models[i] = list[i];
    return make_set(models, head_pose, GROUP_SELECTED_LANDMARKS);
}

void Detection_Model_Manager::clear_models() {
    // Destroys the entries that get_model and get_pose_model returned pointers to, so sets made
    // from them must be out of use by now.
    loaded_models.clear();
    loaded_pose_models.clear();
}

Array<std::string> Detection_Model_Manager::get_model_names(int group) {
    switch (group) {
    case GROUP_NONE:
        return Array<std::string>();
    case GROUP_FACE:
        return names_of(face_detectors, detector_count);
    case GROUP_HEAD:
        return names_of(head_detectors, detector_count);
    case GROUP_LANDMARKS: {
        Array<std::string> out(landmark_model_count);
        for (int v = 0; v < landmark_model_count; ++v)
            out[v] = multi_pose_landmark_model_to_full_string(v);
        return out;
    }
    default: {
        std::string const detail = "model group " + std::to_string(group);
        VMK_RAISE(ERR_UNIMPLEMENTED, detail.c_str());
    }
    }
}

int Detection_Model_Manager::get_num_landmarks_for_yaw_sector(int sector) {
    check_sector(sector, "get_num_landmarks_for_yaw_sector");
    return sectors[sector].landmark_count;
}

Array_List<Detection_Model_Manager::multi_pose_landmark_model_t>
Detection_Model_Manager::get_models_for_landmark(int sector, int landmark) {
    check_landmark(sector, landmark, "get_models_for_landmark");
    Array_List<multi_pose_landmark_model_t> out(0);
    for (int roll = 0; roll < 3; ++roll)
        out.append(multi_pose_landmark_model_t(sectors[sector].first_value + 3 * landmark + roll));
    return out;
}

Array_List<Detection_Model_Manager::multi_pose_landmark_model_t>
Detection_Model_Manager::get_models_for_yaw_sector(int sector) {
    check_sector(sector, "get_num_landmarks_for_yaw_sector");
    Array_List<multi_pose_landmark_model_t> out(0);
    for (int landmark = 0; landmark < get_num_landmarks_for_yaw_sector(sector); ++landmark)
        for (multi_pose_landmark_model_t v : get_models_for_landmark(sector, landmark))
            out.append(v);
    return out;
}

Detection_Model_Manager::multi_pose_landmark_model_t
Detection_Model_Manager::get_model_for_permutation(int sector, int landmark, int roll) {
    check_landmark(sector, landmark, "get_model_for_permutation");
    // Any roll other than -7 and 0 counts as 7; no value is refused. Sector 3, landmark 1, roll 0
    // gives 33 + 3 + 1 = 37.
    int const offset = roll == -7 ? 0 : (roll == 0 ? 1 : 2);
    return multi_pose_landmark_model_t(sectors[sector].first_value + 3 * landmark + offset);
}

std::string Detection_Model_Manager::multi_pose_landmark_model_to_full_string(int model) {
    if (model < 0 || model >= landmark_model_count) return "unknown";
    int sector = sector_count - 1;
    // Finds the last sector that starts at or before the number. It stops at sector 0 at the
    // latest, since that starts at 0 and negative numbers have returned already.
    while (sectors[sector].first_value > model)
        --sector;
    // Reverses the numbering: model 50 lies in the sector starting at 42, which leaves 8; 8 / 3 =
    // 2 picks right_lower_cheek and 8 % 3 = 2 picks rp7.
    int const within = model - sectors[sector].first_value;
    return std::string(sectors[sector].landmarks[within / 3]) + "-" + sectors[sector].yaw + "-yi45-p0-pi45-" +
           roll_tokens[within % 3] + "-ri20.2d_n2";
}

std::string Detection_Model_Manager::fine_pose_detection4_model_to_full_string(int index) {
    return index < 0 || index >= detector_count ? "unknown" : face_detectors[index];
}

std::string Detection_Model_Manager::head_model_to_full_string(int index) {
    return index < 0 || index >= detector_count ? "unknown" : head_detectors[index];
}

// The inverse of fine_pose_detection4_model_to_full_string for valid indices. It needs the exact
// name with its version, and it throws for others, "unknown" included.
int Detection_Model_Manager::fine_pose_detection4_model_from_full_string(std::string const& object_name) {
    for (int i = 0; i < detector_count; ++i)
        if (object_name == face_detectors[i]) return i;
    VMK_RAISE(ERR_UNIMPLEMENTED, object_name.c_str());
}

Detection_Model_Manager::model_category_t
Detection_Model_Manager::model_category_from_model_name(std::string const& name) {
    // Only the text before the first dash counts, so a bare "face" is invalid while
    // "left_eye-yn90" gives the left eye.
    std::size_t const dash = name.find('-');
    if (dash == std::string::npos) return CATEGORY_INVALID;
    std::string const prefix = name.substr(0, dash);
    // Heads have no category of their own and count as faces.
    if (prefix == "face" || prefix == "head") return CATEGORY_FACE;
    for (int c = CATEGORY_LEFT_EYE; c < category_count; ++c)
        if (prefix == category_names[c]) return model_category_t(c);
    if (prefix == category_names[CATEGORY_UNSPECIFIED]) return CATEGORY_UNSPECIFIED;
    return CATEGORY_INVALID;
}

std::string Detection_Model_Manager::model_category_to_string(int category) {
    // Category 0 and values out of range both give "invalid".
    return category >= CATEGORY_UNSPECIFIED && category < category_count ? category_names[category]
                                                                         : "invalid";
}

Detection_Model_Manager::model_category_t
Detection_Model_Manager::string_to_model_category(std::string const& text) {
    // Accepts exactly the listed names, so "head" fails here although
    // model_category_from_model_name accepts it as a prefix. "invalid" is a listed name and
    // returns category 0 instead of failing.
    for (int c = 0; c < category_count; ++c)
        if (model_category_to_string(c) == text) return model_category_t(c);
    VMK_RAISE(ERR_UNIMPLEMENTED, text.c_str());
}

std::ostream& operator<<(std::ostream& os, Detection_Model_Manager const& m) {
    os << "models directory: " << m.models_directory << "\n";
    os << "models subdirectory: " << m.models_subdirectory << "\n";
    for (Detection_Model const& model : m.loaded_models)
        os << "model :" << model << "\n";
    for (Pose_Model const& pose : m.loaded_pose_models)
        os << "pose_model :" << pose;
    return os;
}
