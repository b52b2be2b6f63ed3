/*
 * Supports a C interface for face detection, tracking and recognition: it reports errors, tracks
 * live contexts, checks arguments and converts results into plain C records. A failed check raises
 * an internal code, which error_code_from_exception maps to a public number and vmk_error_message
 * turns into text. Settings should pass check_settings before fill_detection_parameters translates
 * them, because the translation converts and indexes with values that the checks have bounded.
 * Contexts are found through one shared list guarded by a reader-writer lock. The converters write
 * a count of -1 into the caller's record first and fill it in at the end, so a failure leaves a
 * record that owns nothing.
 */
#include "shared_internals.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <ios>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/detection/model_category.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/template_extractor.hpp"

namespace {

struct message_row_t {
    vmk_error_type code;
    char const* message;
};

// The codes double as array indexes in message_table_t, so each must lie between 0 and
// highest_public_code. Numbers 17 to 25 have no row, and vmk_error_message treats them as invalid.
constexpr message_row_t message_rows[] = {
    {0, "Success"},
    {1, "Null context"},
    {2, "Corrupt context"},
    {3, "Context not initialized"},
    {4, "SDK is already initialized"},
    {5, "SDK not initialized"},
    {6, "Null image"},
    {7, "Null face"},
    {8, "Null gallery"},
    {9, "Null similarity matrix"},
    {10, "Null gallery group"},
    {11, "Null destination"},
    {12, "Null reference pointer"},
    {13, "Null file name"},
    {14, "Null models path"},
    {15, "Invalid models path"},
    {16, "Null string"},
    {26, "Landmarks require detection"},
    {27, "Tracking requires detection"},
    {28, "Detect best face requires landmarks"},
    {29, "Results callback function requires batch mode detection"},
    {30, "Discard completed tracks must be disabled"},
    {31, "Discard completed tracks requires num_visual_instances = 0"},
    {32, "Extract thumbnails requires tracking disabled"},
    {33, "Automatic template extraction requires tracking disabled"},
    {34, "Automatic template extraction requires detection"},
    {35, "Automatic template extraction requires landmarks"},
    {36, "Manual landmark detection requires serial mode detection"},
    {37, "Multi-pose recognizer requires comprehensive landmark range"},
    {38, "Invalid minimum size"},
    {39, "Invalid maximum size"},
    {40, "Invalid adaptive minimum size"},
    {41, "Invalid adaptive maximum size"},
    {42, "Invalid yaw angle"},
    {43, "Invalid pitch angle"},
    {44, "Invalid roll angle"},
    {45, "Invalid polygon"},
    {46, "Invalid string"},
    {47, "Invalid id list"},
    {48, "Invalid score list"},
    {49, "Invalid face attributes"},
    {50, "Invalid landmark list"},
    {51, "Invalid cluster list"},
    {52, "Invalid landmark range"},
    {53, "Invalid search pruning aggressiveness"},
    {54, "Invalid number of detection threads"},
    {55, "Invalid detection threshold"},
    {56, "Invalid image queue size"},
    {57, "Invalid search region"},
    {58, "Invalid number of visual instances"},
    {59, "Invalid tracking cutoff"},
    {60, "Invalid recognizer"},
    {61, "Invalid clustering aggressiveness"},
    {62, "Invalid number of representative faces"},
    {63, "Invalid straggler cutoff"},
    {64, "Invalid bounding box style"},
    {65, "Invalid width"},
    {66, "Invalid height"},
    {67, "Invalid width/height combination"},
    {68, "Invalid padding"},
    {69, "Invalid file name"},
    {70, "Invalid number of pixels"},
    {71, "Invalid maximum number of faces"},
    {72, "Invalid color space"},
    {73, "Invalid raw image"},
    {74, "Invalid dimensions"},
    {75, "Invalid face list"},
    {76, "Invalid image results list"},
    {77, "Invalid track summary"},
    {78, "Invalid visual instance"},
    {79, "Invalid track"},
    {80, "Invalid track list"},
    {81, "Invalid flat data"},
    {82, "Invalid landmark category"},
    {83, "Invalid length"},
    {84, "Invalid max list length"},
    {85, "Face does not contain a thumbnail"},
    {86, "Corrupt face"},
    {87, "Corrupt gallery"},
    {88, "Corrupt similarity matrix"},
    {89, "Corrupt gallery group"},
    {90, "Unable to write specified file"},
    {91, "Unable to read specified file"},
    {92, "File not found"},
    {93, "IO error"},
    {94, "Requires context with detection enabled"},
    {95, "Requires context with landmarks enabled"},
    {96, "Requires context with tracking enabled"},
    {97, "Requires context with extraction enabled"},
    {98, "Requires context with comparison enabled"},
    {99, "Requires context with extraction or comparison enabled"},
    {100, "Requires context with tracking disabled"},
    {101, "Requires serial mode face detection"},
    {102, "Requires batch mode face detection"},
    {103, "Id not found"},
    {104, "Face with specified id not found"},
    {105, "Subject with specified id not found"},
    {106, "Gallery with specified id not found"},
    {107, "Specified id already exists; unique id is required"},
    {108, "Similarity matrix not current; must call vmk_update_similarity_scores first"},
    {109, "Similarity matrix must be a self-similarity matrix"},
    {110, "Similarity matrix must be a query-target similarity matrix"},
    {111, "Comparison should be between two different galleries; for a self similarity matrix, get a "
          "reference to the self similarity matrix in the gallery"},
    {112, "Requires different destinations"},
    {113, "A self similarity matrix cannot be flattened; instead, flatten the gallery containing it"},
    {114, "Requires the same recognizer"},
    {115, "Gallery cannot be added to gallery group more than once"},
    {116, "Inconsistent image dimensions"},
    {117, "Invalid value type"},
    {118, "Cannot modify templates for a face inside a gallery"},
    {119, "Face already has landmarks"},
    {120, "Error returned from results callback function"},
    {121, "Out of memory"},
    {122, "Bad cast"},
    {123, "Bad exception"},
    {124, "Bad type id"},
    {125, "Io stream failure"},
    {126, "Logic error"},
    {127, "Runtime error"},
    {128, "Command line error"},
    {129, "Fatal error"},
    {130, "Unimplemented error"},
    {131, "Unsupported use case"},
    {132, "Unhandled error"},
    {133, "Unhandled standard error"},
    {134, "Unknown error"},
};

// Must equal the largest code in message_rows. It sizes the lookup array and bounds the range test
// in vmk_error_message, so a row with a higher code would be written past the end of the array.
constexpr vmk_error_type highest_public_code = 134;

// Indexed by public code; null where a number has no message.
struct message_table_t {
    // The initializer sets the pointers to null, which is how a gap such as code 20 stays
    // recognisable after the constructor has run.
    char const* texts[highest_public_code + 1] = {};
    message_table_t() {
        for (message_row_t const& row : message_rows) {
            texts[row.code] = row.message;
        }
    }
};

// Filled once during static initialization and const afterwards, so concurrent calls to
// vmk_error_message read it without a lock.
message_table_t const message_table;

struct mapping_row_t {
    int internal_code;
    vmk_error_type public_code;
};

// Several internal codes may share a public one: ERR_REQUIRES_UNIQ_KEY and ERR_REQUIRES_UNIQ_ID
// both become 107. The lookups scan from the top and stop at the first match, so a second row for
// the same internal code would have no effect. A new internal code needs a row here, otherwise it
// is reported as unhandled_error_code.
constexpr mapping_row_t mapping_rows[] = {
    {ERR_UNIMPLEMENTED, 130},
    {ERR_FILE_NOT_FOUND, 92},
    {ERR_IO_ERROR, 93},
    {ERR_READ_ERROR, 91},
    {ERR_WRITE_ERROR, 90},
    {ERR_COMMAND_LINE, 128},
    {ERR_FATAL, 129},
    {ERR_UNSUPPORTED_USE, 131},
    {ERR_KEY_NOT_FOUND, 103},
    {ERR_REQUIRES_UNIQ_KEY, 107},
    {ERR_INVALID_VALUE_TYPE, 117},
    {ERR_REQUIRES_UNIQ_ID, 107},
    {ERR_SUBJECT_ID_NOT_FOUND, 105},
    {ERR_OBJECT_ID_NOT_FOUND, 104},
    {ERR_GALLERY_ID_NOT_FOUND, 106},
    {ERR_REQUIRES_SELF_SIMILARITY_MATRIX, 109},
    {ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX, 110},
    {ERR_MATRIX_NOT_CURRENT, 108},
    {ERR_NULL_GALLERY, 8},
    {ERR_GALLERY_ALREADY_IN_GALLERY_GROUP, 115},
    {ERR_INCONSISTENT_IMAGE_DIMENSIONS, 116},
    {ERR_CANNOT_MODIFY_TEMPLATES, 118},
    {ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, 114},
    {ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, 132},
    {ERR_INVALID_CLUSTER_LIST, 51},
    {ERR_LANDMARK_POSE_DETERMINATION_REQUIRED, 37},
    {ERR_ALREADY_HAS_LANDMARKS, 119},
    {ERR_CALLBACK_ERROR, 120},
    {ERR_REQUIRES_DIFFERENT_GALLERIES, 111},
    {ERR_INVALID_CLASSIFIER, 132},
    {SDK_NULL_CONTEXT, 1},
    {SDK_CORRUPT_CONTEXT, 2},
    {SDK_CONTEXT_NOT_INITIALIZED, 3},
    {SDK_ALREADY_INITIALIZED, 4},
    {SDK_NOT_INITIALIZED, 5},
    {SDK_NULL_IMAGE, 6},
    {SDK_NULL_FACE, 7},
    {SDK_NULL_GALLERY, 8},
    {SDK_NULL_SIMILARITY_MATRIX, 9},
    {SDK_NULL_GALLERY_GROUP, 10},
    {SDK_NULL_DESTINATION, 11},
    {SDK_NULL_REFERENCE_POINTER, 12},
    {SDK_NULL_FILE_NAME, 13},
    {SDK_NULL_MODELS_PATH, 14},
    {SDK_INVALID_MODELS_PATH, 15},
    {SDK_NULL_STRING, 16},
    {SDK_LANDMARKS_REQUIRE_DETECTION, 26},
    {SDK_TRACKING_REQUIRES_DETECTION, 27},
    {SDK_DETECT_BEST_FACE_REQUIRES_LANDMARKS, 28},
    {SDK_CALLBACK_FUNCTION_REQUIRES_BATCH_MODE_DETECTION, 29},
    {SDK_DISCARD_COMPLETED_TRACKS_MUST_BE_DISABLED, 30},
    {SDK_DISCARD_COMPLETED_TRACKS_REQUIRES_NO_VISUAL_INSTANCES, 31},
    {SDK_EXTRACT_THUMBNAILS_REQUIRES_TRACKING_DISABLED, 32},
    {SDK_AUTOMATIC_EXTRACTION_REQUIRES_TRACKING_DISABLED, 33},
    {SDK_AUTOMATIC_EXTRACTION_REQUIRES_DETECTION, 34},
    {SDK_AUTOMATIC_EXTRACTION_REQUIRES_LANDMARKS, 35},
    {SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION, 36},
    {SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE, 37},
    {SDK_INVALID_MIN_SIZE, 38},
    {SDK_INVALID_MAX_SIZE, 39},
    {SDK_INVALID_ADAPTIVE_MIN_SIZE, 40},
    {SDK_INVALID_ADAPTIVE_MAX_SIZE, 41},
    {SDK_INVALID_YAW, 42},
    {SDK_INVALID_PITCH, 43},
    {SDK_INVALID_ROLL, 44},
    {SDK_INVALID_POLYGON, 45},
    {SDK_INVALID_STRING, 46},
    {SDK_INVALID_ID_LIST, 47},
    {SDK_INVALID_SCORE_LIST, 48},
    {SDK_INVALID_FACE_ATTRIBUTES, 49},
    {SDK_INVALID_LANDMARK_LIST, 50},
    {SDK_INVALID_CLUSTER_LIST, 51},
    {SDK_INVALID_LANDMARK_RANGE, 52},
    {SDK_INVALID_SEARCH_PRUNING_AGGRESSIVENESS, 53},
    {SDK_INVALID_NUM_DETECTION_THREADS, 54},
    {SDK_INVALID_DETECTION_THRESHOLD, 55},
    {SDK_INVALID_IMAGE_QUEUE_SIZE, 56},
    {SDK_INVALID_SEARCH_REGION, 57},
    {SDK_INVALID_NUM_VISUAL_INSTANCES, 58},
    {SDK_INVALID_TRACKING_CUTOFF, 59},
    {SDK_INVALID_RECOGNIZER, 60},
    {SDK_INVALID_CLUSTERING_AGGRESSIVENESS, 61},
    {SDK_INVALID_NUM_REPRESENTATIVE_FACES, 62},
    {SDK_INVALID_STRAGGLER_CUTOFF, 63},
    {SDK_INVALID_BOUNDING_BOX_STYLE, 64},
    {SDK_INVALID_WIDTH, 65},
    {SDK_INVALID_HEIGHT, 66},
    {SDK_INVALID_WIDTH_HEIGHT_COMBINATION, 67},
    {SDK_INVALID_PADDING, 68},
    {SDK_INVALID_FILE_NAME, 69},
    {SDK_INVALID_NUM_PIXELS, 70},
    {SDK_INVALID_MAX_NUM_FACES, 71},
    {SDK_INVALID_COLOR_SPACE, 72},
    {SDK_INVALID_RAW_IMAGE, 73},
    {SDK_INVALID_DIMENSIONS, 74},
    {SDK_INVALID_FACE_LIST, 75},
    {SDK_INVALID_IMAGE_RESULTS_LIST, 76},
    {SDK_INVALID_TRACK_SUMMARY, 77},
    {SDK_INVALID_VISUAL_INSTANCE, 78},
    {SDK_INVALID_TRACK, 79},
    {SDK_INVALID_TRACK_LIST, 80},
    {SDK_INVALID_FLAT_DATA, 81},
    {SDK_INVALID_LANDMARK_CATEGORY, 82},
    {SDK_INVALID_LENGTH, 83},
    {SDK_INVALID_MAX_LIST_LENGTH, 84},
    {SDK_NO_THUMBNAIL, 85},
    {ERR_OUT_OF_MEMORY, out_of_memory_code},
    {ERR_UNABLE_TO_WRITE_FILE, 90},
    {ERR_UNABLE_TO_READ_FILE, 91},
    {SDK_REQUIRES_DETECTION_ENABLED, 94},
    {SDK_REQUIRES_LANDMARKS_ENABLED, 95},
    {SDK_REQUIRES_TRACKING_ENABLED, 96},
    {SDK_REQUIRES_EXTRACTION_ENABLED, 97},
    {SDK_REQUIRES_COMPARISON_ENABLED, 98},
    {SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED, 99},
    {SDK_REQUIRES_TRACKING_DISABLED, 100},
    {SDK_REQUIRES_DIFFERENT_DESTINATIONS, 112},
    {SDK_REQUIRES_SERIAL_MODE_DETECTION, 101},
    {SDK_REQUIRES_BATCH_MODE_DETECTION, 102},
};

// The live-context list. Only the three set-up calls change it, while holding the set-up mutex; every call
// with a context reads it.
std::shared_mutex live_contexts_lock;
// Holds plain pointers. remove_live_context takes an entry out and leaves the object to its
// caller, while finalize_all_live_contexts deletes the objects itself.
std::vector<sdk_context_t*> live_contexts;

} // namespace

