#pragma once

// The face library's one error type. Every failure of the library's own logic is an Exception with an
// internal code from error_code_t and a ready-made message naming the error, its code, the function and
// the raise site:
//   error '<NAME>' (code=<n>) occured in function <function>() at <file>:<line>[: <detail>]
// The C interface catches it at every exported function and maps the code to a public one.
//
// Raise through VMK_RAISE (or VMK_RAISE_IN where the reported function is another one): the routine takes
// the enumerator, so a name never disagrees with its code.
//
// Code 9 (ERR_FATAL) marks a state the library's logic never produces. Building such an error writes
// "FATAL: " and the message to the standard error stream; it is then thrown like any other code, because
// the library runs inside the engine's process and several of those states can be reached from file
// content.

#include <exception>
#include <string>

// Internal error codes. Codes 1, 4, 8, 31 to 44, 46 and 47 have no name. The names beginning SDK_ belong to
// the C interface's argument and settings checks; they are numbered here so that the numbering stays in
// one place.
enum error_code_t {
    ERR_UNIMPLEMENTED = 2,
    ERR_FILE_NOT_FOUND = 3,
    ERR_IO_ERROR = 5,
    ERR_READ_ERROR = 6,
    ERR_WRITE_ERROR = 7,
    ERR_FATAL = 9,
    ERR_UNSUPPORTED_USE = 10,
    ERR_KEY_NOT_FOUND = 11,
    ERR_REQUIRES_UNIQ_KEY = 12,
    ERR_INVALID_VALUE_TYPE = 13,
    ERR_REQUIRES_UNIQ_ID = 14,
    ERR_SUBJECT_ID_NOT_FOUND = 15,
    ERR_OBJECT_ID_NOT_FOUND = 16,
    ERR_GALLERY_ID_NOT_FOUND = 17,
    ERR_REQUIRES_SELF_SIMILARITY_MATRIX = 18,
    ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX = 19,
    ERR_MATRIX_NOT_CURRENT = 20,
    ERR_NULL_GALLERY = 21,
    ERR_GALLERY_ALREADY_IN_GALLERY_GROUP = 22,
    ERR_INCONSISTENT_IMAGE_DIMENSIONS = 23,
    ERR_CANNOT_MODIFY_TEMPLATES = 24,
    ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT = 25,
    ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT = 26,
    ERR_INVALID_CLUSTER_LIST = 27,
    ERR_LANDMARK_POSE_DETERMINATION_REQUIRED = 28,
    ERR_ALREADY_HAS_LANDMARKS = 29,
    ERR_CALLBACK_ERROR = 30,
    ERR_REQUIRES_DIFFERENT_GALLERIES = 45,
    ERR_INVALID_CLASSIFIER = 48,

