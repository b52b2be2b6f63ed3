#pragma once

// The category of a detection model: which kind of object its detections are (a face or head, or one
// facial landmark). It follows from the text of a model name before its first "-", and it has a text form
// under which detections store and print it. Records keep the number; category 0 marks an empty slot.

#include <string>

enum model_category_t : int {
    CATEGORY_INVALID = 0,
    CATEGORY_UNSPECIFIED = 1,
    CATEGORY_FACE = 2, // face and head models alike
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

// The category named by the text before the first "-" ("face" and "head" give 2); 0 for a name without
// "-" or with any other prefix. Never fails.
int model_category_from_model_name(std::string const& name);
// "invalid", "unspecified", "face", ... "eye_nose"; "invalid" for any value outside 1 to 11.
char const* model_category_to_string(int category);
// The first category 0 to 11 whose text is exactly the given one ("invalid" gives 0); any other text
// raises ERR_UNIMPLEMENTED in "string_to_model_category".
int string_to_model_category(std::string const& text);