// Returns a string literal in every case, so the result is not null and the caller must not free
// it.
extern "C" VMK_SDK_API char const* vmk_error_message(vmk_error_type code) {
    // The range tests must come before the array access, since they keep the index valid. Code 135
    // or -1 stops at the range tests; code 17 passes them but finds a null text. All three get the
    // same fallback message.
    if (code < 0 || code > highest_public_code || message_table.texts[code] == nullptr) {
        return "Invalid error code";
    }
    return message_table.texts[code];
}

// Scans mapping_rows for the code the exception carries. For example, ERR_FILE_NOT_FOUND yields
// 92, whose message is "File not found".
vmk_error_type error_code_from_exception(Exception exception) {
    for (mapping_row_t const& row : mapping_rows) {
        if (row.internal_code == exception.code()) {
            return row.public_code;
        }
    }
    // Reached when no row matches, so an internal code without a mapping still gives the caller an
    // error.
    return unhandled_error_code;
}

// Classifies the exception being handled by rethrowing it and letting the handlers pick by type.
// Call it from inside a catch block: with no exception in flight, the bare throw ends the program
// through std::terminate.
vmk_error_type error_code_from_std_exception() {
    // std::ios_base::failure derives from std::runtime_error: its test comes first.
    try {
        throw;
    } catch (std::bad_alloc const&) {
        return out_of_memory_code;
    } catch (std::bad_cast const&) {
        return bad_cast_code;
    } catch (std::bad_exception const&) {
        return bad_exception_code;
    } catch (std::bad_typeid const&) {
        return bad_typeid_code;
    } catch (std::ios_base::failure const&) {
        return stream_failure_code;
    } catch (std::logic_error const&) {
        return logic_error_code;
    } catch (std::runtime_error const&) {
        return runtime_error_code;
    } catch (std::exception const&) {
        // Must follow the more specific standard handlers, because this base class would match
        // those exceptions first and hide their own codes.
        return unhandled_standard_error_code;
    } catch (error_code_t const code) {
        // The tracking code throws a bare internal code for a setting it does not support: it maps like an
        // Exception of that code.
        for (mapping_row_t const& row : mapping_rows) {
            if (row.internal_code == code) {
                return row.public_code;
            }
        }
        // The thrown code has no row in mapping_rows, the same outcome as in
        // error_code_from_exception.
        return unhandled_error_code;
    } catch (...) {
        // Catches what neither derives from std::exception nor is an error_code_t, so no exception
        // escapes to the caller.
        return unknown_error_code;
    }
}

