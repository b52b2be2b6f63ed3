#pragma once

// What every exported function of the C interface shares: the context record and the live-context list,
// the call boundary that turns every failure into a public code, the settings checks and the argument
// checks. Each check throws the library's Exception with its code name on the first failing test and
// changes nothing.

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/detection/detection-types.hpp"
#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/tracking/tracker.hpp"
#include "core/types/array.hpp"
#include "vmk_sdk.h"

class Image;

class Online_Face_Detector;
class Offline_Face_Detector;
class Template_Extractor;
class Recognizer;
class Gallery;
class Similarity_Matrix;

// Names of the internal codes that have a public code but no name of their own.
enum unnamed_error_code_t {
    ERR_COMMAND_LINE = 8,
    SDK_NULL_FILE_NAME = 91,
    SDK_INVALID_FILE_NAME = 143,
    SDK_INVALID_DIMENSIONS = 148,
    ERR_OUT_OF_MEMORY = 160,
    ERR_UNABLE_TO_WRITE_FILE = 161,
    ERR_UNABLE_TO_READ_FILE = 162,
};

// Frames the batch detector finished ahead of an earlier one, held by the results callback adapter until
// their turn: the caller's function sees frames one at a time in frame order.
struct callback_order_t {
    struct frame_t {
        boost::shared_ptr<Image> image;
        Array<Object> faces;
    };
    std::mutex mutex;
    std::int32_t next_frame = 0;
    std::map<std::int32_t, frame_t> waiting;
};

struct sdk_context_t {
    explicit sdk_context_t(vmk_settings_type const& settings);
    ~sdk_context_t();
    sdk_context_t(sdk_context_t const&) = delete;
    sdk_context_t& operator=(sdk_context_t const&) = delete;

    char tag[4];
    vmk_settings_type settings;
    Detection_Parameters detection_parameters;
    std::unique_ptr<Online_Face_Detector> serial_detector;
    std::unique_ptr<Offline_Face_Detector> batch_detector;
    int recognizer_type = 0;
    std::unique_ptr<Template_Extractor> template_extractor;
    std::unique_ptr<Recognizer> recognizer;
    callback_order_t callback_order;
};

// The tag every live context starts with.
inline constexpr char context_tag[4] = {'V', 'C', 'O', 'N'};

// Public codes of the call boundary.
inline constexpr vmk_error_type unknown_error_code = 134;
inline constexpr vmk_error_type unhandled_standard_error_code = 133;
inline constexpr vmk_error_type unhandled_error_code = 132;
// The standard exceptions a call can end with, most derived first where they derive from each other.
inline constexpr vmk_error_type out_of_memory_code = 121;  // std::bad_alloc
inline constexpr vmk_error_type bad_cast_code = 122;       // std::bad_cast
inline constexpr vmk_error_type bad_exception_code = 123;  // std::bad_exception
inline constexpr vmk_error_type bad_typeid_code = 124;     // std::bad_typeid
inline constexpr vmk_error_type stream_failure_code = 125; // std::ios_base::failure
inline constexpr vmk_error_type logic_error_code = 126;    // std::logic_error
inline constexpr vmk_error_type runtime_error_code = 127;  // std::runtime_error
// The model groups a context's detectors load (Detection_Model_Manager::get_models): none, the 15 head
// detectors, all 57 landmark models.
inline constexpr int no_models_group = 0;
inline constexpr int head_detectors_group = 3;
inline constexpr int landmark_models_group = 4;
// The calls that test their destination before anything else return it directly.
inline constexpr vmk_error_type null_destination_code = 11;

void add_live_context(sdk_context_t* context);
// False when the context was not in the list.
bool remove_live_context(sdk_context_t* context);
bool is_live_context(void const* context);
void finalize_all_live_contexts();

vmk_error_type error_code_from_exception(Exception exception);
// Only inside a handler: classifies the exception being handled (a standard exception, a bare error_code_t
// value, or anything else).
vmk_error_type error_code_from_std_exception();

// Runs body and turns whatever it throws into a public code; 0 when it returns.
template <class Body> vmk_error_type call_boundary(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (Exception const& exception) {
        return error_code_from_exception(exception);
    } catch (...) {
        return error_code_from_std_exception();
    }
}

struct context_requirements_t {
    bool detection = false;
    bool landmarks = false;
    bool tracking = false;
    bool extraction = false;
    bool comparison = false;
    bool extraction_or_comparison = false;
};

sdk_context_t* check_context(vmk_context_struct* context, context_requirements_t const& requires_ = {});

// Bounds of the counts a context is built with, checked with the other rules so that a count the
// machine cannot serve is refused at once instead of after trying: thread counts (detection threads, and
// comparison threads with comparison on) up to 64 per processor, raising SDK_INVALID_NUM_DETECTION_THREADS,
// and image queues up to max_image_queue_size slots (a slot holds a whole detection job), raising
// SDK_INVALID_IMAGE_QUEUE_SIZE.
int max_thread_count();
inline constexpr int max_image_queue_size = 1 << 16;

void check_settings(vmk_settings_type const& settings);
void check_detection_settings(vmk_settings_type const& settings);
void check_tracking_settings(vmk_settings_type const& settings);

