#pragma once

// What one recognition model keeps of one face: the template record, the two enumerations that go with it
// (which of the model's two compared faces a template stands for, and the recognizer types), the yaw
// categories of the models' faces, and their text forms.
//
// Conversions of a value outside its enumeration raise ERR_UNIMPLEMENTED naming the function.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "core/general/io/data_dictionary.hpp"
#include "core/recognition/models/integer_tree_6.hpp"
#include "core/types/array.hpp"

// Bit 0 stands for the model's first face, bit 1 for its second: the mask that a model's
// arguments_for_yaw returns.
enum Template_Argument : std::int32_t {
    ARG_NONE = 0,
    ARG_1 = 1,
    ARG_2 = 2,
    ARG_EITHER = 3,
};

// The recognizer types: the model sets that make and compare templates. The text form is what face
// records store under "template_type" and similarity matrices under "recognizer_name".
enum Recognition_Template_Type : std::int32_t {
    TEMPLATE_TYPE_NONE = 0,
    TEMPLATE_TYPE_CUSTOM = 1,
    TEMPLATE_TYPE_FRONTAL_22_B = 2,
    TEMPLATE_TYPE_MULTI_POSE4 = 3,
    TEMPLATE_TYPE_FAST_MULTI_POSE4 = 4,
};

// "ARG_NONE", "ARG_1", "ARG_2", "ARG_EITHER".
std::string to_string(Template_Argument argument);
// The face of the model's pair that an extracted template takes: 0 for ARG_1 and ARG_EITHER, 1 for
// ARG_2; any other value raises.
int to_index(Template_Argument argument);
// "none", "custom", "frontal_22_b", "multi_pose4", "fast_multi_pose4".
std::string to_string(Recognition_Template_Type type);
// The type whose text equals the string exactly (case-sensitive).
Recognition_Template_Type from_string(std::string const& text);

// Yaw categories 0 to 4: "Y-30" (-36 to -24 degrees), "Y-18" (-24 to -12), "Y0  " (-12 to 12),
// "Y+18" (12 to 24), "Y+30" (24 to 36).
std::string to_string(int yaw_category);
// The category's lower and upper bound in degrees.
std::pair<float, float> yaw_range_from_category(int yaw_category);

// One template: per stage of its model, the symbols from which the model's trees form joint codes when it
// is compared with another face's template. Copies share the precodes; a template is never changed once
// made.
struct Recognition_Template {
    Array<Integer_Tree_6::precode_t> precodes; // one per model stage, in stage order
    std::string model;                         // the catalogue name of the model that made it
    Template_Argument argument = ARG_NONE;     // stored as read: not tested against the enumeration
    bool is_reflected = false;                 // extracted for the face's negated yaw

    Recognition_Template() = default;
    // From the dictionary form. Lengths are not tested against each other or a model. A missing key
    // raises ERR_KEY_NOT_FOUND, a key of another type ERR_INVALID_VALUE_TYPE (both from get).
    explicit Recognition_Template(Data_Dictionary const& dictionary);

    // "model" STRING, "is_reflected" INT 0 or 1, "argument" INT, "precodes" DICTIONARY_ARRAY of
    // {"ordering", "magnitude"} BYTE_ARRAYs sharing the template's bytes.
    Data_Dictionary to_data_dictionary() const;
};

// One line: "[template, model: <model>, <argument>, reflected: true|false ]", ended and flushed. An
// argument outside the enumeration raises once "[template, model: <model>, " is on the stream.
std::ostream& operator<<(std::ostream& os, Recognition_Template const& t);
