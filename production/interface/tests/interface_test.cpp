// The interface's internals against the behaviour its callers rely on: the public code of every internal
// code and standard exception, the order of the context check, the argument checks and the detection record
// a context derives from its settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <ios>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/detection/model_category.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/models/tests/facegen.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "shared_internals.hpp"

namespace {

// NaN makes every ordered comparison false, so a limit check written the wrong way round would let
// it through. The width and roll rows below use it to pin that NaN is refused.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// The internal code a body raises, 0 when it returns.
int raised_code(std::function<void()> const& body) {
    // Only Exception is caught. Anything else a body throws, a bare error_code_t included, leaves
    // this function and fails the test instead of being turned into a number. Since 0 stands for a
    // normal return, rows that expect acceptance are written with an expected code of 0.
    try {
        body();
    } catch (Exception const& exception) {
        return exception.code();
    }
    return 0;
}

// One row of the code table: the number an Exception carries and the number the caller of the
// public functions gets for it.
struct mapping_case_t {
    int internal_code;
    vmk_error_type public_code;
};

// Pins the translation number by number, so a changed public code shows up here. The mapping is
// not one to one: 12 and 14 both give 107, 28 and 111 both give 37, and 27 and 125 both give 51. A
// public code therefore can't be turned back into one internal code.
TEST(ErrorCodes, EveryInternalCodeMapsToItsPublicCode) {
    static constexpr mapping_case_t mapping[] = {
        {2, 130},   {3, 92},   {5, 93},   {6, 91},   {7, 90},   {8, 128},  {9, 129},  {10, 131},  {11, 103},
        {12, 107},  {13, 117}, {14, 107}, {15, 105}, {16, 104}, {17, 106}, {18, 109}, {19, 110},  {20, 108},
        {21, 8},    {22, 115}, {23, 116}, {24, 118}, {25, 114}, {26, 132}, {27, 51},  {28, 37},   {29, 119},
        {30, 120},  {45, 111}, {48, 132}, {78, 1},   {79, 2},   {80, 3},   {81, 4},   {82, 5},    {84, 6},
        {85, 7},    {86, 8},   {87, 9},   {88, 10},  {89, 11},  {90, 12},  {91, 13},  {92, 14},   {93, 15},
        {94, 16},   {98, 26},  {99, 27},  {100, 28}, {101, 29}, {102, 30}, {103, 31}, {104, 32},  {105, 33},
        {106, 34},  {107, 35}, {108, 36}, {111, 37}, {112, 38}, {113, 39}, {114, 40}, {115, 41},  {116, 42},
        {117, 43},  {118, 44}, {119, 45}, {120, 46}, {121, 47}, {122, 48}, {123, 49}, {124, 50},  {125, 51},
        {126, 52},  {127, 53}, {128, 54}, {129, 55}, {130, 56}, {131, 57}, {132, 58}, {133, 59},  {134, 60},
        {135, 61},  {136, 62}, {137, 63}, {138, 64}, {139, 65}, {140, 66}, {141, 67}, {142, 68},  {143, 69},
        {144, 70},  {145, 71}, {146, 72}, {147, 73}, {148, 74}, {149, 75}, {150, 76}, {151, 77},  {152, 78},
        {153, 79},  {154, 80}, {155, 81}, {156, 82}, {157, 83}, {158, 84}, {159, 85}, {160, 121}, {161, 90},
        {162, 91},  {163, 94}, {164, 95}, {165, 96}, {166, 97}, {167, 98}, {168, 99}, {170, 100}, {171, 112},
        {172, 101}, {173, 102}};
    for (mapping_case_t const& row : mapping) {
        // Only the first argument varies from row to row; the name, function, file and line are
        // fixed fillers, so the result is shown for the code alone.
        Exception exception(row.internal_code, "NAME", "f", "file", 1);
        EXPECT_EQ(error_code_from_exception(exception), row.public_code)
            << "internal code " << row.internal_code;
    }
    // These numbers lie in gaps of the table or outside its ends, and get the fallback 132. Codes
    // 26 and 48 are listed with 132 as well, so that public code alone doesn't tell a caller that
    // the internal one was unlisted. A new internal code taken from this list needs a row above
    // and has to leave the list.
    for (int unlisted : {1, 4, 31, 44, 46, 47, 83, 95, 169, 174, 1000, -1}) {
        Exception exception(unlisted, "NAME", "f", "file", 1);
        EXPECT_EQ(error_code_from_exception(exception), 132) << "internal code " << unlisted;
    }
}

// One thrown object and the public code call_boundary must return for it. The text in what is
// printed on a mismatch, because the bodies themselves have no readable form.
struct thrown_case_t {
    char const* what;
    std::function<void()> body;
    vmk_error_type expected;
};

// Has no tie to std::exception, so no handler for a standard type can match it. It ends in the
// same group as a thrown int, 134.
struct not_standard_t {};
// Derives straight from std::exception and from none of the more specific standard classes, so it
// reaches the general standard group, 133.
struct own_standard_t : std::exception {};

// The most specific class has to win, which makes the order of classification matter. An
// ios_base::failure is also a runtime_error, so testing runtime_error first would give 127 instead
// of 125. In the other direction, out_of_range falls into the logic_error group, overflow_error
// into the runtime_error group, and bad_array_new_length into that of its base bad_alloc.
TEST(ErrorCodes, TheBoundaryClassifiesWhatIsThrown) {
    thrown_case_t const cases[] = {
        {"returns", [] {}, 0},
        {"internal Exception", [] { VMK_RAISE(SDK_NULL_DESTINATION); }, 11},
        {"fatal Exception", [] { VMK_RAISE(ERR_FATAL); }, 129},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 121},
        {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, 121},
        {"bad_cast", [] { throw std::bad_cast(); }, 122},
        {"bad_exception", [] { throw std::bad_exception(); }, 123},
        {"bad_typeid", [] { throw std::bad_typeid(); }, 124},
        {"ios_base::failure (a runtime_error too)", [] { throw std::ios_base::failure("x"); }, 125},
        {"out_of_range", [] { throw std::out_of_range("x"); }, 126},
        {"logic_error", [] { throw std::logic_error("x"); }, 126},
        {"overflow_error", [] { throw std::overflow_error("x"); }, 127},
        {"runtime_error", [] { throw std::runtime_error("x"); }, 127},
        {"another standard exception", [] { throw own_standard_t(); }, 133},
        {"a bare error_code_t", [] { throw ERR_UNIMPLEMENTED; }, 130},
        {"a bare error_code_t of another code", [] { throw ERR_READ_ERROR; }, 91},
        {"a bare error_code_t without a public code", [] { throw static_cast<error_code_t>(1); }, 132},
        {"an int", [] { throw 7; }, 134},
        {"a plain struct", [] { throw not_standard_t(); }, 134},
    };
    for (thrown_case_t const& c : cases) {
        EXPECT_EQ(call_boundary(c.body), c.expected) << c.what;
    }
}

