#pragma once

// The process-wide cache of recognition models: each model loads once, on its first request, from
// models_directory/subdirectory/<name>, and stays until the cache is cleared. A group is what the rest of
// the library holds: a recognizer type and pointers to its models in the type's order.
//
// The manager has no lock: the C interface reaches it only under the library's global mutex. Loaded
// models are immutable and read by any number of threads.

#include <iosfwd>
#include <list>
#include <string>

#include "core/recognition/models/recognition_model.hpp"
#include "core/recognition/recognition-types.hpp"
#include "core/types/array.hpp"

class Recognition_Model_Group {
  public:
    Recognition_Model_Group() = default;
    Recognition_Model_Group(Array<Recognition_Model const*> models, Recognition_Template_Type type)
        : models(std::move(models)), type(type) {}
    virtual ~Recognition_Model_Group();
    Recognition_Model_Group(Recognition_Model_Group const&) = default;
    Recognition_Model_Group& operator=(Recognition_Model_Group const&) = default;

    // The manager's models, not owned; copies share the array. Valid until the cache is cleared.
    Array<Recognition_Model const*> models;
    Recognition_Template_Type type = TEMPLATE_TYPE_NONE;
};

// "number of recognizers: <n>", an end of line, then each model's printed form and an end of line.
std::ostream& operator<<(std::ostream& os, Recognition_Model_Group const& group);

class Recognition_Model_Manager {
  public:
    // The one manager, made by the first call from its arguments; later calls ignore theirs.
    static Recognition_Model_Manager& instance(std::string const& models_directory,
                                               std::string const& subdirectory);

    virtual ~Recognition_Model_Manager();
    Recognition_Model_Manager(Recognition_Model_Manager const&) = delete;
    Recognition_Model_Manager& operator=(Recognition_Model_Manager const&) = delete;

    // Models already loaded stay.
    void set_models_directory(std::string const& directory) { models_directory = directory; }

    // The model names of a type: none for 0, the frontal model for 2, the nine for 3 and 4; any other
    // type raises ERR_UNIMPLEMENTED in "get_model_names".
    static Array<std::string> get_model_names(Recognition_Template_Type type);
    // The type's models, loading those not loaded yet; type 0 gives an empty group and loads nothing. A
    // failed load leaves the models loaded before it and returns no group.
    Recognition_Model_Group get_model_group(Recognition_Template_Type type);
    // The model of a catalogue name, loaded on first request (errors of the catalogue and of loading pass).
    Recognition_Model const* get_model(std::string const& name);
    // Destroys every model (releasing its files); groups obtained before must not be used afterwards.
    void clear();

    std::string models_directory;
    std::string subdirectory;
    std::list<Recognition_Model> models; // in load order; nodes never move

  private:
    Recognition_Model_Manager(std::string models_directory, std::string subdirectory);
};
