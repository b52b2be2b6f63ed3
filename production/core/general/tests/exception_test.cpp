// The error type: message layout, copies, the fatal code, and the table of names and codes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"

namespace {

// Whether text is prefix, a line number, then suffix.
bool matches(std::string const& text, std::string const& prefix, std::string const& suffix) {
    // The strict size test demands at least one character between prefix and suffix. It also
    // rejects a text in which the two overlap, for which the unsigned subtraction below would wrap
    // around.
    if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() <= prefix.size() + suffix.size())
        return false;
    std::string const line = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    // Finding no character outside the ten digits means that the middle part is a plain number.
    return line.find_first_not_of("0123456789") == std::string::npos;
}

// The auto parameter makes this a template, so it takes both plain functions and lambdas. The
// error is returned by value because the caught object does not outlive its handler. Only
// Exception is caught; anything else passes through to the test.
Exception caught(auto raise) {
    try {
        raise();
    } catch (Exception const& e) {
        return e;
    }
    // Reached only when raise returns normally. ADD_FAILURE marks the test as failed without
    // leaving the function, so a placeholder with code 0 is returned and the caller can carry on.
    ADD_FAILURE() << "nothing was raised";
    return Exception(0, "NONE", "none", "none", 0);
}

// The expected messages spell out the names of these raising functions, so renaming one means
// changing its prefix in the test as well.
void raises_without_detail() {
    VMK_RAISE(ERR_KEY_NOT_FOUND);
}
void raises_with_detail() {
    VMK_RAISE(ERR_READ_ERROR, "error reading from file");
}
// The second argument replaces the name of the enclosing function: the message is expected to say
// get_index(), not raises_in_other_function().
void raises_in_other_function() {
    VMK_RAISE_IN(ERR_KEY_NOT_FOUND, "get_index");
}
void raises_fatal() {
    VMK_RAISE(ERR_FATAL, "request for invalid key in hash table.");
}

// Raises from a constructor, for which the message is expected to give the bare name Raiser(),
// without a namespace or class qualifier.
struct Raiser {
    Raiser() { VMK_RAISE(ERR_UNIMPLEMENTED); }
};

TEST(Exception, MessageNamesErrorCodeFunctionAndSite) {
    // Pairs a caught error with its expected code and with the text on either side of the line
    // number. The number itself is checked only for being digits, so the raising lines can move
    // within the file.
    struct message_case {
        Exception error;
        int code;
        std::string prefix, suffix;
    };
    // The path is compared in full, so the message must give it from production/ on and not as an
    // absolute path. The colon at the end comes directly before the line number.
    std::string const site = " at production/core/general/tests/exception_test.cpp:";
    // The errors are raised and caught while this list is built, before the loop starts. An empty
    // suffix means that the message must end with the line number; a detail text follows it after
    // a colon and a space.
    std::vector<message_case> const cases = {
        {caught(raises_without_detail), 11,
         "error 'ERR_KEY_NOT_FOUND' (code=11) occured in function raises_without_detail()" + site, ""},
        {caught(raises_with_detail), 6,
         "error 'ERR_READ_ERROR' (code=6) occured in function raises_with_detail()" + site,
         ": error reading from file"},
        {caught(raises_in_other_function), 11,
         "error 'ERR_KEY_NOT_FOUND' (code=11) occured in function get_index()" + site, ""},
        {caught([] { Raiser r; }), 2,
         "error 'ERR_UNIMPLEMENTED' (code=2) occured in function Raiser()" + site, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.error.what();
        EXPECT_TRUE(matches(c.error.what(), c.prefix, c.suffix))
            << "expected " << c.prefix << "<line>" << c.suffix << "\n     got " << c.error.what();
        // A copy must carry the same text and code. The helper caught depends on this too, since
        // it hands its error back by value.
        Exception const copy(c.error);
        EXPECT_STREQ(copy.what(), c.error.what());
        EXPECT_EQ(copy.code(), c.error.code());
    }
}

TEST(Exception, FatalCodeWritesToStandardErrorAndReachesTheCaller) {
    // Capturing has to start before the raise, because the text is written during that call. It
    // ends before the checks, so their own output is not mixed in.
    testing::internal::CaptureStderr();
    Exception const e = caught(raises_fatal);
    std::string const err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.code(), 9);
    // Full equality means that the one FATAL line is all that may be written. That e holds code 9
    // shows that the raise still threw after writing.
    EXPECT_EQ(err, "FATAL: " + std::string(e.what()) + "\n");
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "error 'ERR_FATAL' (code=9) occured in function raises_fatal() at "))
        << e.what();
}