// The tracking code's bare ERR_UNIMPLEMENTED reaches the caller with the public code of an Exception of
// that code.
TEST(ErrorCodes, ABareInternalCodeMapsLikeAnExceptionOfThatCode) {
    // The expected value is computed through error_code_from_exception instead of being written as
    // a number, so this test ties the two ways of raising a code together and stays valid if the
    // public number changes. The table tests hold the number itself.
    Exception const exception(ERR_UNIMPLEMENTED, "ERR_UNIMPLEMENTED", "f", "file", 1);
    EXPECT_EQ(call_boundary([] { throw ERR_UNIMPLEMENTED; }), error_code_from_exception(exception));
    EXPECT_EQ(call_boundary([&] { throw exception; }), error_code_from_exception(exception));
}

// A library set up with a folder without models; contexts from settings that need none.
class Contexts : public ::testing::Test {
  protected:
    // Setting up succeeds even though the folder offers no models; what is missing shows only when
    // a context needs it. The assertion is fatal, so a failed set-up skips the test body.
    void SetUp() override { ASSERT_EQ(vmk_initialize_sdk("no-models-here"), 0); }
    // Expects a library that is still set up. A test that finalises the library itself has to
    // initialise it again before it ends, as the thread test does.
    void TearDown() override { EXPECT_EQ(vmk_finalize_sdk(), 0); }

    // Uses EXPECT because the fatal ASSERT macros return without a value and can't stand in a
    // function that returns a pointer. After a failure the null start value may come back, so a
    // test that goes on to use the record has to test the pointer first. The caller finalises the
    // context or leaves it to the tear-down.
    vmk_context_struct* make(vmk_settings_type const& settings) {
        vmk_context_struct* context = nullptr;
        EXPECT_EQ(vmk_initialize_context(settings, &context), 0);
        return context;
    }
};

// Walks the check from its first step to its last: null pointer, live handle, tag, then the
// requirements in their listed order. Each step is given input that a later step would refuse with
// another code, so swapping two steps changes a result here.
TEST_F(Contexts, TheContextCheckRunsInItsOrder) {
    vmk_context_struct* context = make(vmk_get_default_settings());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(raised_code([] { check_context(nullptr); }), SDK_NULL_CONTEXT);
    // Not live: a record with a good tag that was never handed out is not read.
    sdk_context_t foreign(vmk_get_default_settings());
    EXPECT_EQ(raised_code([&] { check_context(reinterpret_cast<vmk_context_struct*>(&foreign)); }),
              SDK_CONTEXT_NOT_INITIALIZED);
    EXPECT_EQ(raised_code([&] { check_context(context); }), 0);

    // The flags are positional: detection, landmarks, tracking, extraction, comparison, and
    // extraction or comparison. The word requires is a keyword from C++20 on, hence the underscore
    // in the field name.
    struct requirement_case_t {
        context_requirements_t requires_;
        int expected;
    };
    // The context comes from default settings, which satisfy none of the six flags, so each one
    // set alone yields its own code. With several set the leftmost decides: flags two to six
    // together give the landmarks code, and flags four to six the extraction code.
    requirement_case_t const requirements[] = {
        {{true, false, false, false, false, false}, SDK_REQUIRES_DETECTION_ENABLED},
        {{false, true, false, false, false, false}, SDK_REQUIRES_LANDMARKS_ENABLED},
        {{false, false, true, false, false, false}, SDK_REQUIRES_TRACKING_ENABLED},
        {{false, false, false, true, false, false}, SDK_REQUIRES_EXTRACTION_ENABLED},
        {{false, false, false, false, true, false}, SDK_REQUIRES_COMPARISON_ENABLED},
        {{false, false, false, false, false, true}, SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED},
        // The first failing requirement decides.
        {{false, true, true, true, true, true}, SDK_REQUIRES_LANDMARKS_ENABLED},
        {{false, false, false, true, true, true}, SDK_REQUIRES_EXTRACTION_ENABLED},
    };
    for (requirement_case_t const& c : requirements) {
        EXPECT_EQ(raised_code([&] { check_context(context, c.requires_); }), c.expected);
    }

    // The public handle is the address of the internal record, so the cast gives access to the
    // live context itself and not to a copy.
    auto* record = reinterpret_cast<sdk_context_t*>(context);
    // One changed byte is enough to make the tag wrong. All six requirements are then asked for,
    // none of which this context meets; if they were tested first, the result would be
    // SDK_REQUIRES_DETECTION_ENABLED and not SDK_CORRUPT_CONTEXT.
    record->tag[3] = 'X';
    // The tag is tested before any requirement.
    EXPECT_EQ(raised_code([&] {
                  check_context(context, {true, true, true, true, true, true});
              }),
              SDK_CORRUPT_CONTEXT);
    // Puts the tag back so that the record is whole again when it is finalised on the next line.
    record->tag[3] = 'N';
    EXPECT_EQ(vmk_finalize_context(context), 0);
    // The pointer is stale here and may serve only as a handle. Getting the not-initialised code
    // depends on looking it up among the live contexts before reading anything through it.
    EXPECT_EQ(raised_code([&] { check_context(context); }), SDK_CONTEXT_NOT_INITIALIZED);
}