// Fills the context's detection record from its settings.
void fill_detection_parameters(sdk_context_t& context);
// 0, 1, 2 to the recognition template types 2, 3, 4.
int recognizer_type_of_setting(int recognizer);

void check_image(vmk_image_struct const* image);
void check_face(vmk_face_struct const* face);
void check_gallery(vmk_gallery_struct const* gallery);
void check_similarity_matrix(vmk_similarity_matrix_struct const* matrix);
void check_gallery_group(vmk_gallery_group_struct const* group);
void check_landmark_category(int category);
void check_bounding_box_style(int style);
void check_landmark_range(int range);
void check_recognizer(int recognizer);
void check_raw_image_color_space(int color_space);
void check_dimensions(float width, float height);
void check_rotation(float yaw, float pitch, float roll);
void check_polygon(vmk_polygon_type const& polygon);
void check_search_region(int use_search_region, float min_x, float min_y, float max_x, float max_y);
void check_id_list(vmk_id_list_type const& list);
void check_landmark_list(vmk_landmark_list_type const& list);
void check_face_list(vmk_face_list_type const& list);
void check_image_results_list(vmk_image_results_list_type const& list);
void check_cluster_list(vmk_cluster_list_type const& list);
void check_string(vmk_string_type const& string);
void check_flat_data(vmk_flat_data_type const& data);
void check_face_attributes(vmk_face_attributes_type const& attributes);
void check_raw_image(vmk_raw_image_type const& image);
void check_visual_instance(vmk_visual_instance_type const& instance);
void check_track_summary(vmk_track_summary_type const& summary);
void check_track(vmk_track_type const& track);
void check_track_list(vmk_track_list_type const& list);

// The context's recognizer type against that of the matrix's recognizer or of the gallery's self matrix.
void check_recognizer_compatibility(sdk_context_t const& context, Similarity_Matrix const& matrix);
void check_recognizer_compatibility(sdk_context_t const& context, Gallery const& gallery);

// The public landmark category of a landmark model category.
int model_category_to_vmk_landmark_category(int model_category);

// The image handle: one share of an image. Several handles (and the batch detector's queue) may share one
// image; the image goes with its last holder.
struct vmk_image_struct {
    boost::shared_ptr<Image> image;
};

// A face handle is the face record itself.
inline Object* face_of(vmk_face_struct* face) {
    return reinterpret_cast<Object*>(face);
}
inline Object const* face_of(vmk_face_struct const* face) {
    return reinterpret_cast<Object const*>(face);
}
inline vmk_face_struct* handle_of(Object* face) {
    return reinterpret_cast<vmk_face_struct*>(face);
}

// The detection a face's figures come from: its tracked detection when it is in a track, else its own.
Detected_Object const& current_detection(Object const& face);
// The attributes record of a face, before its check.
void fill_face_attributes(Object const& face, vmk_face_attributes_type& attributes);

// A reference is a heap cell holding the address of an object owned elsewhere; the release functions free
// the cell with delete, so every cell comes from here.
template <class Handle> Handle** new_reference_cell(Handle* target) {
    return new Handle*(target);
}

// The empty forms every filling call writes first, and that a failed call leaves behind.
void mark_empty(vmk_face_list_type& list);
void mark_empty(vmk_image_results_list_type& list);
void mark_empty(vmk_track_list_type& list);
void mark_empty(vmk_dispersed_results_type& results);

// Releases what a record holds, as the exported release functions do, and marks it empty. Used to undo a
// conversion that failed half-way and by the results callback adapter.
void release_face_list(vmk_face_list_type& list) noexcept;
void release_image_results_list(vmk_image_results_list_type& list) noexcept;
void release_track_list(vmk_track_list_type& list) noexcept;
void release_dispersed_results(vmk_dispersed_results_type& results) noexcept;

// A new zero-terminated copy of text: length without the zero, characters made with array new.
vmk_string_type new_string(std::string const& text);

// Clusters of ids to a cluster list, every array new. On failure nothing is left for the caller.
void to_cluster_list(Array<Array<int>> const& clusters, vmk_cluster_list_type* list);

// Face records to a face list of new copies (landmarks, thumbnail bytes and templates shared with the
// source), in order, with an empty source name; a null array for no faces. On failure the list is left
// empty.
void to_face_list(Array<Object> const& objects, vmk_face_list_type* list);
// One entry per image, each as to_face_list fills it.
void to_image_results_list(Array_List<Array<Object>> const& per_image, vmk_image_results_list_type* list);
// One copy of each face of the list, in order.
Array<Object> to_object_array(vmk_face_list_type const& list);
// The figures of a track from the tracked detections of its faces; the track holds at least one face.
vmk_track_summary_type to_track_summary(Track const& track);
// The kept frame images of a track as new raw images; instances is filled from the first count entries.
void to_visual_instance_list(Track const& track, vmk_visual_instance_type* instances);
// Completed tracks to a track list; on failure the list is left empty.
void to_track_list(Array<Track> const& tracks, vmk_track_list_type* list);

// What a context gives its batch detector when its settings hold a results callback; argument is the
// context. Lends the caller's function a new image handle and a face list of copies, releases both when
// the function returns, and passes its result on.
std::int32_t results_callback_trampoline(std::int32_t frame_number, boost::shared_ptr<Image> const& image,
                                         Array<Object> const& faces, void* argument);
