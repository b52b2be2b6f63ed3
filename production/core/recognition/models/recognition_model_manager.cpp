/*
 * Turns a recognizer type into a group of loaded models: the type selects a list of names, and
 * each name is looked up among the loaded models and, on a miss, loaded from its catalogue record.
 * The directories are shared state read only at that moment, so changing one affects later loads
 * and not the models already held.
 */
#include "core/recognition/models/recognition_model_manager.hpp"

#include <ostream>

#include "core/general/exception.hpp"

namespace {

char const* const frontal_models[] = {"face.face.y0-y0-22-b-N"};
// This order becomes the order of the group's models. It need not follow the catalogue's, since
// lookup is by name, but each string must equal a catalogue name exactly or get_model raises.
char const* const multi_pose_models[] = {
    "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
    "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
    "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};

template <std::size_t count> Array<std::string> names_of(char const* const (&names)[count]) {
    Array<std::string> out(static_cast<int>(count));
    for (std::size_t i = 0; i < count; ++i)
        out[int(i)] = names[i];
    return out;
}

} // namespace

Recognition_Model_Group::~Recognition_Model_Group() = default;

std::ostream& operator<<(std::ostream& os, Recognition_Model_Group const& group) {
    os << "number of recognizers: " << group.models.size() << std::endl;
    for (Recognition_Model const* model : group.models)
        os << *model << std::endl;
    return os;
}

Recognition_Model_Manager::Recognition_Model_Manager(std::string models_directory, std::string subdirectory)
    : models_directory(std::move(models_directory)), subdirectory(std::move(subdirectory)) {}

Recognition_Model_Manager::~Recognition_Model_Manager() = default;

Recognition_Model_Manager& Recognition_Model_Manager::instance(std::string const& models_directory,
                                                               std::string const& subdirectory) {
    static Recognition_Model_Manager manager(models_directory, subdirectory);
    return manager;
}

Array<std::string> Recognition_Model_Manager::get_model_names(Recognition_Template_Type type) {
    switch (type) {
    case TEMPLATE_TYPE_NONE:
        return Array<std::string>();
    case TEMPLATE_TYPE_FRONTAL_22_B:
        return names_of(frontal_models);
    case TEMPLATE_TYPE_MULTI_POSE4:
    case TEMPLATE_TYPE_FAST_MULTI_POSE4:
        return names_of(multi_pose_models);
    case TEMPLATE_TYPE_CUSTOM:
        break;
    }
    VMK_RAISE(ERR_UNIMPLEMENTED);
}

Recognition_Model_Group Recognition_Model_Manager::get_model_group(Recognition_Template_Type type) {
    if (type == TEMPLATE_TYPE_NONE) return Recognition_Model_Group(Array<Recognition_Model const*>(), type);
    Array<std::string> const names = get_model_names(type);
    Array<Recognition_Model const*> models(names.size());
    for (int i = 0; i < names.size(); ++i)
        models[i] = get_model(names[i]);
    return Recognition_Model_Group(models, type);
}

Recognition_Model const* Recognition_Model_Manager::get_model(std::string const& name) {
    for (Recognition_Model const& model : models)
        if (model.name == name) return &model;
    Recognition_Model_Meta_Data const* meta = Recognition_Model_Meta_Data::from_name(name);
    // Built in place, as models cannot be copied, and in a list, so pointers handed out earlier
    // stay valid. If the constructor throws, the list is unchanged and the next request for the
    // name tries again.
    models.emplace_back(*meta, models_directory, subdirectory);
    return &models.back();
}

void Recognition_Model_Manager::clear() {
    // The directories are kept, so a later get_model loads afresh from them.
    models.clear();
}
