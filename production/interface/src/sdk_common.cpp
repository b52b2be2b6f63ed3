// Set-up and tear-down of the library, contexts and their settings; images, faces, and the release of
// every record the interface hands out.

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/classification/classifier.hpp"
#include "core/detection/detected_object.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/models/recognition_model_manager.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/template_extractor.hpp"
#include "core/types/compressed_image.hpp"
#include "core/types/image.hpp"
#include "core/types/image_raw_io.hpp"
#include "shared_internals.hpp"

namespace {

// Held for the whole of set-up, tear-down and context creation (model loading included).
std::mutex setup_mutex;
bool initialized = false;
bool normalization_scale_fixed = false;

// The factor given to the normalised wavelet transform when the first context is made: 1.0 keeps the
// transform's own pair measure.
constexpr float wavelet_normalization_factor = 1.0f;

char const* const version_text = "Visimark SDK 5.2.2";

Detection_Model_Manager& detection_models() {
    return Detection_Model_Manager::instance(".", "detection");
}
Recognition_Model_Manager& recognition_models() {
    return Recognition_Model_Manager::instance(".", "recognition");
}
Classifier_Manager& classifiers() {
    return Classifier_Manager::instance(".", "classifiers");
}

} // namespace

extern "C" {

VMK_SDK_API char const* vmk_version(void) {
    return version_text;
}

VMK_SDK_API vmk_error_type vmk_initialize_sdk(char const* models_path) {
    std::lock_guard lock(setup_mutex);
    return call_boundary([&] {
        if (models_path == nullptr) {
            VMK_RAISE(SDK_NULL_MODELS_PATH);
        }
        if (models_path[0] == '\0') {
            VMK_RAISE(SDK_INVALID_MODELS_PATH);
        }
        if (initialized) {
            VMK_RAISE(SDK_ALREADY_INITIALIZED);
        }
        detection_models().set_models_directory(models_path);
        recognition_models().set_models_directory(models_path);
        classifiers().models_folder = models_path;
        initialized = true;
    });
}

VMK_SDK_API vmk_error_type vmk_finalize_sdk(void) {
    std::lock_guard lock(setup_mutex);
    return call_boundary([&] {
        if (!initialized) {
            return;
        }
        initialized = false;
        finalize_all_live_contexts();
        detection_models().clear_models();
        recognition_models().clear();
        classifiers().clear();
    });
}

VMK_SDK_API vmk_settings_type vmk_get_default_settings(void) {
    vmk_settings_type settings{};
    settings.max_size = 100;
    settings.adaptive_max_size = 1.0f;
    settings.search_region_min_x = -1.0f;
    settings.search_region_min_y = -1.0f;
    settings.search_region_max_x = -1.0f;
    settings.search_region_max_y = -1.0f;
    settings.num_detection_threads = 1;
    settings.image_queue_size = 16;
    settings.landmark_range = 3;
    settings.recognizer = 1;
    settings.num_comparison_threads = 1;
    return settings;
}

VMK_SDK_API vmk_error_type vmk_initialize_context(vmk_settings_type settings, vmk_context_struct** context) {
    std::lock_guard lock(setup_mutex);
    if (context != nullptr) {
        *context = nullptr;
    }
    std::unique_ptr<sdk_context_t> made;
    vmk_error_type const code = call_boundary([&] {
        try {
            if (!initialized) {
                VMK_RAISE(SDK_NOT_INITIALIZED);
            }
            vmk_settings_type const checked = settings;
            check_settings(checked);
            if (context == nullptr) {
                VMK_RAISE(SDK_NULL_DESTINATION);
            }
            if (!normalization_scale_fixed) {
                Normalized_Wavelet_Transform::set_normalization_scale(wavelet_normalization_factor);
                normalization_scale_fixed = true;
            }
            made = std::make_unique<sdk_context_t>(settings);
            fill_detection_parameters(*made);
            Detection_Parameters& parameters = made->detection_parameters;
            bool const extraction = settings.extraction_enabled != 0;
            bool const comparison = settings.comparison_enabled != 0;
            if (extraction || comparison) {
                made->recognizer_type = recognizer_type_of_setting(settings.recognizer);
            }
            auto const type = static_cast<Recognition_Template_Type>(made->recognizer_type);
            if (extraction) {
                parameters.extraction_parameters.extract_thumbnails =
                    settings.automatic_thumbnail_extraction != 0;
                if (settings.automatic_extraction != 0) {
                    parameters.extraction_recognizer_type = made->recognizer_type;
                }
                Combined_Face_Detector::extraction_parameters_t const& options =
                    parameters.extraction_parameters;
                made->template_extractor = std::make_unique<Template_Extractor>(
                    recognition_models().get_model_group(type), options.yaw_tolerance, options.thread_count,
                    options.reserved, false);
            }
            if (comparison) {
                made->recognizer = std::make_unique<Recognizer>(recognition_models().get_model_group(type),
                                                                settings.num_comparison_threads, false);
            }
            if (settings.results_callback != nullptr) {
                // The batch detector calls the caller's function through the context's adapter.
                parameters.results_callback = &results_callback_trampoline;
                parameters.callback_argument = made.get();
            }
            if (settings.detection_enabled != 0) {
                if (settings.use_serial_face_detection != 0) {
                    made->serial_detector = std::make_unique<Online_Face_Detector>(parameters);
                } else {
                    made->batch_detector = std::make_unique<Offline_Face_Detector>(parameters);
                }
            }
        } catch (Exception const& exception) {
            // A model file that cannot be read means the models folder is wrong.
            if (exception.code() == ERR_READ_ERROR) {
                VMK_RAISE_IN(SDK_INVALID_MODELS_PATH, "vmk_initialize_context");
            }
            throw;
        }
    });
    if (code != 0) {
        return code; // made, if any, is destroyed here
    }
    *context = reinterpret_cast<vmk_context_struct*>(made.get());
    add_live_context(made.release());
    return 0;
}

VMK_SDK_API vmk_error_type vmk_finalize_context(vmk_context_struct* context) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context);
        // Only the call that takes it off the list destroys it.
        if (remove_live_context(checked)) {
            delete checked;
        }
    });
}