// The C interface maps these codes to its public ones, so the numbering is an outside contract.
TEST(Exception, NamesAndCodesOfTheTable) {
    struct entry {
        int code;
        char const* name;
    };
    // The gaps count as much as the rows: a code that is not listed, such as 4 or 8, must have no
    // name. Adding, removing or renumbering a code therefore needs a change here.
    entry const golden[] = {
        {2, "ERR_UNIMPLEMENTED"},
        {3, "ERR_FILE_NOT_FOUND"},
        {5, "ERR_IO_ERROR"},
        {6, "ERR_READ_ERROR"},
        {7, "ERR_WRITE_ERROR"},
        {9, "ERR_FATAL"},
        {10, "ERR_UNSUPPORTED_USE"},
        {11, "ERR_KEY_NOT_FOUND"},
        {12, "ERR_REQUIRES_UNIQ_KEY"},
        {13, "ERR_INVALID_VALUE_TYPE"},
        {14, "ERR_REQUIRES_UNIQ_ID"},
        {15, "ERR_SUBJECT_ID_NOT_FOUND"},
        {16, "ERR_OBJECT_ID_NOT_FOUND"},
        {17, "ERR_GALLERY_ID_NOT_FOUND"},
        {18, "ERR_REQUIRES_SELF_SIMILARITY_MATRIX"},
        {19, "ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX"},
        {20, "ERR_MATRIX_NOT_CURRENT"},
        {21, "ERR_NULL_GALLERY"},
        {22, "ERR_GALLERY_ALREADY_IN_GALLERY_GROUP"},
        {23, "ERR_INCONSISTENT_IMAGE_DIMENSIONS"},
        {24, "ERR_CANNOT_MODIFY_TEMPLATES"},
        {25, "ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT"},
        {26, "ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT"},
        {27, "ERR_INVALID_CLUSTER_LIST"},
        {28, "ERR_LANDMARK_POSE_DETERMINATION_REQUIRED"},
        {29, "ERR_ALREADY_HAS_LANDMARKS"},
        {30, "ERR_CALLBACK_ERROR"},
        {45, "ERR_REQUIRES_DIFFERENT_GALLERIES"},
        {48, "ERR_INVALID_CLASSIFIER"},
        {78, "SDK_NULL_CONTEXT"},
        {79, "SDK_CORRUPT_CONTEXT"},
        {80, "SDK_CONTEXT_NOT_INITIALIZED"},
        {81, "SDK_ALREADY_INITIALIZED"},
        {82, "SDK_NOT_INITIALIZED"},
        {84, "SDK_NULL_IMAGE"},
        {85, "SDK_NULL_FACE"},
        {86, "SDK_NULL_GALLERY"},
        {87, "SDK_NULL_SIMILARITY_MATRIX"},
        {88, "SDK_NULL_GALLERY_GROUP"},
        {89, "SDK_NULL_DESTINATION"},
        {90, "SDK_NULL_REFERENCE_POINTER"},
        {92, "SDK_NULL_MODELS_PATH"},
        {93, "SDK_INVALID_MODELS_PATH"},
        {94, "SDK_NULL_STRING"},
        {98, "SDK_LANDMARKS_REQUIRE_DETECTION"},
        {99, "SDK_TRACKING_REQUIRES_DETECTION"},
        {100, "SDK_DETECT_BEST_FACE_REQUIRES_LANDMARKS"},
        {101, "SDK_CALLBACK_FUNCTION_REQUIRES_BATCH_MODE_DETECTION"},
        {102, "SDK_DISCARD_COMPLETED_TRACKS_MUST_BE_DISABLED"},
        {103, "SDK_DISCARD_COMPLETED_TRACKS_REQUIRES_NO_VISUAL_INSTANCES"},
        {104, "SDK_EXTRACT_THUMBNAILS_REQUIRES_TRACKING_DISABLED"},
        {105, "SDK_AUTOMATIC_EXTRACTION_REQUIRES_TRACKING_DISABLED"},
        {106, "SDK_AUTOMATIC_EXTRACTION_REQUIRES_DETECTION"},
        {107, "SDK_AUTOMATIC_EXTRACTION_REQUIRES_LANDMARKS"},
        {108, "SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION"},
        {111, "SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE"},
        {112, "SDK_INVALID_MIN_SIZE"},
        {113, "SDK_INVALID_MAX_SIZE"},
        {114, "SDK_INVALID_ADAPTIVE_MIN_SIZE"},
        {115, "SDK_INVALID_ADAPTIVE_MAX_SIZE"},
        {116, "SDK_INVALID_YAW"},
        {117, "SDK_INVALID_PITCH"},
        {118, "SDK_INVALID_ROLL"},
        {119, "SDK_INVALID_POLYGON"},
        {120, "SDK_INVALID_STRING"},
        {121, "SDK_INVALID_ID_LIST"},
        {122, "SDK_INVALID_SCORE_LIST"},
        {123, "SDK_INVALID_FACE_ATTRIBUTES"},
        {124, "SDK_INVALID_LANDMARK_LIST"},
        {125, "SDK_INVALID_CLUSTER_LIST"},
        {126, "SDK_INVALID_LANDMARK_RANGE"},
        {127, "SDK_INVALID_SEARCH_PRUNING_AGGRESSIVENESS"},
        {128, "SDK_INVALID_NUM_DETECTION_THREADS"},
        {129, "SDK_INVALID_DETECTION_THRESHOLD"},
        {130, "SDK_INVALID_IMAGE_QUEUE_SIZE"},
        {131, "SDK_INVALID_SEARCH_REGION"},
        {132, "SDK_INVALID_NUM_VISUAL_INSTANCES"},
        {133, "SDK_INVALID_TRACKING_CUTOFF"},
        {134, "SDK_INVALID_RECOGNIZER"},
        {135, "SDK_INVALID_CLUSTERING_AGGRESSIVENESS"},
        {136, "SDK_INVALID_NUM_REPRESENTATIVE_FACES"},
        {137, "SDK_INVALID_STRAGGLER_CUTOFF"},
        {138, "SDK_INVALID_BOUNDING_BOX_STYLE"},
        {139, "SDK_INVALID_WIDTH"},
        {140, "SDK_INVALID_HEIGHT"},
        {141, "SDK_INVALID_WIDTH_HEIGHT_COMBINATION"},
        {142, "SDK_INVALID_PADDING"},
        {144, "SDK_INVALID_NUM_PIXELS"},
        {145, "SDK_INVALID_MAX_NUM_FACES"},
        {146, "SDK_INVALID_COLOR_SPACE"},
        {147, "SDK_INVALID_RAW_IMAGE"},
        {149, "SDK_INVALID_FACE_LIST"},
        {150, "SDK_INVALID_IMAGE_RESULTS_LIST"},
        {151, "SDK_INVALID_TRACK_SUMMARY"},
        {152, "SDK_INVALID_VISUAL_INSTANCE"},
        {153, "SDK_INVALID_TRACK"},
        {154, "SDK_INVALID_TRACK_LIST"},
        {155, "SDK_INVALID_FLAT_DATA"},
        {156, "SDK_INVALID_LANDMARK_CATEGORY"},
        {157, "SDK_INVALID_LENGTH"},
        {158, "SDK_INVALID_MAX_LIST_LENGTH"},
        {159, "SDK_NO_THUMBNAIL"},
        {163, "SDK_REQUIRES_DETECTION_ENABLED"},
        {164, "SDK_REQUIRES_LANDMARKS_ENABLED"},
        {165, "SDK_REQUIRES_TRACKING_ENABLED"},
        {166, "SDK_REQUIRES_EXTRACTION_ENABLED"},
        {167, "SDK_REQUIRES_COMPARISON_ENABLED"},
        {168, "SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED"},
        {170, "SDK_REQUIRES_TRACKING_DISABLED"},
        {171, "SDK_REQUIRES_DIFFERENT_DESTINATIONS"},
        {172, "SDK_REQUIRES_SERIAL_MODE_DETECTION"},
        {173, "SDK_REQUIRES_BATCH_MODE_DETECTION"},
    };
    // Counts the codes that matched a row. The final comparison with the table size catches a row
    // whose code is repeated or lies outside the loop's range, which the loop alone would pass
    // over.
    int named = 0;
    // The range is wider than the table, whose codes run from 2 to 173, so that -1 to 1 and 174 to
    // 200 are checked to be nameless.
    for (int code = -1; code <= 200; ++code) {
        char const* expected = nullptr;
        for (auto const& g : golden)
            if (g.code == code) expected = g.name;
        char const* actual = error_name(code);
        if (expected) {
            ++named;
            // A missing name ends the whole test here, while a wrong name on the next line is
            // recorded and the loop goes on.
            ASSERT_NE(actual, nullptr) << "code " << code << " should be " << expected;
            EXPECT_STREQ(actual, expected) << "code " << code;
            // The code is a run-time value, so the raising function is called directly, with
            // arbitrary function, file and line arguments. No error name is passed, so the one in
            // the message has to be found from the code.
            Exception const e =
                caught([&] { raise_exception(static_cast<error_code_t>(code), "f", "u", 1); });
            EXPECT_EQ(e.code(), code);
            // The closing parenthesis is part of the comparison, which keeps (code=10) from
            // matching a message with (code=100).
            EXPECT_TRUE(std::string(e.what()).starts_with(std::string("error '") + expected +
                                                          "' (code=" + std::to_string(code) + ")"))
                << e.what();
        } else {
            // The text after << is evaluated only when the check fails, and then actual is not
            // null.
            EXPECT_EQ(actual, nullptr) << "code " << code << " has no name, got " << actual;
        }
    }
    EXPECT_EQ(named, int(std::size(golden)));
}

} // namespace
