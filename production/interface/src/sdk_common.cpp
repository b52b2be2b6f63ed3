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
// Read and written under setup_mutex, like the flag below. A context can be made only while this
// one is set.
bool initialized = false;
// Not reset by vmk_finalize_sdk, so the scale is set once per process, however often the library
// is set up again.
bool normalization_scale_fixed = false;

// The factor given to the normalised wavelet transform when the first context is made: 1.0 keeps the
// transform's own pair measure.
constexpr float wavelet_normalization_factor = 1.0f;

char const* const version_text = "Visimark SDK 5.2.2";

// The "." is a starting folder: vmk_initialize_sdk sets the caller's path before a context can ask
// for a model group. The same goes for the two managers below.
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

// The text is a literal with static lifetime, so the caller must not release it.
VMK_SDK_API char const* vmk_version(void) {
    return version_text;
}

// Stores the path in the three managers and loads nothing itself through a model group. A wrong
// folder can therefore pass here and show up later, as SDK_INVALID_MODELS_PATH from
// vmk_initialize_context.
VMK_SDK_API vmk_error_type vmk_initialize_sdk(char const* models_path) {
    std::lock_guard lock(setup_mutex);
    return call_boundary([&] {
        if (models_path == nullptr) {
            VMK_RAISE(SDK_NULL_MODELS_PATH);
        }
        // Must follow the null test, since it reads the first character.
        if (models_path[0] == '\0') {
            VMK_RAISE(SDK_INVALID_MODELS_PATH);
        }
        // Tested after the path: a second call with a null path gets the path error, not
        // SDK_ALREADY_INITIALIZED.
        if (initialized) {
            VMK_RAISE(SDK_ALREADY_INITIALIZED);
        }
        detection_models().set_models_directory(models_path);
        recognition_models().set_models_directory(models_path);
        classifiers().models_folder = models_path;
        initialized = true;
    });
}

// Calling this without a set-up, or twice, does nothing. Afterwards vmk_initialize_sdk may be
// called again, with another folder if wanted.
VMK_SDK_API vmk_error_type vmk_finalize_sdk(void) {
    std::lock_guard lock(setup_mutex);
    return call_boundary([&] {
        if (!initialized) {
            return;
        }
        initialized = false;
        // Contexts go before the models are cleared, because their extractors and recognizers were
        // built from the managers' model groups.
        finalize_all_live_contexts();
        detection_models().clear_models();
        recognition_models().clear();
        classifiers().clear();
    });
}

// Starts from an all-zero record, so detection, extraction and comparison are all off until the
// caller sets their flags; only the fields with other defaults are assigned below.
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

// Builds the context in a local unique_ptr and hands it out only when every part has been made.
// Parts are built by flag: with comparison on and extraction and detection off, the context gets a
// recognizer type and a Recognizer, but no Template_Extractor and no detector.
VMK_SDK_API vmk_error_type vmk_initialize_context(vmk_settings_type settings, vmk_context_struct** context) {
    std::lock_guard lock(setup_mutex);
    // Cleared ahead of all checks, so a failed call leaves a null handle. A null address is only
    // skipped here and raised below, after the settings check.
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
            // Done once, before the first context builds any detector or extractor; setup_mutex
            // keeps two first calls from both getting here.
            if (!normalization_scale_fixed) {
                Normalized_Wavelet_Transform::set_normalization_scale(wavelet_normalization_factor);
                normalization_scale_fixed = true;
            }
            made = std::make_unique<sdk_context_t>(settings);
            // Fills the parameters from the context's settings; the extraction branch below then
            // adds to them, and the detector is built from the result.
            fill_detection_parameters(*made);
            Detection_Parameters& parameters = made->detection_parameters;
            bool const extraction = settings.extraction_enabled != 0;
            bool const comparison = settings.comparison_enabled != 0;
            // Extraction and comparison share one recognizer type. With both off the field keeps
            // the value its constructor gave it, and the cast below goes unused.
            if (extraction || comparison) {
                made->recognizer_type = recognizer_type_of_setting(settings.recognizer);
            }
            auto const type = static_cast<Recognition_Template_Type>(made->recognizer_type);
            if (extraction) {
                parameters.extraction_parameters.extract_thumbnails =
                    settings.automatic_thumbnail_extraction != 0;
                // Automatic extraction is passed on through the detector's parameters, so this
                // must be written before the detector is constructed further down.
                if (settings.automatic_extraction != 0) {
                    parameters.extraction_recognizer_type = made->recognizer_type;
                }
                // Bound to the parameters themselves, not to a copy, so the extractor gets the
                // same tolerance and thread count as the detector.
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
            // Built last, from the finished parameters. Exactly one of the two detectors is made
            // when detection is on; the detection calls tell serial from batch mode by which
            // pointer is set.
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
            // Any other error keeps its own code and passes on to call_boundary, which turns it
            // into the returned code.
            throw;
        }
    });
    if (code != 0) {
        return code; // made, if any, is destroyed here
    }
    *context = reinterpret_cast<vmk_context_struct*>(made.get());
    // release gives up ownership to the list of live contexts. From here vmk_finalize_context, or
    // vmk_finalize_sdk for contexts left open, ends the context.
    add_live_context(made.release());
    return 0;
}