VMK_SDK_API vmk_error_type vmk_get_settings(vmk_context_struct* context, vmk_settings_type* settings) {
    return call_boundary([&] {
        sdk_context_t const* checked = check_context(context);
        if (settings == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        *settings = checked->settings;
    });
}

} // extern "C"

// Records, lists and their release.

namespace {

// Replaces a source name by a new copy of text; the old characters go first, so a failed copy leaves the
// name empty.
void replace_source_name(vmk_string_type& name, char const* text) {
    delete[] name.chars;
    name = vmk_string_type{0, nullptr};
    name = new_string(text);
}

} // namespace

extern "C" {

VMK_SDK_API vmk_error_type vmk_create_id_list(int32_t length, vmk_id_list_type* id_list) {
    return call_boundary([&] {
        if (length < 0) {
            VMK_RAISE(SDK_INVALID_LENGTH);
        }
        if (id_list == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        id_list->length = length;
        id_list->ids = length == 0 ? nullptr : new std::int32_t[static_cast<std::size_t>(length)];
    });
}

VMK_SDK_API vmk_error_type vmk_add_source_to_face_list(vmk_face_list_type* face_list, char const* source) {
    if (face_list == nullptr) {
        return null_destination_code;
    }
    return call_boundary([&] {
        if (source == nullptr) {
            VMK_RAISE(SDK_NULL_STRING);
        }
        check_face_list(*face_list);
        replace_source_name(face_list->source_name, source);
    });
}

VMK_SDK_API vmk_error_type vmk_add_source_to_track_list(vmk_track_list_type* track_list, char const* source) {
    if (track_list == nullptr) {
        return null_destination_code;
    }
    return call_boundary([&] {
        if (source == nullptr) {
            VMK_RAISE(SDK_NULL_STRING);
        }
        check_track_list(*track_list);
        replace_source_name(track_list->source_name, source);
    });
}

VMK_SDK_API void vmk_free_string(vmk_string_type string) {
    delete[] string.chars;
}

VMK_SDK_API void vmk_free_id_list(vmk_id_list_type id_list) {
    delete[] id_list.ids;
}

VMK_SDK_API void vmk_free_score_list(vmk_score_list_type score_list) {
    delete[] score_list.scores;
    delete[] score_list.ids;
}

VMK_SDK_API void vmk_free_landmark_list(vmk_landmark_list_type landmark_list) {
    delete[] landmark_list.landmarks;
}

VMK_SDK_API void vmk_free_polygon(vmk_polygon_type polygon) {
    delete[] polygon.vertices;
}

VMK_SDK_API void vmk_free_cluster_list(vmk_cluster_list_type cluster_list) {
    if (cluster_list.clusters == nullptr) {
        return;
    }
    for (std::int32_t k = 0; k < cluster_list.num_clusters; ++k) {
        delete[] cluster_list.clusters[k].ids;
    }
    delete[] cluster_list.clusters;
}

VMK_SDK_API void vmk_free_face_list(vmk_face_list_type face_list) {
    if (face_list.faces != nullptr) {
        for (std::int32_t i = 0; i < face_list.length; ++i) {
            delete face_of(face_list.faces[i]);
        }
    }
    // Also without faces: an empty list may carry a source name.
    delete[] face_list.source_name.chars;
    delete[] face_list.faces;
}

VMK_SDK_API void vmk_free_image_results_list(vmk_image_results_list_type image_results_list) {
    if (image_results_list.results == nullptr) {
        return;
    }
    for (std::int32_t j = 0; j < image_results_list.length; ++j) {
        if (image_results_list.results[j].faces != nullptr) {
            vmk_free_face_list(image_results_list.results[j]);
        }
    }
    delete[] image_results_list.results;
}

VMK_SDK_API void vmk_free_track_list(vmk_track_list_type track_list) {
    if (track_list.tracks == nullptr) {
        // An empty list may still carry a source name.
        delete[] track_list.source_name.chars;
        return;
    }
    for (std::int32_t t = 0; t < track_list.num_tracks; ++t) {
        vmk_track_type const& track = track_list.tracks[t];
        if (track.tracked_faces.faces != nullptr) {
            vmk_free_face_list(track.tracked_faces);
        }
        if (track.visual_instances != nullptr) {
            for (std::int32_t v = 0; v < track.num_visual_instances; ++v) {
                vmk_raw_image_free(track.visual_instances[v].image);
            }
        }
        delete[] track.visual_instances;
    }
    delete[] track_list.source_name.chars;
    delete[] track_list.tracks;
    if (track_list.faces_per_frame != nullptr) {
        // The per-frame lists point at the tracks' faces: only their arrays are theirs.
        for (std::int32_t k = 0; k < track_list.num_frames; ++k) {
            delete[] track_list.faces_per_frame[k].faces;
        }
    }
    delete[] track_list.faces_per_frame;
}

VMK_SDK_API void vmk_free_dispersed_results(vmk_dispersed_results_type dispersed_results) {
    delete[] dispersed_results.frame_numbers;
    delete[] dispersed_results.face_indices;
    delete[] dispersed_results.track_indices;
}

VMK_SDK_API void vmk_free_flat_data(vmk_flat_data_type flat_data) {
    std::free(flat_data.data);
}

VMK_SDK_API void vmk_free_image(vmk_image_struct* image) {
    delete image;
}

VMK_SDK_API void vmk_free_face(vmk_face_struct* face) {
    delete face_of(face);
}

VMK_SDK_API void vmk_free_gallery(vmk_gallery_struct* gallery) {
    delete reinterpret_cast<Gallery*>(gallery);
}

VMK_SDK_API void vmk_free_similarity_matrix(vmk_similarity_matrix_struct* similarity_matrix) {
    delete reinterpret_cast<Similarity_Matrix*>(similarity_matrix);
}

VMK_SDK_API void vmk_release_face_reference(vmk_face_struct** face_reference) {
    delete face_reference;
}

VMK_SDK_API void vmk_release_gallery_reference(vmk_gallery_struct** gallery_reference) {
    delete gallery_reference;
}

VMK_SDK_API void
vmk_release_similarity_matrix_reference(vmk_similarity_matrix_struct** similarity_matrix_reference) {
    delete similarity_matrix_reference;
}

} // extern "C"

// Images.

namespace {

// Releases a raw image a call had started to fill and leaves the destination without a buffer.
void clear_raw_destination(vmk_raw_image_type* destination) noexcept {
    vmk_raw_image_free(*destination);
    destination->data = nullptr;
}

// Writes an image into a new raw image the caller owns; validated before it is handed over.
void store_raw_image(boost::shared_ptr<Image> const& image, vmk_raw_image_type* destination) {
    *destination = image_raw_io::write_to_raw_image(image);
    check_raw_image(*destination);
}

} // namespace

extern "C" {

VMK_SDK_API vmk_error_type vmk_create_image(vmk_raw_image_type raw_image, vmk_image_struct** image) {
    return call_boundary([&] {
        check_raw_image(raw_image);
        if (image == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        auto handle = std::make_unique<vmk_image_struct>();
        handle->image = image_raw_io::read_from_raw_image(raw_image);
        *image = handle.release();
    });
}

VMK_SDK_API vmk_error_type vmk_image_to_raw_image(vmk_image_struct* image, vmk_raw_image_type* raw_image) {
    if (raw_image == nullptr) {
        return null_destination_code;
    }
    raw_image->data = nullptr;
    vmk_error_type const code = call_boundary([&] {
        check_image(image);
        store_raw_image(image->image, raw_image);
    });
    if (code != 0) {
        clear_raw_destination(raw_image);
    }
    return code;
}

VMK_SDK_API vmk_error_type vmk_get_size_from_pixels(int32_t num_pixels, float* result) {
    return call_boundary([&] {
        if (num_pixels < 0) {
            VMK_RAISE(SDK_INVALID_NUM_PIXELS);
        }
        if (result == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        // The product in double narrowed to float, the logarithm in float, the factor in double.
        auto const scaled = static_cast<float>(static_cast<double>(num_pixels) * 2.69 * 0.03125);
        float const logarithm = std::log10(scaled);
        *result = static_cast<float>(13.288 * static_cast<double>(logarithm));
    });
}

} // extern "C"

// Faces.

Detected_Object const& current_detection(Object const& face) {
    return face.tracked_object.track_id != -1 ? face.tracked_object : face.detection;
}

namespace {

// The face behind the address of a caller's handle variable (or of a reference cell).
Object& changed_face(vmk_face_struct** face) {
    if (face == nullptr) {
        VMK_RAISE(SDK_NULL_DESTINATION);
    }
    check_face(*face);
    return *face_of(*face);
}

} // namespace

void fill_face_attributes(Object const& face, vmk_face_attributes_type& attributes) {
    Detected_Object const& detection = current_detection(face);
    Point_Generic<float> const position = detection.get_shifted_position();
    attributes.position = vmk_coordinate_type{position.x, position.y};
    attributes.width = static_cast<float>(detection.width) * detection.scale_factor;
    attributes.height = static_cast<float>(detection.height) * detection.scale_factor;
    attributes.yaw = detection.yaw;
    attributes.pitch = detection.pitch;
    attributes.roll = detection.roll;
    attributes.size =
        static_cast<float>(4.0 * std::log(static_cast<double>(detection.scale_factor)) / std::log(2.0));
    attributes.confidence = detection.confidence;
    attributes.num_landmarks = face.landmarks.count();
    attributes.has_thumbnail = face.thumbnail.data_size() > 0 ? 1 : 0;
    bool const tracked = face.tracked_object.track_id != -1;
    attributes.frame_number = tracked ? face.tracked_object.frame_number : -1;
    attributes.track_id = tracked ? face.tracked_object.track_id : -1;
    attributes.confidence_level = tracked ? face.tracked_object.confidence_level : -1;
}

extern "C" {

VMK_SDK_API vmk_error_type vmk_get_face_attributes(vmk_face_struct* face,
                                                   vmk_face_attributes_type* attributes) {
    return call_boundary([&] {
        if (attributes == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        check_face(face);
        fill_face_attributes(*face_of(face), *attributes);
        check_face_attributes(*attributes);
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_landmarks(vmk_face_struct* face,
                                                  vmk_landmark_list_type* landmark_list) {
    if (landmark_list == nullptr) {
        return null_destination_code;
    }
    landmark_list->landmarks = nullptr;
    vmk_error_type const code = call_boundary([&] {
        check_face(face);
        Array_List<Detected_Object> const& landmarks = face_of(face)->landmarks;
        int const count = landmarks.count();
        landmark_list->length = count;
        if (count > 0) {
            landmark_list->landmarks = new vmk_landmark_type[static_cast<std::size_t>(count)];
            for (int i = 0; i < count; ++i) {
                Detected_Object const& landmark = landmarks[i];
                landmark_list->landmarks[i] =
                    vmk_landmark_type{model_category_to_vmk_landmark_category(landmark.model_category),
                                      vmk_coordinate_type{landmark.x, landmark.y}};
            }
        }
        check_landmark_list(*landmark_list);
    });
    if (code != 0) {
        delete[] landmark_list->landmarks;
        landmark_list->landmarks = nullptr;
    }
    return code;
}

VMK_SDK_API vmk_error_type vmk_get_face_boundary(vmk_face_struct* face, int32_t bounding_box_style,
                                                 vmk_polygon_type* polygon) {
    if (polygon == nullptr) {
        return null_destination_code;
    }
    *polygon = vmk_polygon_type{0, nullptr};
    vmk_error_type const code = call_boundary([&] {
        check_face(face);
        check_bounding_box_style(bounding_box_style);
        Array<Point_Generic<float>> const points =
            current_detection(*face_of(face)).get_boundary(bounding_box_style == 1, 0.5f);
        polygon->vertices = new vmk_coordinate_type[static_cast<std::size_t>(points.size())];
        for (int i = 0; i < points.size(); ++i) {
            polygon->vertices[i] = vmk_coordinate_type{points[i].x, points[i].y};
        }
        polygon->num_vertices = points.size();
        check_polygon(*polygon);
    });
    if (code != 0) {
        delete[] polygon->vertices;
        polygon->vertices = nullptr;
    }
    return code;
}

VMK_SDK_API vmk_error_type vmk_remove_face_landmarks(vmk_context_struct* context, vmk_face_struct** face) {
    return call_boundary([&] {
        check_context(context);
        Object& changed = changed_face(face);
        // A new list: copies of the face that share the old one keep it.
        changed.landmarks = Array_List<Detected_Object>();
    });
}

VMK_SDK_API vmk_error_type vmk_extract_face_thumbnail(vmk_context_struct* context, vmk_image_struct* image,
                                                      vmk_face_struct** face) {
    return call_boundary([&] {
        check_context(context);
        check_image(image);
        changed_face(face).extract_thumbnail(image->image);
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_thumbnail(vmk_context_struct* context, vmk_face_struct* face,
                                                  vmk_raw_image_type* raw_image) {
    if (raw_image == nullptr) {
        return null_destination_code;
    }
    raw_image->data = nullptr;
    vmk_error_type const code = call_boundary([&] {
        check_context(context);
        check_face(face);
        Compressed_Image const& thumbnail = face_of(face)->thumbnail;
        if (thumbnail.data_size() <= 0) {
            VMK_RAISE(SDK_NO_THUMBNAIL);
        }
        *raw_image = thumbnail.decompress();
        if (raw_image->data == nullptr) {
            VMK_RAISE(ERR_IO_ERROR, "the thumbnail cannot be decoded");
        }
        check_raw_image(*raw_image);
    });
    if (code != 0) {
        clear_raw_destination(raw_image);
    }
    return code;
}

VMK_SDK_API vmk_error_type vmk_remove_face_thumbnail(vmk_context_struct* context, vmk_face_struct** face) {
    return call_boundary([&] {
        check_context(context);
        Object& changed = changed_face(face);
        if (!changed.has_thumbnail()) {
            VMK_RAISE(SDK_NO_THUMBNAIL);
        }
        changed.remove_thumbnail();
    });
}

VMK_SDK_API vmk_error_type vmk_get_face_string(vmk_context_struct* context, vmk_face_struct* face,
                                               vmk_string_type* string) {
    if (string == nullptr) {
        return null_destination_code;
    }
    *string = vmk_string_type{0, nullptr};
    vmk_error_type const code = call_boundary([&] {
        check_context(context);
        check_face(face);
        *string = new_string(face_of(face)->string);
        check_string(*string);
    });
    if (code != 0) {
        delete[] string->chars;
        *string = vmk_string_type{0, nullptr};
    }
    return code;
}

VMK_SDK_API vmk_error_type vmk_set_face_string(vmk_context_struct* context, vmk_face_struct** face,
                                               char const* string) {
    return call_boundary([&] {
        check_context(context);
        Object& changed = changed_face(face);
        if (string == nullptr) {
            VMK_RAISE(SDK_NULL_STRING);
        }
        changed.string = string;
    });
}

VMK_SDK_API vmk_error_type vmk_crop_face_from_image(vmk_context_struct* context, vmk_image_struct* image,
                                                    vmk_face_struct* face, int32_t width, int32_t height,
                                                    float padding, int32_t rotate,
                                                    vmk_raw_image_type* raw_image) {
    bool destination_cleared = false;
    vmk_error_type const code = call_boundary([&] {
        check_context(context);
        check_image(image);
        check_face(face);
        if (width < -1) {
            VMK_RAISE(SDK_INVALID_WIDTH);
        }
        if (height < -1) {
            VMK_RAISE(SDK_INVALID_HEIGHT);
        }
        if (width >= 1 && height >= 1) {
            VMK_RAISE(SDK_INVALID_WIDTH_HEIGHT_COMBINATION);
        }
        // NaN is no padding either.
        if (!(padding > -1.0f)) {
            VMK_RAISE(SDK_INVALID_PADDING);
        }
        if (raw_image == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        raw_image->data = nullptr;
        destination_cleared = true;
        boost::shared_ptr<Image> const& source = image->image;
        Color_Space const space = source->color_space();
        Image::byte_channel_list const cropped =
            current_detection(*face_of(face))
                .scaled_and_rotated_image(source->get_byte_channels(space), padding, rotate != 0, width,
                                          height);
        store_raw_image(Image::from_byte_channels(cropped, space), raw_image);
    });
    if (code != 0 && destination_cleared) {
        clear_raw_destination(raw_image);
    }
    return code;
}

} // extern "C"

// Templates.

extern "C" {

VMK_SDK_API vmk_error_type vmk_is_template_extractable(vmk_context_struct* context, vmk_face_struct* face,
                                                       int32_t* result) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.extraction = true});
        check_face(face);
        if (result == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        *result = checked->template_extractor->is_recognizable_object(*face_of(face)) ? 1 : 0;
    });
}

VMK_SDK_API vmk_error_type vmk_extract_face_template(vmk_context_struct* context, vmk_image_struct* image,
                                                     vmk_face_struct** face) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.extraction = true});
        check_image(image);
        Object& changed = changed_face(face);
        if (checked->settings.automatic_thumbnail_extraction != 0 && !changed.has_thumbnail()) {
            changed.extract_thumbnail(image->image);
        }
        checked->template_extractor->extract(image->image, changed);
    });
}

VMK_SDK_API vmk_error_type vmk_remove_face_template(vmk_context_struct* context, vmk_face_struct** face) {
    return call_boundary([&] {
        check_context(context, {.extraction_or_comparison = true});
        changed_face(face).set_templates(Array_List<Recognition_Template>(), TEMPLATE_TYPE_NONE);
    });
}

VMK_SDK_API vmk_error_type vmk_face_has_template(vmk_context_struct* context, vmk_face_struct* face,
                                                 int32_t* result) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context, {.extraction_or_comparison = true});
        check_face(face);
        if (result == nullptr) {
            VMK_RAISE(SDK_NULL_DESTINATION);
        }
        // The extractor and the recognizer of a context serve the one recognizer type of its settings.
        Object const& read = *face_of(face);
        *result = read.templates.count() > 0 && read.template_type == checked->recognizer_type ? 1 : 0;
    });
}

} // extern "C"
