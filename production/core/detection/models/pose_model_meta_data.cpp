#include "core/detection/models/pose_model_meta_data.hpp"

#include "core/detection/models/src/catalogue_link.hpp"
#include "core/general/exception.hpp"

// Members are released in the reverse of their order, as the compiler does for a defaulted destructor.
Pose_Model_Meta_Data::Pose_Model_Meta_Data() = default;
Pose_Model_Meta_Data::~Pose_Model_Meta_Data() = default;

Array_List<Pose_Model_Meta_Data*>& Pose_Model_Meta_Data::registry() {
    // Made by the first pose entry's registration during load; its release runs at exit after every
    // entry registered later has been destroyed.
    static Array_List<Pose_Model_Meta_Data*> list(0);
    return list;
}

Pose_Model_Meta_Data& Pose_Model_Meta_Data::from_object_name(std::string const& object_name) {
    // The pose entries are built in the catalogue unit; naming it here keeps it linked into every program
    // that looks a pose record up.
    detection_catalogue_detail::keep_catalogue_linked();
    Array_List<Pose_Model_Meta_Data*> const& list = registry();
    for (Pose_Model_Meta_Data* record : list)
        if (record->name + "." + record->version == object_name) return *record;
    VMK_RAISE(ERR_UNIMPLEMENTED, object_name.c_str());
}
