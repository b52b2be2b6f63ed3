/*
 * Converts template arguments, recognizer types and yaw categories to text or degrees through
 * tables, and templates to and from dictionaries. The lookups test the range first, because the
 * value itself is the table index. The dictionary constructor and to_data_dictionary mirror each
 * other, so a key changed in one must change in the other. Printing a template goes through the
 * argument's to_string and so inherits its range check.
 */
#include "core/recognition/recognition-types.hpp"

#include <ostream>

#include "core/general/exception.hpp"

namespace {

// The entries of these tables must stay in the order of their enumerators, since nothing else ties
// a text to its value.
char const* const argument_names[] = {"ARG_NONE", "ARG_1", "ARG_2", "ARG_EITHER"};
char const* const template_type_names[] = {"none", "custom", "frontal_22_b", "multi_pose4",
                                           "fast_multi_pose4"};
// "Y0  " is padded to the width of the others, so printed models line up.
char const* const yaw_category_names[] = {"Y-30", "Y-18", "Y0  ", "Y+18", "Y+30"};
// Neighbours share a bound, so a yaw of exactly 12 lies in two categories.
constexpr std::pair<float, float> yaw_category_ranges[] = {
    {-36.0f, -24.0f}, {-24.0f, -12.0f}, {-12.0f, 12.0f}, {12.0f, 24.0f}, {24.0f, 36.0f}};

} // namespace

std::string to_string(Template_Argument argument) {
    if (argument < ARG_NONE || argument > ARG_EITHER) VMK_RAISE(ERR_UNIMPLEMENTED);
    return argument_names[argument];
}

int to_index(Template_Argument argument) {
    switch (argument) {
    case ARG_1:
    case ARG_EITHER:
        return 0;
    case ARG_2:
        return 1;
    case ARG_NONE:
        break;
    }
    // Reached by ARG_NONE and by values outside the enumeration alike.
    VMK_RAISE(ERR_UNIMPLEMENTED);
}

std::string to_string(Recognition_Template_Type type) {
    if (type < TEMPLATE_TYPE_NONE || type > TEMPLATE_TYPE_FAST_MULTI_POSE4) VMK_RAISE(ERR_UNIMPLEMENTED);
    return template_type_names[type];
}

Recognition_Template_Type from_string(std::string const& text) {
    for (int t = TEMPLATE_TYPE_NONE; t <= TEMPLATE_TYPE_FAST_MULTI_POSE4; ++t)
        if (text == template_type_names[t]) return Recognition_Template_Type(t);
    VMK_RAISE(ERR_UNIMPLEMENTED);
}

std::string to_string(int yaw_category) {
    if (yaw_category < 0 || yaw_category > 4) VMK_RAISE(ERR_UNIMPLEMENTED);
    return yaw_category_names[yaw_category];
}

std::pair<float, float> yaw_range_from_category(int yaw_category) {
    if (yaw_category < 0 || yaw_category > 4) VMK_RAISE(ERR_UNIMPLEMENTED);
    return yaw_category_ranges[yaw_category];
}

Recognition_Template::Recognition_Template(Data_Dictionary const& dictionary) {
    dictionary.get("model", model);
    int reflected = 0;
    dictionary.get("is_reflected", reflected);
    // Any non-zero number reads as true, though only 0 and 1 are written.
    is_reflected = reflected != 0;
    int stored_argument = 0;
    dictionary.get("argument", stored_argument);
    // A stored 7 is kept as it is and raises only later, for example when the template is printed.
    argument = Template_Argument(stored_argument);
    Array<Data_Dictionary> stages;
    dictionary.get("precodes", stages);
    precodes = Array<Integer_Tree_6::precode_t>(stages.size());
    for (int i = 0; i < stages.size(); ++i) {
        stages[i].get("ordering", precodes[i].ordering);
        stages[i].get("magnitude", precodes[i].magnitude);
    }
}

Data_Dictionary Recognition_Template::to_data_dictionary() const {
    Array<Data_Dictionary> stages(precodes.size());
    for (int i = 0; i < precodes.size(); ++i) {
        stages[i].set("ordering", precodes[i].ordering);
        stages[i].set("magnitude", precodes[i].magnitude);
    }
    Data_Dictionary dictionary;
    dictionary.set("model", model);
    dictionary.set("is_reflected", is_reflected ? 1 : 0);
    dictionary.set("argument", int(argument));
    dictionary.set("precodes", stages);
    return dictionary;
}

std::ostream& operator<<(std::ostream& os, Recognition_Template const& t) {
    os << "[template, model: " << t.model << ", ";
    os << to_string(t.argument) << ", reflected: " << (t.is_reflected ? "true" : "false") << " ]"
       << std::endl;
    return os;
}
