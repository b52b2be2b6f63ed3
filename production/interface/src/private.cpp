// Calls outside the engine's everyday road: faces documents, template counts, file readers and writers.

#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "core/clustering/gallery_group.hpp"
#include "core/detection/faces_xml_writer.hpp"
#include "core/general/io/io.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

// Refuses what the document cannot be written from, before any file is touched: the name, the source
// names (one per image result) and, when given, the face indices (one per image result, each below its
// image's face count).
void check_document_arguments(char const* file_name, char const* const* source_names,
                              vmk_image_results_list_type const& image_results,
                              std::int32_t const* face_indices, bool by_index) {
    if (file_name == nullptr) {
        VMK_RAISE(static_cast<error_code_t>(SDK_NULL_FILE_NAME));
    }
    if (file_name[0] == '\0') {
        VMK_RAISE(static_cast<error_code_t>(SDK_INVALID_FILE_NAME));
    }
    if (source_names == nullptr) {
        VMK_RAISE(SDK_NULL_STRING, "no source names");
    }
    for (std::int32_t i = 0; i < image_results.length; ++i) {
        if (source_names[i] == nullptr) {
            VMK_RAISE(SDK_NULL_STRING, "a null source name");
        }
    }
    if (!by_index) {
        return;
    }
    if (face_indices == nullptr) {
        VMK_RAISE(SDK_INVALID_IMAGE_RESULTS_LIST, "no face indices");
    }
    for (std::int32_t i = 0; i < image_results.length; ++i) {
        if (face_indices[i] >= image_results.results[i].length) {
            VMK_RAISE(SDK_INVALID_IMAGE_RESULTS_LIST, "a face index beyond its image's faces");
        }
    }
}

// The faces of one image result to write: all of them, or the one at index (none for a negative index).
Array<Object> faces_to_write(vmk_face_list_type const& faces, std::int32_t const* index) {
    if (index == nullptr) {
        return to_object_array(faces);
    }
    if (*index < 0) {
        return Array<Object>();
    }
    Array<Object> one(1);
    one[0] = *face_of(faces.faces[*index]);
    return one;
}

// Writes the document whole to memory first, then to the file; a file that cannot be written is reported
// and removed, so no partial document stays behind.
void write_faces_document(vmk_context_struct* context, char const* file_name, char const* const* source_names,
                          vmk_image_results_list_type const& image_results, std::int32_t const* face_indices,
                          bool by_index) {
    check_context(context);
    check_image_results_list(image_results);
    check_document_arguments(file_name, source_names, image_results, face_indices, by_index);
    std::ostringstream document;
    {
        Faces_Xml_Writer writer(document);
        for (std::int32_t i = 0; i < image_results.length; ++i) {
            writer.write_source(
                faces_to_write(image_results.results[i], by_index ? &face_indices[i] : nullptr),
                source_names[i]);
        }
    }
    std::string const text = document.str();
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        VMK_RAISE(ERR_WRITE_ERROR, "the document is too large");
    }
    // A file that cannot be opened is not created; one that was opened and not written whole is removed.
    auto file = std::make_unique<IO::File_Writer>(file_name);
    try {
        file->raw_write(text.data(), static_cast<int>(text.size()));
        file->close();
    } catch (...) {
        file.reset();
        std::remove(file_name);
        throw;
    }
}

} // namespace

extern "C" {

VMK_SDK_API vmk_error_type vmk_private_faces_to_xml_file(vmk_context_struct* context, char const* file_name,
                                                         char const** source_names,
                                                         vmk_image_results_list_type image_results) {
    return call_boundary(
        [&] { write_faces_document(context, file_name, source_names, image_results, nullptr, false); });
}

VMK_SDK_API vmk_error_type vmk_private_faces_to_xml_file_by_index(vmk_context_struct* context,
                                                                  char const* file_name,
                                                                  char const** source_names,
                                                                  vmk_image_results_list_type image_results,
                                                                  int32_t* face_indices) {
    return call_boundary(
        [&] { write_faces_document(context, file_name, source_names, image_results, face_indices, true); });
}

VMK_SDK_API vmk_error_type vmk_private_get_num_templates(vmk_context_struct* context, vmk_face_struct* face,
                                                         int32_t* num_templates) {
    return call_boundary([&] {
        check_context(context);
        check_face(face);
        if (num_templates == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        *num_templates = face_of(face)->templates.count();
    });
}

VMK_SDK_API vmk_error_type vmk_get_unshifted_face_attributes(vmk_face_struct* face,
                                                             vmk_face_attributes_type* attributes) {
    return call_boundary([&] {
        if (attributes == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        check_face(face);
        fill_face_attributes(*face_of(face), *attributes);
        check_face_attributes(*attributes);
        Detected_Object const& detection = current_detection(*face_of(face));
        attributes->position = vmk_coordinate_type{detection.x, detection.y};
        check_face_attributes(*attributes);
    });
}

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