// Copies the settings and stamps the tag that check_context later compares. The copy takes sizeof
// tag bytes, so context_tag must be at least that long.
sdk_context_t::sdk_context_t(vmk_settings_type const& settings_) : settings(settings_) {
    std::memcpy(tag, context_tag, sizeof tag);
}

// The explicit resets fix the teardown order: both detectors go first, then the template
// extractor, then the recognizer. Without them the order would follow the member declarations in
// reverse.
sdk_context_t::~sdk_context_t() {
    serial_detector.reset();
    batch_detector.reset();
    template_extractor.reset();
    recognizer.reset();
}

// Makes the context acceptable to check_context, so call it once the context is ready for use.
// Duplicates are not filtered: a pointer added twice would be deleted twice by
// finalize_all_live_contexts. If push_back throws, the context is not listed and still belongs to
// the caller.
void add_live_context(sdk_context_t* context) {
    std::unique_lock lock(live_contexts_lock);
    live_contexts.push_back(context);
}

// Takes the context out of the list without deleting it. The true result tells the caller that
// this call removed the entry; when two threads pass the same pointer, the exclusive lock lets one
// of them get true and the other false, so the object has a single deleter.
bool remove_live_context(sdk_context_t* context) {
    std::unique_lock lock(live_contexts_lock);
    for (auto it = live_contexts.begin(); it != live_contexts.end(); ++it) {
        if (*it == context) {
            // The erase invalidates the iterator, so the loop must end here.
            live_contexts.erase(it);
            return true;
        }
    }
    return false;
}

// Compares addresses and does not read through the pointer, which is why it can be asked about a
// pointer to freed or unrelated memory. The shared lock lets many calls search at the same time
// and makes them wait while the list is changing.
bool is_live_context(void const* context) {
    std::shared_lock lock(live_contexts_lock);
    for (sdk_context_t const* live : live_contexts) {
        if (live == context) {
            return true;
        }
    }
    return false;
}

// Deletes the contexts while holding the exclusive lock. A concurrent is_live_context waits until
// the list is cleared, so it cannot find a pointer whose object is already gone. The context
// destructor must therefore not call back into the list functions, which would lock the same mutex
// again.
void finalize_all_live_contexts() {
    std::unique_lock lock(live_contexts_lock);
    for (sdk_context_t* context : live_contexts) {
        delete context;
    }
    live_contexts.clear();
}

// Turns a caller's handle into a context and confirms that the features the call needs are
// switched on. The tests run from null, through membership and tag, to the requirement flags, and
// the first failure decides the error code. A requirement that is not set is not tested.
sdk_context_t* check_context(vmk_context_struct* handle, context_requirements_t const& requires_) {
    if (handle == nullptr) {
        VMK_RAISE(SDK_NULL_CONTEXT);
    }
    // Membership first: a finalised or foreign pointer is never read.
    if (!is_live_context(handle)) {
        VMK_RAISE(SDK_CONTEXT_NOT_INITIALIZED);
    }
    // The handle is the context's own address under an opaque type, and the membership test has
    // just found that address in the list.
    auto* context = reinterpret_cast<sdk_context_t*>(handle);
    // Catches a listed context whose leading data has been overwritten, before its settings are
    // relied on.
    if (std::memcmp(context->tag, context_tag, sizeof context_tag) != 0) {
        VMK_RAISE(SDK_CORRUPT_CONTEXT);
    }
    vmk_settings_type const& settings = context->settings;
    if (requires_.detection && settings.detection_enabled == 0) {
        VMK_RAISE(SDK_REQUIRES_DETECTION_ENABLED);
    }
    if (requires_.landmarks && settings.landmarks_enabled == 0) {
        VMK_RAISE(SDK_REQUIRES_LANDMARKS_ENABLED);
    }
    if (requires_.tracking && settings.tracking_enabled == 0) {
        VMK_RAISE(SDK_REQUIRES_TRACKING_ENABLED);
    }
    if (requires_.extraction && settings.extraction_enabled == 0) {
        VMK_RAISE(SDK_REQUIRES_EXTRACTION_ENABLED);
    }
    if (requires_.comparison && settings.comparison_enabled == 0) {
        VMK_RAISE(SDK_REQUIRES_COMPARISON_ENABLED);
    }
    // Either feature is enough here, so this fails only when both are off. Comparison and
    // extraction as separate requirements are handled above.
    if (requires_.extraction_or_comparison && settings.extraction_enabled == 0 &&
        settings.comparison_enabled == 0) {
        VMK_RAISE(SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED);
    }
    return context;
}

namespace {

// Ordered tests written so that a NaN fails them: a NaN lets every comparison pass, and the value would
// then reach integer conversions and size computations.
bool below(float value, float limit) {
    // The limit itself is accepted: below(0, 0) is false. For a NaN, value >= limit is false, so
    // the negation reports it as below.
    return !(value >= limit);
}
// Mirror of below: above(1, 1) is false, and a NaN is reported as above.
bool above(float value, float limit) {
    return !(value <= limit);
}

// A search-region edge whose truncation fits a 32-bit integer; with both edges at 0 or above, the span
// max - min + 1 then fits too.
bool edge_fits(float value) {
    // The constant is 2 to the power 31, which a float holds exactly. The next smaller float is
    // 2147483520, so with a minimum edge of 0 the largest span is 2147483521, still within a
    // 32-bit int. The finite test also refuses negative infinity, which the comparison would let
    // through.
    return std::isfinite(value) && value < 2147483648.0f;
}

} // namespace

