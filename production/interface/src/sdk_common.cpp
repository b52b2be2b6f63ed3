// Set-up and tear-down of the library, contexts and their settings.

#include <mutex>

#include "core/classification/classifier.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "core/image_transformation/normalized_wavelet_transform.hpp"
#include "core/recognition/models/recognition_model_manager.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/template_extractor.hpp"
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