// Counts beyond what the machine can serve are refused by the settings check, before anything is built:
// each at its bound passes the check, and one past it fails the context at once with the field's code
// and message.
TEST_F(Contexts, CountsAreRefusedPastTheirBounds) {
    int const threads = max_thread_count();
    // Carries both codes because the bound is tested twice: check_settings raises the internal
    // one, and vmk_initialize_context returns the public one. The setters are plain function
    // pointers, so the lambdas in the table can't capture anything and take the count as a
    // parameter.
    struct bound_case_t {
        char const* what;
        void (*set)(vmk_settings_type&, int);
        int bound;
        int internal;
        vmk_error_type code;
        char const* message;
    };
    bound_case_t const cases[] = {
        {"detection threads",
         [](vmk_settings_type& s, int n) {
             s.detection_enabled = 1;
             s.num_detection_threads = n;
         },
         threads, SDK_INVALID_NUM_DETECTION_THREADS, 54, "Invalid number of detection threads"},
        {"image queue slots",
         [](vmk_settings_type& s, int n) {
             s.detection_enabled = 1;
             s.image_queue_size = n;
         },
         max_image_queue_size, SDK_INVALID_IMAGE_QUEUE_SIZE, 56, "Invalid image queue size"},
        {"comparison threads",
         [](vmk_settings_type& s, int n) {
             // The count is examined only while comparison is enabled, so the setter has to switch
             // it on; the last check of this test shows the same field being ignored without it.
             s.comparison_enabled = 1;
             s.num_comparison_threads = n;
         },
         threads, SDK_INVALID_NUM_DETECTION_THREADS, 54, "Invalid number of detection threads"},
    };
    // hardware_concurrency may return 0 when the number is unknown. Raising that to 1 keeps the
    // bound at 64 instead of 0, which would refuse every positive count. With 8 hardware threads
    // the bound is 512.
    EXPECT_EQ(threads, 64 * int(std::max(1u, std::thread::hardware_concurrency())));
    for (bound_case_t const& c : cases) {
        // With a bound of 512 the values are 512, 513 and 2147483647. The first must pass and the
        // second is the smallest that must not; the largest shows that the refusal holds up to the
        // end of the type's range.
        for (int const n : {c.bound, c.bound + 1, std::numeric_limits<std::int32_t>::max()}) {
            vmk_settings_type settings = vmk_get_default_settings();
            c.set(settings, n);
            bool const within = n <= c.bound;
            EXPECT_EQ(raised_code([&] { check_settings(settings); }), within ? 0 : c.internal)
                << c.what << " " << n;
            // At the bound only the check is run. Making the context would go past it and start
            // building with that many threads or slots.
            if (within) continue;
            vmk_context_struct* context = nullptr;
            EXPECT_EQ(vmk_initialize_context(settings, &context), c.code) << c.what << " " << n;
            EXPECT_EQ(context, nullptr) << c.what << " " << n;
            EXPECT_STREQ(vmk_error_message(c.code), c.message);
        }
    }
    // Without comparison the field is not looked at.
    vmk_settings_type settings = vmk_get_default_settings();
    settings.num_comparison_threads = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(raised_code([&] { check_settings(settings); }), 0);
}

// The leak checker of the test build watches the partly built contexts.
TEST_F(Contexts, ContextsThatNeedMissingModelsLeaveNothingBehind) {
    // A change to the default settings that makes a context depend on model files. The fixture's
    // folder has none, so each of these must fail during creation.
    struct missing_case_t {
        char const* what;
        void (*change)(vmk_settings_type&);
    };
    missing_case_t const cases[] = {
        {"extraction", [](vmk_settings_type& s) { s.extraction_enabled = 1; }},
        {"comparison", [](vmk_settings_type& s) { s.comparison_enabled = 1; }},
        {"serial detection",
         [](vmk_settings_type& s) {
             s.detection_enabled = 1;
             s.use_serial_face_detection = 1;
         }},
        {"batch detection with landmarks",
         [](vmk_settings_type& s) {
             s.detection_enabled = 1;
             s.landmarks_enabled = 1;
         }},
    };
    for (missing_case_t const& c : cases) {
        vmk_settings_type settings = vmk_get_default_settings();
        c.change(settings);
        // Starts from a non-null value that is never dereferenced. A null pointer afterwards then
        // proves that the failing call wrote it; starting from null would prove nothing.
        auto* context = reinterpret_cast<vmk_context_struct*>(0x1);
        vmk_error_type const code = vmk_initialize_context(settings, &context);
        // Two codes are accepted because the settings fail at different points of the building. In
        // the table above they belong to the internal codes 93 and 3.
        EXPECT_TRUE(code == 15 || code == 92) << c.what << ": got " << code;
        EXPECT_EQ(context, nullptr) << c.what;
    }
    // The list holds only what succeeded: a context made now is the one tear-down finalises.
    vmk_context_struct* context = make(vmk_get_default_settings());
    EXPECT_EQ(vmk_finalize_context(context), 0);
}