// The edges are ignored when the region is switched off, so they may then hold any values.
// Otherwise they must be non-negative, ordered and small enough for the integer conversion in
// fill_detection_parameters.
void check_search_region(int use_search_region, float min_x, float min_y, float max_x, float max_y) {
    if (use_search_region == 0) {
        return;
    }
    if (below(min_x, 0) || below(min_y, 0) || below(max_x, 0) || below(max_y, 0)) {
        VMK_RAISE(SDK_INVALID_SEARCH_REGION);
    }
    // Plain comparisons are enough because the test above has already refused NaN. Equal edges are
    // allowed: the maximum edge is inclusive, so they describe a region one pixel wide or high.
    if (min_x > max_x || min_y > max_y) {
        VMK_RAISE(SDK_INVALID_SEARCH_REGION);
    }
    // Must hold before the edges are cast to int, since converting an out-of-range float to an
    // integer is undefined behaviour.
    if (!edge_fits(min_x) || !edge_fits(min_y) || !edge_fits(max_x) || !edge_fits(max_y)) {
        VMK_RAISE(SDK_INVALID_SEARCH_REGION);
    }
}

// The accepted values 0 to 3 are the indexes of the four-entry yaw table in
// fill_detection_parameters.
void check_landmark_range(int range) {
    if (range < 0 || range > 3) {
        VMK_RAISE(SDK_INVALID_LANDMARK_RANGE);
    }
}

// The accepted values match the cases of recognizer_type_of_setting; a new recognizer has to be
// added in both places.
void check_recognizer(int recognizer) {
    if (recognizer < 0 || recognizer > 2) {
        VMK_RAISE(SDK_INVALID_RECOGNIZER);
    }
}

int max_thread_count() {
    // hardware_concurrency may return 0 when the count is unknown, so the result is raised to at
    // least 1. The cap of 65536 keeps the product in range: 64 * 65536 is 4194304. With 8
    // processors the limit is 512 threads, and with an unknown count it is 64.
    unsigned const processors = std::max(1u, std::min(std::thread::hardware_concurrency(), 1u << 16));
    return 64 * static_cast<int>(processors);
}

// Expects detection to be enabled; check_settings skips it otherwise. The tests run in a fixed
// order, so settings with several bad values report the first one found here.
void check_detection_settings(vmk_settings_type const& s) {
    if (s.min_size < -2) {
        VMK_RAISE(SDK_INVALID_MIN_SIZE);
    }
    // The maximum needs no lower bound of its own, because it may not be less than min_size, which
    // is already at least -2.
    if (s.max_size > 100 || s.max_size < s.min_size) {
        VMK_RAISE(SDK_INVALID_MAX_SIZE);
    }
    if (below(s.adaptive_min_size, 0)) {
        VMK_RAISE(SDK_INVALID_ADAPTIVE_MIN_SIZE);
    }
    // Together with the test above this gives 0 <= minimum <= maximum <= 1. The plain comparison
    // between the two is reliable because below and above have already refused NaN in either
    // value.
    if (above(s.adaptive_max_size, 1) || s.adaptive_min_size > s.adaptive_max_size) {
        VMK_RAISE(SDK_INVALID_ADAPTIVE_MAX_SIZE);
    }
    // Bounded from below only; there is no upper limit, but a NaN is refused.
    if (below(s.detection_threshold, -1)) {
        VMK_RAISE(SDK_INVALID_DETECTION_THRESHOLD);
    }
    check_search_region(s.use_search_region, s.search_region_min_x, s.search_region_min_y,
                        s.search_region_max_x, s.search_region_max_y);
    if (s.num_detection_threads < 1 || s.num_detection_threads > max_thread_count()) {
        VMK_RAISE(SDK_INVALID_NUM_DETECTION_THREADS);
    }
    if (s.image_queue_size < 2 || s.image_queue_size > max_image_queue_size) {
        VMK_RAISE(SDK_INVALID_IMAGE_QUEUE_SIZE);
    }
    if (s.search_pruning_aggressiveness < 0 || s.search_pruning_aggressiveness > 4) {
        VMK_RAISE(SDK_INVALID_SEARCH_PRUNING_AGGRESSIVENESS);
    }
    // A results callback is accepted only in batch mode, so combining it with the serial detector
    // is an error rather than being ignored.
    if (s.results_callback != nullptr && s.use_serial_face_detection != 0) {
        VMK_RAISE(SDK_CALLBACK_FUNCTION_REQUIRES_BATCH_MODE_DETECTION);
    }
}

// The cutoff range of -5 to 5 covers the eleven entries of the preset table in
// fill_detection_parameters.
void check_tracking_settings(vmk_settings_type const& s) {
    if (s.tracking_cutoff < -5 || s.tracking_cutoff > 5) {
        VMK_RAISE(SDK_INVALID_TRACKING_CUTOFF);
    }
    if (s.num_visual_instances < 0) {
        VMK_RAISE(SDK_INVALID_NUM_VISUAL_INSTANCES);
    }
}

// Checks the combinations of features first and then the values of those that are enabled. A value
// belonging to a disabled feature is not examined, so min_size may hold anything while detection
// is off. The first broken rule raises, which makes the order of the tests part of the visible
// behaviour.
void check_settings(vmk_settings_type const& s) {
    bool const detection = s.detection_enabled != 0;
    bool const landmarks = s.landmarks_enabled != 0;
    bool const tracking = s.tracking_enabled != 0;
    bool const extraction = s.extraction_enabled != 0;
    bool const comparison = s.comparison_enabled != 0;
    // The automatic flag counts only with extraction enabled; otherwise it is ignored and triggers
    // none of the rules below.
    bool const automatic = extraction && s.automatic_extraction != 0;
    // Cross-field rules first.
    if (landmarks && !detection) {
        VMK_RAISE(SDK_LANDMARKS_REQUIRE_DETECTION);
    }
    if (detection && s.detect_best_face_only != 0 && !landmarks) {
        VMK_RAISE(SDK_DETECT_BEST_FACE_REQUIRES_LANDMARKS);
    }
    if (tracking && !detection) {
        VMK_RAISE(SDK_TRACKING_REQUIRES_DETECTION);
    }
    // Manual landmarks are tied to serial mode, so the batch detector refuses the flag. With
    // landmarks disabled the flag has no effect and is not tested.
    if (landmarks && s.use_serial_face_detection == 0 && s.manual_landmarks != 0) {
        VMK_RAISE(SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION);
    }
    // Tracking rules out thumbnails and automatic extraction altogether. That is why the detection
    // and landmark requirements of automatic extraction are tested only in the other branch.
    if (tracking) {
        // Visual instances are incompatible with discarding completed tracks. A negative count
        // gets past this test and is refused later by check_tracking_settings.
        if (s.discard_completed_tracks != 0 && s.num_visual_instances > 0) {
            VMK_RAISE(SDK_DISCARD_COMPLETED_TRACKS_REQUIRES_NO_VISUAL_INSTANCES);
        }
        if (s.extract_thumbnails != 0) {
            VMK_RAISE(SDK_EXTRACT_THUMBNAILS_REQUIRES_TRACKING_DISABLED);
        }
        if (automatic) {
            VMK_RAISE(SDK_AUTOMATIC_EXTRACTION_REQUIRES_TRACKING_DISABLED);
        }
    } else if (automatic) {
        // Detection is tested before landmarks, so a caller with both switched off is told about
        // detection first.
        if (!detection) {
            VMK_RAISE(SDK_AUTOMATIC_EXTRACTION_REQUIRES_DETECTION);
        }
        if (!landmarks) {
            VMK_RAISE(SDK_AUTOMATIC_EXTRACTION_REQUIRES_LANDMARKS);
        }
    }
    // Recognizer 1 needs landmark range 3, the one value for which fill_detection_parameters turns
    // on pose determination. The range is compared here even when landmarks are disabled.
    if ((extraction || comparison) && s.recognizer == 1 && s.landmark_range != 3) {
        VMK_RAISE(SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE);
    }
    // Value rules.
    if (detection) {
        check_detection_settings(s);
    }
    if (landmarks) {
        check_landmark_range(s.landmark_range);
    }
    if (tracking) {
        check_tracking_settings(s);
    }
    if (extraction || comparison) {
        check_recognizer(s.recognizer);
    }
    // Counts below 2 run the comparisons on the calling thread.
    if (comparison && s.num_comparison_threads > max_thread_count()) {
        VMK_RAISE(SDK_INVALID_NUM_DETECTION_THREADS);
    }
}

