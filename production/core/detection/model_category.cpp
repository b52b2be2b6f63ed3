/*
 * Translates between model names, category numbers and category texts. Names are looked up in a
 * prefix table, numbers go through a switch, and the way back from text tries each number against
 * that same switch, so the texts are written only once. A new category needs a table row, a case
 * and a wider loop bound.
 */
#include "core/detection/model_category.hpp"

#include <string_view>

#include "core/general/exception.hpp"

namespace {

struct prefix_entry {
    std::string_view prefix;
    model_category_t category;
};

// Compared in this order; the first match decides.
constexpr prefix_entry prefixes[] = {
    {"face", CATEGORY_FACE},
    {"head", CATEGORY_FACE},
    {"left_eye", CATEGORY_LEFT_EYE},
    {"right_eye", CATEGORY_RIGHT_EYE},
    {"nose_base", CATEGORY_NOSE_BASE},
    {"left_upper_cheek", CATEGORY_LEFT_UPPER_CHEEK},
    {"left_lower_cheek", CATEGORY_LEFT_LOWER_CHEEK},
    {"right_upper_cheek", CATEGORY_RIGHT_UPPER_CHEEK},
    {"right_lower_cheek", CATEGORY_RIGHT_LOWER_CHEEK},
    {"nose_bridge", CATEGORY_NOSE_BRIDGE},
    {"eye_nose", CATEGORY_EYE_NOSE},
    {"unspecified", CATEGORY_UNSPECIFIED},
};

} // namespace

int model_category_from_model_name(std::string const& name) {
    auto const dash = name.find('-');
    if (dash == std::string::npos) return CATEGORY_INVALID;
    // A view into name, without a copy. The whole prefix must match: "left_eye_2-x" gives 0.
    std::string_view const prefix(name.data(), dash);
    for (auto const& e : prefixes)
        if (e.prefix == prefix) return e.category;
    return CATEGORY_INVALID;
}

char const* model_category_to_string(int category) {
    // The enum has int as its underlying type, so any number may be cast; unmatched ones leave the
    // switch and give "invalid".
    switch (static_cast<model_category_t>(category)) {
    case CATEGORY_UNSPECIFIED:
        return "unspecified";
    case CATEGORY_FACE:
        return "face";
    case CATEGORY_LEFT_EYE:
        return "left_eye";
    case CATEGORY_RIGHT_EYE:
        return "right_eye";
    case CATEGORY_NOSE_BASE:
        return "nose_base";
    case CATEGORY_LEFT_UPPER_CHEEK:
        return "left_upper_cheek";
    case CATEGORY_LEFT_LOWER_CHEEK:
        return "left_lower_cheek";
    case CATEGORY_RIGHT_UPPER_CHEEK:
        return "right_upper_cheek";
    case CATEGORY_RIGHT_LOWER_CHEEK:
        return "right_lower_cheek";
    case CATEGORY_NOSE_BRIDGE:
        return "nose_bridge";
    case CATEGORY_EYE_NOSE:
        return "eye_nose";
    case CATEGORY_INVALID:
        break;
    }
    return "invalid";
}

int string_to_model_category(std::string const& text) {
    // Starts at 0 so that "invalid" is accepted. "head" raises, although a model name starting
    // with "head-" has the face category, because no category has that text.
    for (int category = CATEGORY_INVALID; category <= CATEGORY_EYE_NOSE; ++category)
        if (text == model_category_to_string(category)) return category;
    // The message names the model manager's site, where callers of the library look it up.
    raise_exception(ERR_UNIMPLEMENTED, "string_to_model_category",
                    "production/core/detection/models/detection_model_manager.cpp", 968);
}