// Eight workers each make 20 contexts, finalise 19 and keep the last, while another thread makes
// and finalises contexts without pause. The set of live contexts thus changes during the lookups
// of the workers. At the end eight contexts are live, and finalising the library has to invalidate
// them.
TEST_F(Contexts, ManyThreadsCreateUseAndFinaliseContexts) {
    std::atomic<bool> stop{false};
    // Sized before the threads start, so each worker writes only its own element and the vector
    // never reallocates. No lock is needed, as the elements are read only after the joins.
    std::vector<vmk_context_struct*> kept(8, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value because it changes, and goes out of scope, while
        // the threads are running. The rest is shared by reference and has to outlive the joins.
        threads.emplace_back([&, t] {
            vmk_settings_type settings = vmk_get_default_settings();
            // The thread's number serves as a mark in the settings. Comparison is off by default,
            // so the field is not checked, and reading back another number means that a lookup
            // reached another thread's context.
            settings.num_comparison_threads = t;
            for (int round = 0; round < 20; ++round) {
                vmk_context_struct* context = nullptr;
                if (vmk_initialize_context(settings, &context) != 0) {
                    ++failures;
                    return;
                }
                vmk_settings_type back{};
                for (int i = 0; i < 50; ++i) {
                    if (vmk_get_settings(context, &back) != 0 || back.num_comparison_threads != t) {
                        ++failures;
                    }
                }
                // Round 19 is the last of 20, so each worker that gets this far leaves exactly one
                // context live.
                if (round == 19) {
                    kept[t] = context; // left live for the tear-down
                } else if (vmk_finalize_context(context) != 0) {
                    ++failures;
                }
            }
        });
    }
    // Each pass finalises what it made, so this thread leaves no context behind. The second call
    // runs only if the first succeeded, because || stops at the first true operand.
    std::thread churn([&] {
        while (!stop) {
            vmk_context_struct* context = nullptr;
            if (vmk_initialize_context(vmk_get_default_settings(), &context) != 0 ||
                vmk_finalize_context(context) != 0) {
                ++failures;
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Set only after the workers are joined, so that the churn lasts as long as their work. It has
    // to come before the next join, which would otherwise wait forever, and that join has to come
    // before the library is finalised.
    stop = true;
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    // Called with the eight kept contexts still live. Their handles must be refused with code 3
    // afterwards, which shows that finalising the library ends contexts the caller didn't
    // finalise.
    EXPECT_EQ(vmk_finalize_sdk(), 0);
    vmk_settings_type back{};
    for (vmk_context_struct* context : kept) {
        EXPECT_EQ(vmk_get_settings(context, &back), 3);
    }
    ASSERT_EQ(vmk_initialize_sdk("no-models-here"), 0); // for TearDown
}

// The body is a std::function and not a function pointer because many rows capture local arrays.
// They do so by reference, so the cases have to run while those arrays exist.
struct check_case_t {
    char const* what;
    std::function<void()> body;
    int expected;
};

void run_cases(std::vector<check_case_t> const& cases) {
    // A mismatch is recorded and the loop goes on, so one run reports each failing row by its
    // description.
    for (check_case_t const& c : cases) {
        EXPECT_EQ(raised_code(c.body), c.expected) << c.what;
    }
}

// Makes a one-row image record whose single static byte only provides a non-null address. The
// record claims more data than exists, so it may go only to checks that don't read pixels. The
// rows using it test the line length against the colour space: at width 10, space 3 needs 40 bytes
// and 39 are refused, space 1 refuses 29, and space 0 passes with 10.
vmk_raw_image_type raw(int width, int bytes_per_line, int color_space) {
    static unsigned char pixels[1];
    return vmk_raw_image_type{pixels, width, 1, bytes_per_line, color_space};
}

TEST(ArgumentChecks, ValuesAndRecords) {
    // Holds the bytes a, b and the terminator. A claimed length of 3 therefore meets the zero byte
    // at index 2 and is refused, while the next array has a real character there and passes.
    char two[] = "ab";
    char three[] = "abc";
    char empty[] = "";
    int ids[2] = {1, 2};
    // Category 8 is the highest valid one and 9 the first invalid one. With the bad entry second,
    // the list check has to walk past a good element to find it.
    vmk_landmark_type landmarks[2] = {{8, {0, 0}}, {9, {0, 0}}};
    // Rows come largely in pairs on the two sides of a limit. Some hold two faults to fix which is
    // reported: yaw and roll both at 181 give the yaw code. Changing the order of tests inside a
    // check is therefore visible to callers even though the same input is refused.
    run_cases({
        {"null image", [] { check_image(nullptr); }, SDK_NULL_IMAGE},
        {"null face", [] { check_face(nullptr); }, SDK_NULL_FACE},
        {"null gallery", [] { check_gallery(nullptr); }, SDK_NULL_GALLERY},
        {"null matrix", [] { check_similarity_matrix(nullptr); }, SDK_NULL_SIMILARITY_MATRIX},
        {"null group", [] { check_gallery_group(nullptr); }, SDK_NULL_GALLERY_GROUP},
        {"landmark category 8", [] { check_landmark_category(8); }, 0},
        {"landmark category 9", [] { check_landmark_category(9); }, SDK_INVALID_LANDMARK_CATEGORY},
        {"landmark category -1", [] { check_landmark_category(-1); }, SDK_INVALID_LANDMARK_CATEGORY},
        {"box style 1", [] { check_bounding_box_style(1); }, 0},
        {"box style 2", [] { check_bounding_box_style(2); }, SDK_INVALID_BOUNDING_BOX_STYLE},
        {"colour space 5", [] { check_raw_image_color_space(5); }, SDK_INVALID_COLOR_SPACE},
        {"width 0", [] { check_dimensions(0, 5); }, SDK_INVALID_WIDTH},
        {"width NaN", [] { check_dimensions(nan_value, 5); }, SDK_INVALID_WIDTH},
        {"width 1, height -1", [] { check_dimensions(1, -1); }, 0},
        {"angles at the limits", [] { check_rotation(-180, 180, -180); }, 0},
        {"pitch 180.5", [] { check_rotation(0, 180.5f, 0); }, SDK_INVALID_PITCH},
        {"yaw and roll out of range", [] { check_rotation(181, 0, 181); }, SDK_INVALID_YAW},
        {"roll NaN", [] { check_rotation(0, 0, nan_value); }, SDK_INVALID_ROLL},
        {"polygon of 2",
         [] {
             check_polygon({2, nullptr});
         },
         SDK_INVALID_POLYGON},
        {"polygon of 3 without vertices",
         [] {
             check_polygon({3, nullptr});
         },
         0},
        {"region off with -1", [] { check_search_region(0, -1, -1, -1, -1); }, 0},
        {"region on with -1", [] { check_search_region(1, -1, -1, -1, -1); }, SDK_INVALID_SEARCH_REGION},
        {"one-point region", [] { check_search_region(1, 3, 4, 3, 4); }, 0},
        {"string of length 3 with two bytes",
         [&] {
             check_string({3, two});
         },
         SDK_INVALID_STRING},
        {"string of length 3 with three bytes",
         [&] {
             check_string({3, three});
         },
         0},
        {"string of length 0 with a zero byte",
         [&] {
             check_string({0, empty});
         },
         0},
        {"string of length 0 without characters",
         [] {
             check_string({0, nullptr});
         },
         0},
        {"string of length 1 without characters",
         [] {
             check_string({1, nullptr});
         },
         SDK_INVALID_STRING},
        {"negative string length",
         [&] {
             check_string({-1, three});
         },
         SDK_INVALID_STRING},
        {"flat data of length 0",
         [&] {
             // Length 0 is refused here even with a valid pointer, unlike strings, id lists and
             // landmark lists, where an empty value without an array passes.
             check_flat_data({0, reinterpret_cast<unsigned char*>(three)});
         },
         SDK_INVALID_FLAT_DATA},
        {"flat data without bytes",
         [] {
             check_flat_data({4, nullptr});
         },
         SDK_INVALID_FLAT_DATA},
        {"flat data of a negative length",
         [&] {
             check_flat_data({-1, reinterpret_cast<unsigned char*>(three)});
         },
         SDK_INVALID_FLAT_DATA},
        {"flat data of the most negative length",
         [&] {
             // The most negative value has no positive counterpart in 32 bits, so a check that
             // negates the length or takes its absolute value would overflow. It must be refused
             // like -1.
             check_flat_data({INT32_MIN, reinterpret_cast<unsigned char*>(three)});
         },
         SDK_INVALID_FLAT_DATA},
        {"id list of 0 without ids",
         [] {
             check_id_list({0, nullptr});
         },
         0},
        {"id list of 1 without ids",
         [] {
             check_id_list({1, nullptr});
         },
         SDK_INVALID_ID_LIST},
        {"id list of -1",
         [&] {
             check_id_list({-1, ids});
         },
         SDK_INVALID_ID_LIST},
        {"landmark list of 0",
         [] {
             check_landmark_list({0, nullptr});
         },
         0},
        {"landmark list of 1 without array",
         [] {
             check_landmark_list({1, nullptr});
         },
         SDK_INVALID_LANDMARK_LIST},
        {"landmark list with category 9",
         [&] {
             check_landmark_list({2, landmarks});
         },
         SDK_INVALID_LANDMARK_CATEGORY},
        {"attributes with width 0 and bad yaw",
         [] {
             // Three faults at once: width 0, yaw 500 and a landmark count of -1. The next two
             // rows remove them in the order they are reported: with a good width and yaw, roll
             // 200 decides, and only when the angles are good too does the count give
             // SDK_INVALID_FACE_ATTRIBUTES.
             check_face_attributes({{0, 0}, 0, 1, 500, 0, 0, 0, 0, -1, 0, 0, 0, 0});
         },
         SDK_INVALID_WIDTH},
        {"attributes with bad roll and landmarks",
         [] {
             check_face_attributes({{0, 0}, 1, 1, 0, 0, 200, 0, 0, -1, 0, 0, 0, 0});
         },
         SDK_INVALID_ROLL},
        {"attributes with -1 landmarks",
         [] {
             check_face_attributes({{0, 0}, 1, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0});
         },
         SDK_INVALID_FACE_ATTRIBUTES},
        {"raw image without data",
         [] {
             check_raw_image({nullptr, 1, 1, 1, 0});
         },
         SDK_INVALID_RAW_IMAGE},
        {"raw width 10 space 3 row 40", [] { check_raw_image(raw(10, 40, 3)); }, 0},
        {"raw width 10 space 3 row 39", [] { check_raw_image(raw(10, 39, 3)); }, SDK_INVALID_RAW_IMAGE},
        {"raw width 10 space 0 row 10", [] { check_raw_image(raw(10, 10, 0)); }, 0},
        {"raw width 10 space 1 row 29", [] { check_raw_image(raw(10, 29, 1)); }, SDK_INVALID_RAW_IMAGE},
        {"raw width 10 space 4 row 30", [] { check_raw_image(raw(10, 30, 4)); }, 0},
        {"raw space 5 with long rows", [] { check_raw_image(raw(10, 1000, 5)); }, SDK_INVALID_COLOR_SPACE},
    });
}

// Sets only the frames and the minimum width; the remaining fields are fixed at values that pass,
// as the accepted summary(3, 3) shows. A row that fails does so because of its arguments.
vmk_track_summary_type summary(int start, int stop, float min_width = 1) {
    return vmk_track_summary_type{0, start, stop, 0, 0, 0, 0, min_width, 0, 1, 0, 1, 0, 0, 0, 0};
}

// The checks go depth first: an entry is tested completely, with everything nested in it, before
// the next one is looked at. The records below carry several faults each, so the expected code
// tells which was met first.
TEST(ArgumentChecks, NestedRecordsReportTheFirstFaultInWalkingOrder) {
    // Not the address of a face, only a non-null value. The test relies on the list checks
    // comparing face pointers with null and not reading through them.
    auto* face = reinterpret_cast<vmk_face_struct*>(0x10);
    // Its second half is used as well: second_missing + 1 is the address of the null entry and
    // serves as a list of one missing face.
    vmk_face_struct* second_missing[2] = {face, nullptr};
    vmk_face_struct* both[2] = {face, face};
    int ids[1] = {4};
    vmk_id_list_type clusters[2] = {{1, ids}, {0, nullptr}};
    vmk_id_list_type bad_clusters[2] = {{-1, ids}, {0, nullptr}};
    // The first entry has a missing face and the second a count of -1. The null-face code shows
    // that the faces of the first are walked before the count of the second is read. In the next
    // array the first entry is good, so the walk gets to the second.
    vmk_face_list_type results[2] = {{2, second_missing, {-1, nullptr}}, {-1, nullptr, {0, nullptr}}};
    vmk_face_list_type results_second_bad[2] = {{2, both, {0, nullptr}}, {1, nullptr, {0, nullptr}}};
    static unsigned char pixels[1];
    vmk_visual_instance_type instances[2] = {{0, {pixels, 1, 1, 1, 0}}, {1, {pixels, 1, 1, 1, 7}}};
    // Track 0 fails only at its last part, the colour space 7 of its second instance. The source
    // length of -1 in its face list isn't tested by check_track, although check_face_list refuses
    // it. Track 1 has both a stop frame below its start and a missing face, and the summary is
    // reported first.
    vmk_track_type tracks[2] = {
        {summary(1, 1), {2, both, {-1, nullptr}}, 2, instances},
        {summary(2, 1), {1, second_missing + 1, {0, nullptr}}, 0, nullptr},
    };
    // The missing face and the bad instance are both present here, with a good summary, so the
    // null-face code fixes that faces come before instances.
    vmk_track_type face_before_instances[1] = {
        {summary(1, 2), {1, second_missing + 1, {0, nullptr}}, 2, instances}};
    run_cases({
        {"face list: second face missing, source length then not tested",
         [&] {
             check_face_list({2, second_missing, {-1, nullptr}});
         },
         SDK_NULL_FACE},
        {"face list: source length -1",
         [&] {
             check_face_list({2, both, {-1, nullptr}});
         },
         SDK_INVALID_FACE_LIST},
        {"face list of 0 without array",
         [] {
             check_face_list({0, nullptr, {0, nullptr}});
         },
         0},
        {"face list of 1 without array",
         [] {
             check_face_list({1, nullptr, {0, nullptr}});
         },
         SDK_INVALID_FACE_LIST},
        {"results list of 1 without array",
         [] {
             check_image_results_list({1, nullptr});
         },
         SDK_INVALID_IMAGE_RESULTS_LIST},
        {"results: the first entry completely first",
         [&] {
             check_image_results_list({2, results});
         },
         SDK_NULL_FACE},
        {"results: the second entry",
         [&] {
             check_image_results_list({2, results_second_bad});
         },
         SDK_INVALID_FACE_LIST},
        {"cluster list with an empty cluster",
         [&] {
             // An id list of 0 without ids passes check_id_list on its own, but a cluster must
             // have at least one member. The second entry is therefore refused with the code of
             // the cluster list.
             check_cluster_list({2, clusters});
         },
         SDK_INVALID_CLUSTER_LIST},
        {"cluster list: a bad id list first",
         [&] {
             check_cluster_list({2, bad_clusters});
         },
         SDK_INVALID_ID_LIST},
        {"cluster list of 1 without array",
         [] {
             check_cluster_list({1, nullptr});
         },
         SDK_INVALID_CLUSTER_LIST},
        {"cluster list of 0",
         [] {
             check_cluster_list({0, nullptr});
         },
         0},
        {"summary: stop equals start", [] { check_track_summary(summary(3, 3)); }, 0},
        {"summary: stop below start", [] { check_track_summary(summary(3, 2)); }, SDK_INVALID_TRACK_SUMMARY},
        {"summary: bad frames before widths", [] { check_track_summary(summary(3, 2, 0)); },
         SDK_INVALID_TRACK_SUMMARY},
        {"summary: min width 0", [] { check_track_summary(summary(3, 3, 0)); }, SDK_INVALID_WIDTH},
        {"track: faces before instances", [&] { check_track(face_before_instances[0]); }, SDK_NULL_FACE},
        {"track: instance colour space", [&] { check_track(tracks[0]); }, SDK_INVALID_COLOR_SPACE},
        {"track list: source length with no tracks",
         [] {
             check_track_list({0, nullptr, {-1, nullptr}, 0, 0, nullptr});
         },
         SDK_INVALID_TRACK_LIST},
        {"track list of 1 without tracks",
         [] {
             check_track_list({1, nullptr, {0, nullptr}, 0, 0, nullptr});
         },
         SDK_INVALID_TRACK_LIST},
        {"track list: track 0 first",
         [&] {
             // Track 1 would already fail on its summary, the first thing tested in a track, yet
             // the colour space of track 0 is reported. Testing the summaries of the whole list
             // first would change this result.
             check_track_list({2, tracks, {0, nullptr}, 0, 0, nullptr});
         },
         SDK_INVALID_COLOR_SPACE},
        {"track list: then track 1",
         [&] {
             check_track_list({1, tracks + 1, {0, nullptr}, 0, 0, nullptr});
         },
         SDK_INVALID_TRACK_SUMMARY},
    });
}

TEST(ArgumentChecks, LandmarkCategoriesOfModelCategories) {
    struct category_case_t {
        int model_category;
        int expected; // -1: refused
    };
    // The nine accepted model categories map to the landmark categories 0 to 8. The face category,
    // the two special values and the number 12 have no landmark counterpart and must raise instead
    // of returning a number.
    category_case_t const cases[] = {
        {CATEGORY_LEFT_EYE, 0},
        {CATEGORY_RIGHT_EYE, 1},
        {CATEGORY_NOSE_BASE, 2},
        {CATEGORY_NOSE_BRIDGE, 3},
        {CATEGORY_EYE_NOSE, 4},
        {CATEGORY_LEFT_UPPER_CHEEK, 5},
        {CATEGORY_LEFT_LOWER_CHEEK, 6},
        {CATEGORY_RIGHT_UPPER_CHEEK, 7},
        {CATEGORY_RIGHT_LOWER_CHEEK, 8},
        {CATEGORY_INVALID, -1},
        {CATEGORY_UNSPECIFIED, -1},
        {CATEGORY_FACE, -1},
        {12, -1},
    };
    for (category_case_t const& c : cases) {
        // Stays -1 if the conversion raises. A valid category that is wrongly refused then fails
        // the comparison with its expected number, so that branch needs no separate look at the
        // code.
        int got = -1;
        int const code =
            raised_code([&] { got = model_category_to_vmk_landmark_category(c.model_category); });
        if (c.expected < 0) {
            EXPECT_EQ(code, SDK_INVALID_LANDMARK_CATEGORY) << "model category " << c.model_category;
        } else {
            EXPECT_EQ(got, c.expected) << "model category " << c.model_category;
        }
    }
}

TEST(ArgumentChecks, RecognizerCompatibilityComparesTypesOnly) {
    sdk_context_t context(vmk_get_default_settings());
    Similarity_Matrix matrix; // no recognizer
    // Type 0 agrees with a matrix that has no recognizer. Changing only this field to 2 makes the
    // same pair incompatible, although the context holds no recognizer object either, which shows
    // that the types alone are compared.
    context.recognizer_type = 0;
    EXPECT_EQ(raised_code([&] { check_recognizer_compatibility(context, matrix); }), 0);
    context.recognizer_type = 2;
    EXPECT_EQ(raised_code([&] { check_recognizer_compatibility(context, matrix); }),
              ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT);
}

// Contexts with each recognizer over generated constant models; a gallery made with one context's recognizer
// and its self matrix are compatible with that context only.
TEST(ArgumentChecks, RecognizerCompatibilityOfGalleriesAndMatrices) {
    static char const* const names[] = {
        "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
        "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
        "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};
    facegen::scratch dir("interface_recognizers");
    std::string description = R"({"models": [)";
    for (int i = 0; i < 9; ++i) {
        // The comma goes before every entry but the first, which keeps the list valid JSON. An
        // entry comes out as {"name": "face.face.y0-y0-22-b-N", "family": "constant"}, and the
        // closing brackets are added when the text is written.
        description += std::string(i ? "," : "") + R"({"name": ")" + names[i] + R"(", "family": "constant"})";
    }
    facegen::write_text(dir / "nine.json", description + "]}");
    // The models have to exist before the library is set up with this folder and the contexts are
    // made. The assertions are fatal because the later steps depend on each of these.
    ASSERT_EQ(facegen::run("describe " + (dir / "nine.json") + " " + dir.str()), 0);
    ASSERT_EQ(vmk_initialize_sdk(dir.str().c_str()), 0);
    sdk_context_t* contexts[3] = {};
    for (int recognizer = 0; recognizer < 3; ++recognizer) {
        vmk_settings_type settings = vmk_get_default_settings();
        settings.comparison_enabled = 1;
        settings.recognizer = recognizer;
        vmk_context_struct* handle = nullptr;
        ASSERT_EQ(vmk_initialize_context(settings, &handle), 0) << "recognizer " << recognizer;
        contexts[recognizer] = reinterpret_cast<sdk_context_t*>(handle);
        // The setting and the internal type are numbered differently: settings 0, 1 and 2 become
        // types 2, 3 and 4, leaving 0 for no recognizer.
        EXPECT_EQ(contexts[recognizer]->recognizer_type, recognizer + 2);
    }
    {
        // Takes a plain pointer to a recognizer that context 1 keeps owning. The enclosing block
        // destroys the gallery before vmk_finalize_sdk ends the contexts, so the gallery doesn't
        // outlive the recognizer it was made with.
        Gallery gallery(contexts[1]->recognizer.get());
        for (int recognizer = 0; recognizer < 3; ++recognizer) {
            int const expected = recognizer == 1 ? 0 : ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT;
            EXPECT_EQ(raised_code([&] { check_recognizer_compatibility(*contexts[recognizer], gallery); }),
                      expected)
                << "gallery, recognizer " << recognizer;
            EXPECT_EQ(raised_code([&] {
                          check_recognizer_compatibility(*contexts[recognizer],
                                                         gallery.self_similarity_matrix());
                      }),
                      expected)
                << "matrix, recognizer " << recognizer;
        }
    }
    EXPECT_EQ(vmk_finalize_sdk(), 0);
}

// Builds a context directly from the settings, without the library being set up or a model being
// loaded, and runs only the step that derives the record. The record is returned by value because
// the context is gone when the function returns.
Detection_Parameters filled(vmk_settings_type const& settings) {
    sdk_context_t context(settings);
    fill_detection_parameters(context);
    return context.detection_parameters;
}

// Detection has to be on for the settings to reach the record: with the plain defaults it keeps
// its constructor values, as the next test shows.
vmk_settings_type with_detection() {
    vmk_settings_type settings = vmk_get_default_settings();
    settings.detection_enabled = 1;
    return settings;
}

TEST(DetectionRecord, DefaultContextKeepsTheConstructorDefaults) {
    Detection_Parameters const p = filled(vmk_get_default_settings());
    EXPECT_EQ(p.image_queue_size, 40);
    EXPECT_EQ(p.num_detection_threads, 1);
    EXPECT_EQ(p.models_directory, "../../../models");
    EXPECT_EQ(p.detection_model_category, 3);
    EXPECT_EQ(p.landmark_model_category, 0);
    EXPECT_TRUE(p.tracking_settings.use_shot_boundary);
    EXPECT_FALSE(p.tracking_enabled);
    EXPECT_FALSE(p.detection_parameters.search_region.has_region());
    EXPECT_EQ(p.detection_parameters.search_region.get_lpo(), 4);
    EXPECT_FLOAT_EQ(p.landmark_parameters.max_yaw, 18.0f);
    EXPECT_EQ(p.extraction_recognizer_type, 0);
    EXPECT_FLOAT_EQ(p.extraction_parameters.yaw_tolerance, 5.99f);
}

TEST(DetectionRecord, SearchSettingsLandInTheRecord) {
    vmk_settings_type s = with_detection();
    s.use_search_region = 1;
    s.search_region_min_x = 10.7f;
    s.search_region_min_y = 20.2f;
    s.search_region_max_x = 19.9f;
    s.search_region_max_y = 29.0f;
    s.min_size = -2;
    s.max_size = 55;
    s.image_queue_size = 16;
    s.detection_threshold = -0.25f;
    Detection_Parameters const p = filled(s);
    Rect_Generic<int> const& region = p.detection_parameters.search_region.level_region().region;
    EXPECT_EQ(region.x, 10);
    EXPECT_EQ(region.y, 20);
    EXPECT_EQ(region.width, 10);
    EXPECT_EQ(region.height, 10);
    EXPECT_EQ(p.detection_parameters.search_region.start_level(), -2);
    EXPECT_EQ(p.detection_parameters.search_region.end_level(), 55);
    EXPECT_EQ(p.image_queue_size, 16);
    EXPECT_FLOAT_EQ(p.detection_parameters.user_threshold, -0.25f);
}

TEST(DetectionRecord, PruningLevels) {
    struct level_case_t {
        int lpo;
        bool use_tdsc;
        float tdsc_threshold;
        int tdsc_levels;
        bool use_c2f;
        int c2f_levels;
        int c2f_radius;
    };
    // The index is the level. Up to level 4 each step changes one thing: c2f on, tdsc on, its
    // levels from 5 to 4, its threshold from 3 to 2. Level 5 lowers lpo to 3 and widens c2f to 3
    // levels and radius 12; level 6 takes c2f back to 1 and 8, so the values don't move in one
    // direction throughout.
    level_case_t const table[8] = {
        {4, false, 3.0f, 5, false, 1, 8}, {4, false, 3.0f, 5, true, 1, 8}, {4, true, 3.0f, 5, true, 1, 8},
        {4, true, 3.0f, 4, true, 1, 8},   {4, true, 2.0f, 4, true, 1, 8},  {3, true, 2.0f, 3, true, 3, 12},
        {3, true, 2.0f, 3, true, 1, 8},   {2, true, 2.0f, 2, true, 1, 8},
    };
    for (int level = 0; level < 8; ++level) {
        // A fresh record for each level, so a field the function fails to set shows its default
        // and not what the previous level left there.
        detection_parameters_t p;
        set_search_pruning_aggressiveness(p, level);
        level_case_t const& e = table[level];
        EXPECT_EQ(p.search_region.get_lpo(), e.lpo) << "level " << level;
        EXPECT_EQ(p.search_region.end_lpo(), e.lpo) << "level " << level;
        EXPECT_EQ(p.use_tdsc, e.use_tdsc) << "level " << level;
        EXPECT_EQ(p.tdsc_threshold, e.tdsc_threshold) << "level " << level;
        EXPECT_EQ(p.tdsc_levels, e.tdsc_levels) << "level " << level;
        EXPECT_EQ(p.use_c2f, e.use_c2f) << "level " << level;
        EXPECT_EQ(p.c2f_levels, e.c2f_levels) << "level " << level;
        EXPECT_EQ(p.c2f_radius, e.c2f_radius) << "level " << level;
    }
    detection_parameters_t p;
    // 8 and -1 are the nearest values outside the table, and both must raise instead of being
    // moved to the closest level.
    EXPECT_EQ(raised_code([&] { set_search_pruning_aggressiveness(p, 8); }), ERR_UNIMPLEMENTED);
    EXPECT_EQ(raised_code([&] { set_search_pruning_aggressiveness(p, -1); }), ERR_UNIMPLEMENTED);
}

TEST(DetectionRecord, LandmarkRanges) {
    struct range_case_t {
        int range;
        float yaw;
        bool comprehensive;
    };
    // Ranges 2 and 3 share the yaw limit of 90 degrees and differ only in the pose determination
    // flag, so the yaw alone can't tell them apart.
    for (range_case_t const& c : {range_case_t{0, 18.0f, false}, range_case_t{1, 36.0f, false},
                                  range_case_t{2, 90.0f, false}, range_case_t{3, 90.0f, true}}) {
        vmk_settings_type s = with_detection();
        s.landmarks_enabled = 1;
        s.landmark_range = c.range;
        // Alternates with the range so that both values are covered: ranges 0 and 2 ask for
        // automatic landmarks, 1 and 3 for manual ones. The record stores the opposite sense,
        // automatic_landmarks.
        s.manual_landmarks = c.range % 2;
        Detection_Parameters const p = filled(s);
        EXPECT_EQ(p.landmark_parameters.max_yaw, c.yaw) << "range " << c.range;
        EXPECT_EQ(p.landmark_parameters.use_landmark_pose_determination, c.comprehensive)
            << "range " << c.range;
        EXPECT_TRUE(p.landmark_parameters.enabled);
        EXPECT_EQ(p.automatic_landmarks, c.range % 2 == 0) << "range " << c.range;
        EXPECT_EQ(p.landmark_model_category, 4);
    }
}

TEST(DetectionRecord, TrackingCutoffsAndBlocks) {
    struct cutoff_case_t {
        int cutoff;
        float confidence_offset;
        float confirm_threshold_1; // 1.0 for the negative presets, 1.5 for the positive ones, 1.25 at 0
    };
    // The offset falls by 0.25 per step away from the middle, where -1, 0 and 1 share 1.0: cutoff
    // -5 gives 1 + 4 * 0.25 = 2 and cutoff 5 gives 1 - 4 * 0.25 = 0. Only the confirm threshold
    // separates those three. Quarters are exact in binary, so the comparisons need no tolerance.
    cutoff_case_t const cases[] = {
        {-5, 2.0f, 1.0f}, {-4, 1.75f, 1.0f}, {-3, 1.5f, 1.0f}, {-2, 1.25f, 1.0f},
        {-1, 1.0f, 1.0f}, {0, 1.0f, 1.25f},  {1, 1.0f, 1.5f},  {2, 0.75f, 1.5f},
        {3, 0.5f, 1.5f},  {4, 0.25f, 1.5f},  {5, 0.0f, 1.5f},
    };
    for (cutoff_case_t const& c : cases) {
        vmk_settings_type s = with_detection();
        s.tracking_enabled = 1;
        s.tracking_cutoff = c.cutoff;
        s.num_visual_instances = 7;
        s.use_shot_boundary_detection = 0;
        // Given while shot boundary detection is off, so it must not reach the record, where the
        // threshold is expected to be 0. The block after the loop turns detection on and gets the
        // same 3.5 through.
        s.shot_boundary_threshold = 3.5f;
        Detection_Parameters const p = filled(s);
        Tracker::settings_t const& t = p.tracking_settings;
        EXPECT_EQ(t.cutoff_params.confidence_offset, c.confidence_offset) << "cutoff " << c.cutoff;
        EXPECT_EQ(t.cutoff_params.confirm_threshold_1, c.confirm_threshold_1) << "cutoff " << c.cutoff;
        EXPECT_TRUE(p.tracking_enabled);
        EXPECT_FALSE(t.use_shot_boundary);
        EXPECT_EQ(t.shot_boundary_threshold, 0.0f);
        EXPECT_EQ(t.instance_params.num_visual_instances, 7);
        // From here on the expected values are the same for each cutoff and have no setting in
        // this test; they are the fixed figures a tracking context gets.
        EXPECT_EQ(t.instance_params.scale_weight, 0.5f);
        EXPECT_EQ(t.instance_params.max_yaw, 180.0f);
        EXPECT_EQ(t.lattice_params.max_frame_gap, 150);
        EXPECT_FALSE(t.smoothing_params.smoothing_disabled);
        EXPECT_EQ(t.smoothing_params.pose_smoothing.radius, 5);
        EXPECT_EQ(t.smoothing_params.position_smoothing.radius, 2);
        EXPECT_FALSE(t.merge_params.merging_disabled);
        EXPECT_EQ(t.merge_params.max_merge_gap, 100);
    }
    vmk_settings_type s = with_detection();
    s.tracking_enabled = 1;
    s.use_shot_boundary_detection = 1;
    s.shot_boundary_threshold = 3.5f;
    EXPECT_EQ(filled(s).tracking_settings.shot_boundary_threshold, 3.5f);
}

} // namespace