// Translates the public setting into the internal template type. Unlike check_recognizer it also
// has to produce a value, so the default case raises instead of returning.
int recognizer_type_of_setting(int recognizer) {
    switch (recognizer) {
    case 0:
        return TEMPLATE_TYPE_FRONTAL_22_B;
    case 1:
        return TEMPLATE_TYPE_MULTI_POSE4;
    case 2:
        return TEMPLATE_TYPE_FAST_MULTI_POSE4;
    default:
        VMK_RAISE_IN(SDK_INVALID_RECOGNIZER, "vmk_initialize_context");
    }
}

// Translates the public settings into the detector's own parameter structure inside the same
// context. It assumes check_settings has accepted the settings: the region edges are cast to int
// without another test here. When detection is disabled, the detection fields keep the values they
// had.
void fill_detection_parameters(sdk_context_t& context) {
    vmk_settings_type const& s = context.settings;
    Detection_Parameters& p = context.detection_parameters;
    detection_parameters_t& search = p.detection_parameters;
    if (s.detection_enabled != 0) {
        search.search_region.set_start_level(s.min_size);
        search.search_region.set_end_level(s.max_size);
        search.adaptive_min_size = s.adaptive_min_size;
        search.adaptive_max_size = s.adaptive_max_size;
        set_search_pruning_aggressiveness(search, s.search_pruning_aggressiveness);
        search.user_threshold = s.detection_threshold;
        p.num_detection_threads = s.num_detection_threads;
        p.image_queue_size = s.image_queue_size;
        p.detection_model_category = head_detectors_group;
        search.extract_thumbnails = s.extract_thumbnails != 0;
        if (s.use_search_region != 0) {
            // Truncation toward zero; the maximum edges are inclusive.
            int const left = static_cast<int>(s.search_region_min_x);
            int const top = static_cast<int>(s.search_region_min_y);
            int const right = static_cast<int>(s.search_region_max_x);
            int const bottom = static_cast<int>(s.search_region_max_y);
            // The size adds 1 because both edges belong to the region. With edges 10.7 and 20.2,
            // left is 10 and right is 20, giving a width of 11.
            search.search_region.set_region(Rect_Generic<int>{left, top, right - left + 1, bottom - top + 1});
        }
        p.detect_best_face_only = s.detect_best_face_only != 0;
    }
    if (s.landmarks_enabled != 0) {
        static constexpr float yaw_ranges[4] = {18.0f, 36.0f, 90.0f, 90.0f};
        // Guards the index into yaw_ranges, so a value that bypassed check_settings cannot read
        // outside the table.
        if (s.landmark_range < 0 || s.landmark_range > 3) {
            VMK_RAISE_IN(SDK_INVALID_LANDMARK_RANGE, "vmk_initialize_context");
        }
        p.landmark_parameters.enabled = true;
        p.automatic_landmarks = s.manual_landmarks == 0;
        p.landmark_model_category = landmark_models_group;
        // Ranges 2 and 3 share the same maximum yaw of 90; they differ in pose determination,
        // which the next line enables for 3 alone.
        p.landmark_parameters.max_yaw = yaw_ranges[s.landmark_range];
        p.landmark_parameters.use_landmark_pose_determination = s.landmark_range == 3;
    } else {
        // The disabled case is written out in full, so no landmark model or flag remains from
        // earlier contents of the structure.
        p.landmark_model_category = no_models_group;
        p.landmark_parameters.enabled = false;
        p.automatic_landmarks = false;
    }
    if (s.tracking_enabled != 0) {
        // Block 3 presets by cutoff -5 .. 5.
        static constexpr int cutoff_presets[11] = {6, 5, 4, 3, 2, 0, 7, 8, 9, 10, 11};
        // Guards the table index, which is the cutoff plus 5 and must stay between 0 and 10.
        if (s.tracking_cutoff < -5 || s.tracking_cutoff > 5) {
            VMK_RAISE_IN(SDK_INVALID_TRACKING_CUTOFF, "vmk_initialize_context");
        }
        Tracker::settings_t& t = p.tracking_settings;
        p.tracking_enabled = true;
        t.discard_completed_tracks = s.discard_completed_tracks != 0;
        t.lattice_params = tracking_presets::lattice_params(0);
        t.cutoff_params = tracking_presets::cutoff_params(0);
        t.merge_params = tracking_presets::merge_params(1);
        t.instance_params = tracking_presets::instance_params(6);
        // Must follow the preset assignment above, which replaces the whole instance_params
        // structure and would overwrite the caller's count.
        t.instance_params.num_visual_instances = s.num_visual_instances;
        t.smoothing_params = tracking_presets::smoothing_params(2);
        t.use_shot_boundary = s.use_shot_boundary_detection != 0;
        if (t.use_shot_boundary) {
            // The caller's threshold is taken over only when shot boundaries are in use; otherwise
            // the existing value stays.
            t.shot_boundary_threshold = s.shot_boundary_threshold;
        }
        // The shift by 5 turns the range -5 to 5 into indexes 0 to 10. A cutoff of -5 selects
        // preset 6, 0 selects preset 0 and 5 selects preset 11.
        t.cutoff_params = tracking_presets::cutoff_params(cutoff_presets[s.tracking_cutoff + 5]);
    } else {
        p.tracking_enabled = false;
    }
}

// Tests for null and nothing more, as do the face, gallery, matrix and group checks below. Unlike
// contexts, these handles are not looked up in a list, so passing a valid pointer is up to the
// caller.
void check_image(vmk_image_struct const* image) {
    if (image == nullptr) {
        VMK_RAISE(SDK_NULL_IMAGE);
    }
}

void check_face(vmk_face_struct const* face) {
    if (face == nullptr) {
        VMK_RAISE(SDK_NULL_FACE);
    }
}

void check_gallery(vmk_gallery_struct const* gallery) {
    if (gallery == nullptr) {
        VMK_RAISE(SDK_NULL_GALLERY);
    }
}

void check_similarity_matrix(vmk_similarity_matrix_struct const* matrix) {
    if (matrix == nullptr) {
        VMK_RAISE(SDK_NULL_SIMILARITY_MATRIX);
    }
}

void check_gallery_group(vmk_gallery_group_struct const* group) {
    if (group == nullptr) {
        VMK_RAISE(SDK_NULL_GALLERY_GROUP);
    }
}

// The range 0 to 8 is the set of numbers that model_category_to_vmk_landmark_category can return.
void check_landmark_category(int category) {
    if (category < 0 || category > 8) {
        VMK_RAISE(SDK_INVALID_LANDMARK_CATEGORY);
    }
}

void check_bounding_box_style(int style) {
    if (style < 0 || style > 1) {
        VMK_RAISE(SDK_INVALID_BOUNDING_BOX_STYLE);
    }
}

// The five accepted values index the bytes_per_pixel table in check_raw_image, so a new color
// space must extend both.
void check_raw_image_color_space(int color_space) {
    if (color_space < 0 || color_space > 4) {
        VMK_RAISE(SDK_INVALID_COLOR_SPACE);
    }
}

void check_dimensions(float width, float height) {
    // Face records can come from stored bytes: a NaN width fails too. The height is not tested.
    if (!(width > 0)) {
        VMK_RAISE(SDK_INVALID_WIDTH);
    }
}

// Both ends of the range are accepted, so -180 and 180 pass. NaN and infinite angles are refused.
void check_rotation(float yaw, float pitch, float roll) {
    if (below(yaw, -180) || above(yaw, 180)) {
        VMK_RAISE(SDK_INVALID_YAW);
    }
    if (below(pitch, -180) || above(pitch, 180)) {
        VMK_RAISE(SDK_INVALID_PITCH);
    }
    if (below(roll, -180) || above(roll, 180)) {
        VMK_RAISE(SDK_INVALID_ROLL);
    }
}

// Looks at the vertex count alone; the vertices themselves are not examined.
void check_polygon(vmk_polygon_type const& polygon) {
    if (polygon.num_vertices < 3) {
        VMK_RAISE(SDK_INVALID_POLYGON);
    }
}

