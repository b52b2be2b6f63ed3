// Calls outside the engine's everyday road: faces documents, template counts, file readers and writers.

#include "core/clustering/gallery_group.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

extern "C" {

VMK_SDK_API vmk_error_type vmk_set_level_1_clustering_aggressiveness(vmk_context_struct* context,
                                                                     vmk_gallery_group_struct** gallery_group,
                                                                     int32_t clustering_aggressiveness) {
    return call_boundary([&] {
        check_context(context, context_requirements_t{.comparison = true});
        check_destination(gallery_group);
        check_gallery_group(*gallery_group);
        check_clustering_aggressiveness(clustering_aggressiveness);
        group_of(*gallery_group)->set_level_1_clustering_aggressiveness(clustering_aggressiveness);
    });
}

} // extern "C"

void check_file_reader(vmk_file_reader_struct const* reader) {
    if (reader == nullptr) {
        VMK_RAISE(SDK_NULL_DESTINATION);
    }
}

void check_file_writer(vmk_file_writer_struct const* writer) {
    if (writer == nullptr) {
        VMK_RAISE(SDK_NULL_DESTINATION);
    }
}