// If two threads close the same context, remove_live_context decides which of them deletes it; the
// other returns without touching it again. setup_mutex is not taken here.
VMK_SDK_API vmk_error_type vmk_finalize_context(vmk_context_struct* context) {
    return call_boundary([&] {
        sdk_context_t* checked = check_context(context);
        // Only the call that takes it off the list destroys it.
        if (remove_live_context(checked)) {
            delete checked;
        }
    });
}

// Hands out a copy of the settings record, so writing to it does not reconfigure the context.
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
    // Reset before new_string runs: if that throws, the record must not keep the pointer just
    // deleted, or the later release of the list would delete it twice.
    name = vmk_string_type{0, nullptr};
    name = new_string(text);
}

} // namespace

extern "C" {

// The entries are not initialised; the caller has to write all of them before passing the list on.
// A length of 0 gives a null array, which vmk_free_id_list accepts.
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

// The null test stands outside call_boundary and returns its code directly. Inside, the text and
// the list are checked before the old name is deleted, so a rejected call keeps the old name.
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

// Like the other release calls for records, this takes the record by value: the caller's own copy
// keeps its pointer afterwards and must not be released again. Deleting a null array does nothing,
// so empty records may be passed.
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
    // Each cluster owns its id array, so these go before the array of clusters that holds their
    // pointers.
    for (std::int32_t k = 0; k < cluster_list.num_clusters; ++k) {
        delete[] cluster_list.clusters[k].ids;
    }
    delete[] cluster_list.clusters;
}

VMK_SDK_API void vmk_free_face_list(vmk_face_list_type face_list) {
    if (face_list.faces != nullptr) {
        // The list owns its faces, so handles taken from it are dead after this call. A length of
        // -1 runs no iteration.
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
    // Every entry is a full face list with its own faces; the array of entries goes last because
    // the loop reads from it.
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
    // The tracks own the faces, and each visual instance owns its raw image, so both are released
    // here, before the arrays that point at them.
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

// Uses free, not delete[]: the data must come from malloc or its relatives, unlike the arrays of
// the other records.
VMK_SDK_API void vmk_free_flat_data(vmk_flat_data_type flat_data) {
    std::free(flat_data.data);
}

// Deletes the handle and its share in the image. The pixels live on while another shared_ptr holds
// them.
VMK_SDK_API void vmk_free_image(vmk_image_struct* image) {
    delete image;
}

VMK_SDK_API void vmk_free_face(vmk_face_struct* face) {
    delete face_of(face);
}

// The delete needs the full Gallery type to run its destructor, which is why gallery.hpp is
// included above; the same holds for Similarity_Matrix below.
VMK_SDK_API void vmk_free_gallery(vmk_gallery_struct* gallery) {
    delete reinterpret_cast<Gallery*>(gallery);
}

VMK_SDK_API void vmk_free_similarity_matrix(vmk_similarity_matrix_struct* similarity_matrix) {
    delete reinterpret_cast<Similarity_Matrix*>(similarity_matrix);
}

// Frees only the cell that holds the handle, not the face it points at; the face still needs
// vmk_free_face. The two calls below work alike for galleries and matrices.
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