namespace {

// The rule every list shares: no negative length, and an array whenever the length is positive.
bool list_is_malformed(std::int32_t length, void const* array) {
    // An empty list may have a null or a non-null array. A record reset by mark_empty has length
    // -1 and is therefore malformed until it is filled in.
    return length < 0 || (length > 0 && array == nullptr);
}

} // namespace

void check_id_list(vmk_id_list_type const& list) {
    if (list_is_malformed(list.length, list.ids)) {
        VMK_RAISE(SDK_INVALID_ID_LIST);
    }
}

// The list itself must be well formed before the loop reads its entries. A bad entry raises the
// landmark category error rather than the list error.
void check_landmark_list(vmk_landmark_list_type const& list) {
    if (list_is_malformed(list.length, list.landmarks)) {
        VMK_RAISE(SDK_INVALID_LANDMARK_LIST);
    }
    for (std::int32_t i = 0; i < list.length; ++i) {
        check_landmark_category(list.landmarks[i].category);
    }
}

void check_face_list(vmk_face_list_type const& list) {
    if (list_is_malformed(list.length, list.faces)) {
        VMK_RAISE(SDK_INVALID_FACE_LIST);
    }
    // A null entry is reported as a null face, not as an invalid list.
    for (std::int32_t i = 0; i < list.length; ++i) {
        check_face(list.faces[i]);
    }
    // Only the length of the source name is tested; check_string's comparison with the characters
    // is not made here.
    if (list.source_name.length < 0) {
        VMK_RAISE(SDK_INVALID_FACE_LIST);
    }
}

// Validates the nested lists as well, so a bad face list inside the results raises the error of
// check_face_list.
void check_image_results_list(vmk_image_results_list_type const& list) {
    if (list_is_malformed(list.length, list.results)) {
        VMK_RAISE(SDK_INVALID_IMAGE_RESULTS_LIST);
    }
    for (std::int32_t i = 0; i < list.length; ++i) {
        check_face_list(list.results[i]);
    }
}

// A malformed cluster raises the id list error from check_id_list, while a well-formed but empty
// one raises the cluster list error. The outer list may be empty, its clusters may not.
void check_cluster_list(vmk_cluster_list_type const& list) {
    if (list_is_malformed(list.num_clusters, list.clusters)) {
        VMK_RAISE(SDK_INVALID_CLUSTER_LIST);
    }
    for (std::int32_t i = 0; i < list.num_clusters; ++i) {
        check_id_list(list.clusters[i]);
        if (list.clusters[i].length == 0) {
            VMK_RAISE(SDK_INVALID_CLUSTER_LIST);
        }
    }
}

// Accepts a record whose length equals the number of characters before the terminator, or an empty
// record without an array. A positive length with a null array is refused.
void check_string(vmk_string_type const& string) {
    if (string.length < 0) {
        VMK_RAISE(SDK_INVALID_STRING);
    }
    if (string.length == 0 && string.chars == nullptr) {
        return; // an empty record: nothing to read
    }
    if (string.chars == nullptr) {
        VMK_RAISE(SDK_INVALID_STRING);
    }
    // Reads at most length + 1 bytes, which a well-formed record holds.
    std::size_t const limit = static_cast<std::size_t>(string.length) + 1;
    // For length 3, strnlen looks at up to 4 bytes. "abc" with its terminator gives 3 and passes;
    // a zero byte after the first character gives 1, and a missing terminator gives 4, so both are
    // refused.
    if (strnlen(string.chars, limit) != static_cast<std::size_t>(string.length)) {
        VMK_RAISE(SDK_INVALID_STRING);
    }
}

void check_flat_data(vmk_flat_data_type const& data) {
    // A negative length is refused as from_flat_data refuses it.
    if (data.length <= 0) {
        VMK_RAISE(SDK_INVALID_FLAT_DATA);
    }
    if (data.data == nullptr) {
        VMK_RAISE(SDK_INVALID_FLAT_DATA);
    }
}

void check_face_attributes(vmk_face_attributes_type const& attributes) {
    check_dimensions(attributes.width, attributes.height);
    check_rotation(attributes.yaw, attributes.pitch, attributes.roll);
    if (attributes.num_landmarks < 0) {
        VMK_RAISE(SDK_INVALID_FACE_ATTRIBUTES);
    }
}

// Checks that the picture has pixels, a known color space and lines long enough for its width.
// Longer lines are accepted, so rows may carry padding at the end.
void check_raw_image(vmk_raw_image_type const& image) {
    if (image.data == nullptr || image.width < 1 || image.height < 1) {
        VMK_RAISE(SDK_INVALID_RAW_IMAGE);
    }
    // Has to run before the table below is indexed with the color space.
    check_raw_image_color_space(image.color_space);
    static constexpr long long bytes_per_pixel[5] = {1, 3, 3, 4, 3};
    // For width 100 in color space 1 a line needs at least 100 * 3 = 300 bytes. The product is
    // computed in 64 bits, because a large 32-bit width times 3 or 4 would overflow an int.
    if (static_cast<long long>(image.bytes_per_line) <
        static_cast<long long>(image.width) * bytes_per_pixel[image.color_space]) {
        VMK_RAISE(SDK_INVALID_RAW_IMAGE);
    }
}

// A bad picture raises the raw image error from check_raw_image; the visual instance error is
// raised for a negative frame number.
void check_visual_instance(vmk_visual_instance_type const& instance) {
    if (instance.frame_number < 0) {
        VMK_RAISE(SDK_INVALID_VISUAL_INSTANCE);
    }
    check_raw_image(instance.image);
}

// A track may start and stop on the same frame. The three size pairs go through check_dimensions,
// so a bad width raises the width error instead of the summary error.
void check_track_summary(vmk_track_summary_type const& summary) {
    if (summary.track_id < 0 || summary.start_frame_number < 0 ||
        summary.stop_frame_number < summary.start_frame_number) {
        VMK_RAISE(SDK_INVALID_TRACK_SUMMARY);
    }
    check_dimensions(summary.min_dim_width, summary.min_dim_height);
    check_dimensions(summary.max_dim_width, summary.max_dim_height);
    check_dimensions(summary.avg_dim_width, summary.avg_dim_height);
}

void check_track(vmk_track_type const& track) {
    check_track_summary(track.summary);
    vmk_face_list_type const& faces = track.tracked_faces;
    // Tested here rather than with check_face_list, so a malformed list raises the track error;
    // the list's source name is not examined.
    if (list_is_malformed(faces.length, faces.faces)) {
        VMK_RAISE(SDK_INVALID_TRACK);
    }
    for (std::int32_t i = 0; i < faces.length; ++i) {
        check_face(faces.faces[i]);
    }
    if (list_is_malformed(track.num_visual_instances, track.visual_instances)) {
        VMK_RAISE(SDK_INVALID_TRACK);
    }
    for (std::int32_t i = 0; i < track.num_visual_instances; ++i) {
        check_visual_instance(track.visual_instances[i]);
    }
}

// Checks the tracks and the source name's length. The per-frame lists are not examined.
void check_track_list(vmk_track_list_type const& list) {
    if (list.num_tracks < 0 || list.source_name.length < 0) {
        VMK_RAISE(SDK_INVALID_TRACK_LIST);
    }
    if (list.num_tracks > 0 && list.tracks == nullptr) {
        VMK_RAISE(SDK_INVALID_TRACK_LIST);
    }
    for (std::int32_t i = 0; i < list.num_tracks; ++i) {
        check_track(list.tracks[i]);
    }
}

namespace {

// A missing recognizer counts as type 0, which lets the callers below compare types without a
// separate null case.
int recognizer_type_of(Recognizer const* recognizer) {
    return recognizer == nullptr ? 0 : recognizer->type();
}

} // namespace

// Compares the context's type with that of the matrix's recognizer. A matrix without a recognizer
// passes only if the context's type is 0. A mismatch reaches the caller as public code 114.
void check_recognizer_compatibility(sdk_context_t const& context, Similarity_Matrix const& matrix) {
    if (context.recognizer_type != recognizer_type_of(matrix.recognizer())) {
        VMK_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
    }
}