    SDK_NULL_CONTEXT = 78,
    SDK_CORRUPT_CONTEXT = 79,
    SDK_CONTEXT_NOT_INITIALIZED = 80,
    SDK_ALREADY_INITIALIZED = 81,
    SDK_NOT_INITIALIZED = 82,
    SDK_NULL_IMAGE = 84,
    SDK_NULL_FACE = 85,
    SDK_NULL_GALLERY = 86,
    SDK_NULL_SIMILARITY_MATRIX = 87,
    SDK_NULL_GALLERY_GROUP = 88,
    SDK_NULL_DESTINATION = 89,
    SDK_NULL_REFERENCE_POINTER = 90,
    SDK_NULL_MODELS_PATH = 92,
    SDK_INVALID_MODELS_PATH = 93,
    SDK_NULL_STRING = 94,
    SDK_LANDMARKS_REQUIRE_DETECTION = 98,
    SDK_TRACKING_REQUIRES_DETECTION = 99,
    SDK_DETECT_BEST_FACE_REQUIRES_LANDMARKS = 100,
    SDK_CALLBACK_FUNCTION_REQUIRES_BATCH_MODE_DETECTION = 101,
    SDK_DISCARD_COMPLETED_TRACKS_MUST_BE_DISABLED = 102,
    SDK_DISCARD_COMPLETED_TRACKS_REQUIRES_NO_VISUAL_INSTANCES = 103,
    SDK_EXTRACT_THUMBNAILS_REQUIRES_TRACKING_DISABLED = 104,
    SDK_AUTOMATIC_EXTRACTION_REQUIRES_TRACKING_DISABLED = 105,
    SDK_AUTOMATIC_EXTRACTION_REQUIRES_DETECTION = 106,
    SDK_AUTOMATIC_EXTRACTION_REQUIRES_LANDMARKS = 107,
    SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION = 108,
    SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE = 111,
    SDK_INVALID_MIN_SIZE = 112,
    SDK_INVALID_MAX_SIZE = 113,
    SDK_INVALID_ADAPTIVE_MIN_SIZE = 114,
    SDK_INVALID_ADAPTIVE_MAX_SIZE = 115,
    SDK_INVALID_YAW = 116,
    SDK_INVALID_PITCH = 117,
    SDK_INVALID_ROLL = 118,
    SDK_INVALID_POLYGON = 119,
    SDK_INVALID_STRING = 120,
    SDK_INVALID_ID_LIST = 121,
    SDK_INVALID_SCORE_LIST = 122,
    SDK_INVALID_FACE_ATTRIBUTES = 123,
    SDK_INVALID_LANDMARK_LIST = 124,
    SDK_INVALID_CLUSTER_LIST = 125,
    SDK_INVALID_LANDMARK_RANGE = 126,
    SDK_INVALID_SEARCH_PRUNING_AGGRESSIVENESS = 127,
    SDK_INVALID_NUM_DETECTION_THREADS = 128,
    SDK_INVALID_DETECTION_THRESHOLD = 129,
    SDK_INVALID_IMAGE_QUEUE_SIZE = 130,
    SDK_INVALID_SEARCH_REGION = 131,
    SDK_INVALID_NUM_VISUAL_INSTANCES = 132,
    SDK_INVALID_TRACKING_CUTOFF = 133,
    SDK_INVALID_RECOGNIZER = 134,
    SDK_INVALID_CLUSTERING_AGGRESSIVENESS = 135,
    SDK_INVALID_NUM_REPRESENTATIVE_FACES = 136,
    SDK_INVALID_STRAGGLER_CUTOFF = 137,
    SDK_INVALID_BOUNDING_BOX_STYLE = 138,
    SDK_INVALID_WIDTH = 139,
    SDK_INVALID_HEIGHT = 140,
    SDK_INVALID_WIDTH_HEIGHT_COMBINATION = 141,
    SDK_INVALID_PADDING = 142,
    SDK_INVALID_NUM_PIXELS = 144,
    SDK_INVALID_MAX_NUM_FACES = 145,
    SDK_INVALID_COLOR_SPACE = 146,
    SDK_INVALID_RAW_IMAGE = 147,
    SDK_INVALID_FACE_LIST = 149,
    SDK_INVALID_IMAGE_RESULTS_LIST = 150,
    SDK_INVALID_TRACK_SUMMARY = 151,
    SDK_INVALID_VISUAL_INSTANCE = 152,
    SDK_INVALID_TRACK = 153,
    SDK_INVALID_TRACK_LIST = 154,
    SDK_INVALID_FLAT_DATA = 155,
    SDK_INVALID_LANDMARK_CATEGORY = 156,
    SDK_INVALID_LENGTH = 157,
    SDK_INVALID_MAX_LIST_LENGTH = 158,
    SDK_NO_THUMBNAIL = 159,
    SDK_REQUIRES_DETECTION_ENABLED = 163,
    SDK_REQUIRES_LANDMARKS_ENABLED = 164,
    SDK_REQUIRES_TRACKING_ENABLED = 165,
    SDK_REQUIRES_EXTRACTION_ENABLED = 166,
    SDK_REQUIRES_COMPARISON_ENABLED = 167,
    SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED = 168,
    SDK_REQUIRES_TRACKING_DISABLED = 170,
    SDK_REQUIRES_DIFFERENT_DESTINATIONS = 171,
    SDK_REQUIRES_SERIAL_MODE_DETECTION = 172,
    SDK_REQUIRES_BATCH_MODE_DETECTION = 173,
};

// The name of a code exactly as the enumerator is spelled; nullptr for a number without a name.
char const* error_name(int code) noexcept;

class Exception : public std::exception {
  public:
    // Builds the message and calls error_breakpoint. detail may be null. For code 9 the message also goes
    // to the standard error stream after "FATAL: ".
    Exception(int code, char const* name, char const* function, char const* file, int line,
              char const* detail = nullptr);
    Exception(Exception const&) = default;
    Exception& operator=(Exception const&) = default;
    ~Exception() override;

    char const* what() const noexcept override;
    int code() const noexcept { return code_; }

  private:
    std::string message_;
    int code_;
};

// An empty hook reached once for every error that is built, before it is thrown: a place for a debugger's
// breakpoint. It is kept out of line so that the call stays.
void error_breakpoint();

// Builds the Exception of a code (its name from the table) and throws it.
[[noreturn]] void raise_exception(error_code_t code, char const* function, char const* file, int line,
                                  char const* detail = nullptr);

// The reported function is the raising function's bare name: __func__ gives the class name in a
// constructor and "~Class" in a destructor.
#define VMK_RAISE(code, ...)                                                                                 \
    ::raise_exception((code), __func__, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// For sites that report another function than the one they stand in.
#define VMK_RAISE_IN(code, function, ...)                                                                    \
    ::raise_exception((code), (function), __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