// A gallery's recognizer type is read from its self-similarity matrix.
void check_recognizer_compatibility(sdk_context_t const& context, Gallery const& gallery) {
    if (context.recognizer_type != recognizer_type_of(gallery.self_similarity_matrix().recognizer())) {
        VMK_RAISE(ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
    }
}

// The returned numbers are part of the public interface and must stay within what
// check_landmark_category accepts. A model category that is not a landmark raises instead of being
// given a number.
int model_category_to_vmk_landmark_category(int model_category) {
    switch (static_cast<model_category_t>(model_category)) {
    case CATEGORY_LEFT_EYE:
        return 0;
    case CATEGORY_RIGHT_EYE:
        return 1;
    case CATEGORY_NOSE_BASE:
        return 2;
    case CATEGORY_NOSE_BRIDGE:
        return 3;
    case CATEGORY_EYE_NOSE:
        return 4;
    case CATEGORY_LEFT_UPPER_CHEEK:
        return 5;
    case CATEGORY_LEFT_LOWER_CHEEK:
        return 6;
    case CATEGORY_RIGHT_UPPER_CHEEK:
        return 7;
    case CATEGORY_RIGHT_LOWER_CHEEK:
        return 8;
    default:
        VMK_RAISE(SDK_INVALID_LANDMARK_CATEGORY);
    }
}

// Frees nothing, so it suits a fresh record or one whose memory has already been released; on a
// filled list it would lose the array. The source name is left alone, which is why callers that
// need it cleared reset it separately.
void mark_empty(vmk_face_list_type& list) {
    list.length = -1;
    list.faces = nullptr;
}

void mark_empty(vmk_image_results_list_type& list) {
    list.length = -1;
    list.results = nullptr;
}

// Resets the source name and the per-frame lists too, so release_track_list needs no further step
// of its own.
void mark_empty(vmk_track_list_type& list) {
    list.num_tracks = -1;
    list.tracks = nullptr;
    list.source_name = vmk_string_type{0, nullptr};
    list.start_frame = 0;
    list.num_frames = 0;
    list.faces_per_frame = nullptr;
}

void mark_empty(vmk_dispersed_results_type& results) {
    results.length = -1;
    results.frame_numbers = nullptr;
    results.face_indices = nullptr;
    results.track_indices = nullptr;
}

// The memory must be freed before the reset, because mark_empty clears the pointer and length
// needed to find it. The other release functions follow the same order.
void release_face_list(vmk_face_list_type& list) noexcept {
    vmk_free_face_list(list);
    mark_empty(list);
    list.source_name = vmk_string_type{0, nullptr};
}

void release_image_results_list(vmk_image_results_list_type& list) noexcept {
    vmk_free_image_results_list(list);
    mark_empty(list);
}

void release_track_list(vmk_track_list_type& list) noexcept {
    vmk_free_track_list(list);
    mark_empty(list);
}

void release_dispersed_results(vmk_dispersed_results_type& results) noexcept {
    vmk_free_dispersed_results(results);
    mark_empty(results);
}

// Returns a record whose characters were allocated with new[] and belong to the caller.
vmk_string_type new_string(std::string const& text) {
    auto const length = static_cast<std::int32_t>(text.size());
    // Detects a size that does not fit 32 bits. A text of 4294967301 bytes would convert to 5,
    // which differs from the real size; one of 2147483648 bytes would convert to a negative
    // length.
    if (static_cast<std::size_t>(length) != text.size() || length < 0) {
        VMK_RAISE(SDK_INVALID_STRING);
    }
    char* chars = new char[text.size() + 1];
    // The extra byte copies the terminator, which check_string expects right after the last
    // character.
    std::memcpy(chars, text.c_str(), text.size() + 1);
    return vmk_string_type{length, chars};
}

// Copies the ids into newly allocated arrays that the caller then owns. The record is set to -1
// and null before the first allocation, so it stays empty if something throws.
void to_cluster_list(Array<Array<int>> const& clusters, vmk_cluster_list_type* list) {
    list->num_clusters = -1;
    list->clusters = nullptr;
    int const count = clusters.size();
    auto* entries = new vmk_id_list_type[static_cast<std::size_t>(count)];
    // Null pointers mark the clusters not copied yet. The clean-up can then run over the whole
    // array, as delete[] on null does nothing.
    for (int k = 0; k < count; ++k) {
        entries[k] = vmk_id_list_type{-1, nullptr};
    }
    try {
        for (int k = 0; k < count; ++k) {
            Array<int> const& cluster = clusters[k];
            auto* ids = new std::int32_t[static_cast<std::size_t>(cluster.size())];
            std::copy(cluster.begin(), cluster.end(), ids);
            // Stored directly after a copy of plain integers, so the clean-up below can find the
            // array if a later allocation fails.
            entries[k].ids = ids;
            entries[k].length = cluster.size();
        }
    } catch (...) {
        for (int k = 0; k < count; ++k) {
            delete[] entries[k].ids;
        }
        delete[] entries;
        throw;
    }
    // The result is handed over only here, after the last step that can throw.
    list->clusters = entries;
    list->num_clusters = count;
}

// Makes a separate copy of each object, so the list stays valid after the source array is gone. An
// empty input gives length 0 with a null array, which differs from the -1 that remains after a
// failure.
void to_face_list(Array<Object> const& objects, vmk_face_list_type* list) {
    mark_empty(*list);
    list->source_name = vmk_string_type{0, nullptr};
    int const count = objects.size();
    if (count == 0) {
        list->length = 0;
        return;
    }
    auto* faces = new vmk_face_struct*[static_cast<std::size_t>(count)];
    // Null marks the slots without a copy yet, so the clean-up loop can visit the whole array
    // after a failure part-way.
    std::fill(faces, faces + count, nullptr);
    try {
        for (int i = 0; i < count; ++i) {
            faces[i] = handle_of(new Object(objects[i]));
        }
    } catch (...) {
        for (int i = 0; i < count; ++i) {
            delete face_of(faces[i]);
        }
        delete[] faces;
        throw;
    }
    list->faces = faces;
    list->length = count;
}

// Keeps one entry per image in the input order, including images without faces, so that indexes in
// the result match those of the input.
void to_image_results_list(Array_List<Array<Object>> const& per_image, vmk_image_results_list_type* list) {
    mark_empty(*list);
    int const count = per_image.count();
    if (count == 0) {
        list->length = 0;
        return;
    }
    auto* results = new vmk_face_list_type[static_cast<std::size_t>(count)];
    // Gives the entries valid empty contents before the first conversion, because the clean-up
    // walks the full count and not just the entries already converted.
    for (int j = 0; j < count; ++j) {
        results[j] = vmk_face_list_type{0, nullptr, vmk_string_type{0, nullptr}};
    }
    // Shares the results array with the loop below and carries the full count, so a single release
    // call covers a failure at whichever image it occurs.
    vmk_image_results_list_type made{count, results};
    try {
        for (int j = 0; j < count; ++j) {
            to_face_list(per_image[j], &results[j]);
        }
    } catch (...) {
        // Entries not reached hold no faces; a failed entry was left empty by to_face_list.
        release_image_results_list(made);
        throw;
    }
    *list = made;
}

// Returns copies, so changing them does not affect the caller's faces. A negative length, as left
// by mark_empty, counts as empty. With a positive length the array must not be null, which
// check_face_list establishes.
Array<Object> to_object_array(vmk_face_list_type const& list) {
    int const count = std::max(list.length, 0);
    Array<Object> objects(count);
    for (int i = 0; i < count; ++i) {
        check_face(list.faces[i]);
        objects[i] = *face_of(list.faces[i]);
    }
    return objects;
}

// Takes the start and stop values from the first and last faces, so it relies on the faces being
// stored in frame order. The track id also comes from the first face.
vmk_track_summary_type to_track_summary(Track const& track) {
    int const count = track.objects.size();
    // A track needs at least one face: the first and last entries are read below, and the averages
    // divide by the count.
    if (count < 1) {
        VMK_RAISE(SDK_INVALID_TRACK, "a track without faces");
    }
    Tracked_Object const& first = track.objects[0].tracked_object;
    Tracked_Object const& last = track.objects[count - 1].tracked_object;
    vmk_track_summary_type summary{};
    summary.track_id = first.track_id;
    summary.start_frame_number = first.frame_number;
    summary.stop_frame_number = last.frame_number;
    summary.start_position_x = first.x;
    summary.start_position_y = first.y;
    summary.stop_position_x = last.x;
    summary.stop_position_y = last.y;
    float width_sum = 0, height_sum = 0, confidence_sum = 0;
    for (int i = 0; i < count; ++i) {
        Tracked_Object const& face = track.objects[i].tracked_object;
        // The stored size is multiplied by the scale factor: a width of 40 with factor 1.5 counts
        // as 60.
        float const width = static_cast<float>(face.width) * face.scale_factor;
        float const height = static_cast<float>(face.height) * face.scale_factor;
        // The extremes start from the first face. Starting from the zeros of the fresh record
        // would leave a minimum at 0 for positive sizes.
        if (i == 0) {
            summary.min_dim_width = summary.max_dim_width = width;
            summary.min_dim_height = summary.max_dim_height = height;
            summary.min_confidence = summary.max_confidence = face.confidence;
        }
        summary.min_dim_width = std::min(summary.min_dim_width, width);
        summary.max_dim_width = std::max(summary.max_dim_width, width);
        summary.min_dim_height = std::min(summary.min_dim_height, height);
        summary.max_dim_height = std::max(summary.max_dim_height, height);
        summary.min_confidence = std::min(summary.min_confidence, face.confidence);
        summary.max_confidence = std::max(summary.max_confidence, face.confidence);
        width_sum += width;
        height_sum += height;
        confidence_sum += face.confidence;
    }
    // For widths 40 and 60 the sum is 100 and the average is 50. The count is at least 1 here.
    summary.avg_dim_width = width_sum / static_cast<float>(count);
    summary.avg_dim_height = height_sum / static_cast<float>(count);
    summary.avg_confidence = confidence_sum / static_cast<float>(count);
    return summary;
}

// The caller supplies an array with room for the track's visual instances; this function allocates
// only the pictures.
void to_visual_instance_list(Track const& track, vmk_visual_instance_type* instances) {
    for (int v = 0; v < track.visual_instances.size(); ++v) {
        Visual_Instance const& instance = track.visual_instances[v];
        instances[v].frame_number = instance.frame_number;
        // An instance without a picture gets an empty record.
        instances[v].image = instance.thumbnail.decompress();
        // Covers both a thumbnail without data and a decompression that gave no pixels. The
        // picture is freed before the record is invalidated, while the record still refers to it.
        if (instance.thumbnail.data_size() <= 0 || instances[v].image.data == nullptr) {
            vmk_raw_image_free(instances[v].image);
            vmk_raw_image_invalidate(&instances[v].image);
        }
    }
}

// Builds the tracks with their summaries, copied faces and pictures, and then a second view that
// lists the faces by frame. An empty input gives zero tracks. On failure the partial result is
// released and the caller's list keeps its empty state.
void to_track_list(Array<Track> const& tracks, vmk_track_list_type* list) {
    mark_empty(*list);
    int const count = tracks.size();
    if (count == 0) {
        list->num_tracks = 0;
        return;
    }
    // Built in a record of its own, every count written when its array is made, so that a failure
    // half-way releases exactly what exists.
    vmk_track_list_type made{};
    mark_empty(made);
    made.tracks = new vmk_track_type[static_cast<std::size_t>(count)];
    // Marks the inner lists as not yet made, so that releasing a partly built result does not read
    // uninitialised pointers.
    for (int t = 0; t < count; ++t) {
        made.tracks[t] = vmk_track_type{};
        made.tracks[t].tracked_faces = vmk_face_list_type{-1, nullptr, vmk_string_type{0, nullptr}};
        made.tracks[t].num_visual_instances = -1;
        made.tracks[t].visual_instances = nullptr;
    }
    // Set after the entries are initialised, because from here on the clean-up walks this many
    // tracks.
    made.num_tracks = count;
    try {
        long long start = 0, stop = 0;
        for (int t = 0; t < count; ++t) {
            Track const& track = tracks[t];
            vmk_track_type& out = made.tracks[t];
            // Also refuses a track without faces, which makes the first and last accesses further
            // down valid.
            out.summary = to_track_summary(track);
            to_face_list(track.objects, &out.tracked_faces);
            int const instances = track.visual_instances.size();
            if (instances > 0) {
                out.visual_instances = new vmk_visual_instance_type[static_cast<std::size_t>(instances)];
                // The records get empty pictures before the count is published; if decompression
                // throws later, the release finds no uninitialised data.
                for (int v = 0; v < instances; ++v) {
                    out.visual_instances[v] = vmk_visual_instance_type{-1, vmk_raw_image_type{}};
                }
                out.num_visual_instances = instances;
                to_visual_instance_list(track, out.visual_instances);
            } else {
                out.num_visual_instances = 0;
            }
            long long const first = track.objects[0].tracked_object.frame_number;
            long long const last = track.objects[track.objects.size() - 1].tracked_object.frame_number;
            // Widens the range over the tracks, with the first track supplying the starting
            // values. Tracks covering frames 3 to 7 and 5 to 9 give start 3 and stop 9.
            start = t == 0 ? first : std::min(start, first);
            stop = t == 0 ? last : std::max(stop, last);
        }
        // Both ends are included, so frames 3 to 9 make 7. The 64-bit arithmetic keeps the
        // difference from overflowing before its size is tested.
        long long const frames = stop - start + 1;
        if (frames < 1 || frames > std::numeric_limits<std::int32_t>::max()) {
            VMK_RAISE(SDK_INVALID_TRACK_LIST, "frame numbers out of range");
        }
        made.start_frame = static_cast<std::int32_t>(start);
        // Per frame: how many faces, then the handles in track order.
        std::vector<std::int32_t> per_frame(static_cast<std::size_t>(frames), 0);
        for (int t = 0; t < count; ++t) {
            for (int i = 0; i < tracks[t].objects.size(); ++i) {
                long long const k = tracks[t].objects[i].tracked_object.frame_number - start;
                // The range comes from the first and last face of the tracks, so a face in between
                // could still lie outside it. Refusing it here keeps the index into per_frame
                // valid, and the later fill loop can use the same index without a test.
                if (k < 0 || k >= frames) {
                    VMK_RAISE(SDK_INVALID_TRACK_LIST, "a face outside its track's frames");
                }
                ++per_frame[static_cast<std::size_t>(k)];
            }
        }
        made.faces_per_frame = new vmk_face_list_type[static_cast<std::size_t>(frames)];
        // The lengths start at 0 because the fill loop below uses them as its write position.
        for (long long k = 0; k < frames; ++k) {
            made.faces_per_frame[k] = vmk_face_list_type{0, nullptr, vmk_string_type{0, nullptr}};
        }
        made.num_frames = static_cast<std::int32_t>(frames);
        for (long long k = 0; k < frames; ++k) {
            // Frames without faces keep a null array and length 0. The others get an array of
            // exactly the counted size.
            if (per_frame[static_cast<std::size_t>(k)] > 0) {
                made.faces_per_frame[k].faces =
                    new vmk_face_struct*[static_cast<std::size_t>(per_frame[static_cast<std::size_t>(k)])];
            }
        }
        for (int t = 0; t < count; ++t) {
            for (int i = 0; i < tracks[t].objects.size(); ++i) {
                long long const k = tracks[t].objects[i].tracked_object.frame_number - start;
                vmk_face_list_type& entry = made.faces_per_frame[k];
                // Stores the same handle as the track's own list, not another copy, so both views
                // refer to one object and it must be deleted only once. The length serves as the
                // next free slot and ends at the counted value, since both loops visit the same
                // faces. With start 3, a face on frame 5 goes into entry 2.
                entry.faces[entry.length++] = made.tracks[t].tracked_faces.faces[i];
            }
        }
    } catch (...) {
        // Releases the local record only; the caller's list was marked empty at the start and has
        // not been touched since.
        release_track_list(made);
        throw;
    }
    *list = made;
}
