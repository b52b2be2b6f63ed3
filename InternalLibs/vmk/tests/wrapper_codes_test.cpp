// Every wrapper that checks a code, called with an argument the library refuses: one ERROR entry with
// the code, the library's text and the call text, and the exception of the right class with that code.
// The expected code is what the ctypes client gets from the same C function with the same arguments.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "applog/sink.hpp"
#include "vmk/context.hpp"
#include "vmk/faces.hpp"
#include "vmk/galleries.hpp"
#include "vmk_test_support.hpp"

namespace {

// Gives the memory of a record as lowercase hex, two digits per byte with the high half first, so
// a byte 0xa3 becomes "a3". The ctypes client receives records in this form. Padding bytes are
// written too, which is why zeroed clears them; T must be trivially copyable.
template <class T> std::string hex_record(T const& r) {
    static char const digits[] = "0123456789abcdef";
    unsigned char bytes[sizeof(T)];
    // Copying into a byte array keeps the order the bytes have in memory, so the client gets the
    // same image of the record.
    std::memcpy(bytes, &r, sizeof(T));
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A record of zero bytes, padding included.
template <class T> T zeroed() {
    T r;
    // A plain declaration leaves the bytes indeterminate, and value initialization need not clear
    // padding, which would let hex_record's output vary. memset fixes all the bytes; T must be a
    // plain C record for this.
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    return r;
}

// One row per wrapper: the same refused call in two forms, as text for the ctypes client and as a
// function that calls the wrapper, together with the call text the wrapper is expected to log.
struct member {
    // Used only in failure messages; rows are matched to the reference codes by their order.
    char const* name;
    // Compared character for character, so spaces such as the one after an opening bracket belong
    // to the expected text.
    char const* call_text; // without the TAB
    // A function name followed by its arguments: null, out for the address of a result or handle,
    // bytes: and ref: for records in hex, i:, f: and s: for numbers and strings, raw: for a raw
    // image. The start-up row holds three lines.
    std::string c_call;    // for the ctypes client
    // Runs once, after the whole table is built, and captures locals of the test by reference, so
    // those must live as long as the table is used.
    std::function<void()> call;
    // True for functions whose codes belong to the raw-image set: it selects the text function and
    // the exception class to expect.
    bool raw_image = false;
};

TEST(CheckResult, LogsTheLibrarysTextAndThrowsTheCode) {
    // The library has a text for codes it does not know as well, so the check must pass on nonzero
    // codes of either sign: -3 and 135 are thrown just like 8.
    struct row {
        vmk_error_type code;
        char const* entry;
    } const rows[] = {
        {-3, "Visimark Exception -3: Invalid error code\n\tf(x)"},
        {135, "Visimark Exception 135: Invalid error code\n\tf(x)"},
        {8, "Visimark Exception 8: Null gallery\n\tf(x)"},
    };
    for (row const& r : rows) {
        // A fresh capture per row keeps the count of one entry independent of the rows before.
        db_test::captured_log log;
        try {
            vmk::check_result(r.code, "\tf(x)");
            ADD_FAILURE() << r.code << ": nothing thrown";
        } catch (vmk::exception const& e) {
            // The handler takes the base class, so the cast is what proves that the object thrown
            // is a vmk::error.
            vmk::error const* error = dynamic_cast<vmk::error const*>(&e);
            ASSERT_NE(error, nullptr) << r.code;
            EXPECT_EQ(error->code(), r.code);
            EXPECT_STREQ(e.what(), vmk_error_message(r.code));
        }
        auto const lines = log.sink->lines_with("Visimark Exception");
        ASSERT_EQ(lines.size(), 1u) << r.code;
        // The text is searched for inside the entry rather than compared whole, so whatever
        // precedes ERROR: does not matter. The newline at the end shows that the line ends with
        // the call text.
        EXPECT_NE(lines[0].find(std::string("ERROR: ") + r.entry + "\n"), std::string::npos) << lines[0];
    }
    // Zero is success for both checks: neither may throw, which would end the test with a failure,
    // and neither may write an entry.
    db_test::captured_log log;
    vmk::check_result(0, "\tf(x)");
    vmk::check_raw_image_result(0, "\tf(x)");
    EXPECT_TRUE(log.sink->lines().empty());
}

TEST(CheckResult, RawImageCodesThrowTheirOwnClass) {
    db_test::captured_log log;
    // The handler for vmk::error comes first and counts as a failure, so the test passes only when
    // the raw-image class is not derived from vmk::error.
    try {
        vmk::check_raw_image_result(4, "\tg()");
        ADD_FAILURE() << "nothing thrown";
    } catch (vmk::error const&) {
        ADD_FAILURE() << "a raw-image code came as vmk::error";
    } catch (vmk::raw_image_error const& e) {
        EXPECT_EQ(e.code(), 4);
        EXPECT_STREQ(e.what(), vmk_raw_image_error_message(4));
    }
    // The entry has the same form as for vmk::error, but its text comes from the raw-image
    // function.
    EXPECT_EQ(vmk_test::count_of(log, std::string("ERROR: Visimark Exception 4: ") +
                                          vmk_raw_image_error_message(4) + "\n\tg()"),
              1u);
}

// With every sink at FATAL for the thread's module nothing is written, and the failure still throws.
TEST(CheckResult, WritesNothingWhenNoSinkTakesErrors) {
    // This pointer holds the console sink while it is unregistered, so the same object can be put
    // back at the end.
    auto const console = applog::console_sink();
    applog::remove_sink(console);
    auto quiet = std::make_shared<db_test::capture_sink>(applog::log_level::fatal);
    applog::register_sink(quiet);
    // A null face and color space 9 are refused without a context, one for either exception class.
    // EXPECT_THROW does not leave the test when it fails, so the lines that put the console sink
    // back are still reached.
    EXPECT_THROW(vmk::get_face_attributes(nullptr), vmk::error);
    EXPECT_THROW(vmk::raw_image_create(1, 1, 9), vmk::raw_image_error);
    applog::remove_sink(quiet);
    applog::register_sink(console);
    // The pointer still reaches the sink's lines after it was unregistered.
    EXPECT_TRUE(quiet->lines().empty());
}

// Works in three steps: the table pairs wrapper calls with reference lines, one Python process
// answers the lines with codes, and the loop then makes the wrapper calls and compares exception,
// text and log entry with the code of the same row. The expected codes are thus not written down
// here but come from the library itself.
TEST(WrapperCodes, EveryMemberReportsTheLibrarysCode) {
    // Both paths go to the script as arguments; without them there is no reference to compare
    // with, so the test is skipped rather than failed.
    std::string const sdk = vmk_test::env_or_empty("VMK_SDK_LIBRARY");
    std::string const raw_library = vmk_test::env_or_empty("VMK_RAW_IMAGE_LIBRARY");
    if (sdk.empty() || raw_library.empty())
        GTEST_SKIP() << "VMK_SDK_LIBRARY or VMK_RAW_IMAGE_LIBRARY is not set";
    // Has to stay empty and alive for the whole test, since the client's start-up line and the
    // wrapper's call both use its path.
    db_test::temp_dir empty_models;

    // These empty owners return null from get(), matching the null arguments of the reference
    // lines.
    vmk::context_type const none;
    vmk::gallery_ptr const no_gallery;
    vmk::similarity_matrix_ptr const no_matrix;
    vmk::gallery_group_ptr const no_group;
    vmk::image_ptr const no_image;
    vmk_face_struct* no_face = nullptr;
    // For wrappers whose C function takes the address of the face handle, written as out in the
    // reference line; no_face serves the ones that take the handle itself. Both are null.
    vmk_face_struct* face_variable = nullptr;
    // Owners of handles the library never sees (the context is refused first), that edits may guard.
    int gallery_cell = 0, matrix_cell = 0;
    // The edits guard this owner, so it has to be the only one and carry vmk::free_gallery. The
    // function inside does nothing, because the handle is the address of a local int that must not
    // reach the library's release.
    vmk::gallery_ptr edited_gallery(reinterpret_cast<vmk_gallery_struct*>(&gallery_cell),
                                    vmk::free_gallery([](vmk_gallery_struct*) {}));
    vmk::similarity_matrix_ptr edited_matrix(
        reinterpret_cast<vmk_similarity_matrix_struct*>(&matrix_cell),
        vmk::free_similarity_matrix([](vmk_similarity_matrix_struct*) {}));
    // The wrappers get an empty binary, while the reference lines pass a flat-data record of zero
    // bytes; those calls have a null context as well.
    stdx::binary const no_bytes;
    std::string const fd = "bytes:" + hex_record(zeroed<vmk_flat_data_type>());
    vmk_raw_image_type no_pixels = zeroed<vmk_raw_image_type>();
    // Gives the image a size of 2 x 2 with two bytes per line, so that the refusal of
    // vmk_create_image does not rest on zero dimensions. The other fields stay zero.
    no_pixels.width = 2;
    no_pixels.height = 2;
    no_pixels.bytes_per_line = 2;
    vmk_track_type const track = zeroed<vmk_track_type>();
    // Not const, because the add_source wrappers pass the address of these lists to the library.
    vmk_track_list_type track_list = zeroed<vmk_track_list_type>();
    vmk_face_list_type face_list = zeroed<vmk_face_list_type>();
    vmk_id_list_type const ids = zeroed<vmk_id_list_type>();
    vmk_cluster_list_type const clusters = zeroed<vmk_cluster_list_type>();
    vmk_settings_type settings = vmk::get_default_settings();
    // With detection enabled the context needs models, which the empty folder cannot supply. The
    // bytes of settings go into the table as it is built, so a change after that would make the
    // two sides differ.
    settings.detection_enabled = 1;
    // A complete picture, so that the conversion row is refused for its color space 9 and not for
    // its image.
    auto const grey = vmk::raw_image_create(2, 2, VMK_RAW_IMAGE_GRAY);

    // The order of the rows matters: the script answers in the order of the lines, and the loop
    // below reads the codes back the same way. The calls are made to fail on arguments such as
    // null contexts, null handles, a length of -1 or color space 9, so no model files are needed.
    std::vector<member> const members = {
        // Start-up and contexts: the library, started on an empty folder, refuses the context.
        {"initialize_context", "vmk_initialize_context(settings,&context)",
         "init_sdk " + empty_models.path().string() +
             "\nvmk_initialize_context bytes:" + hex_record(settings) + " out\nfini_sdk",
         [&] {
             // The path is set right before the context is created, as the init_sdk line does for
             // the client, so both start on the same empty folder.
             vmk::set_models_path(empty_models.path().c_str());
             vmk::initialize_context(settings);
         }},
        {"get_settings", "vmk_get_settings(context.get(),&result)", "vmk_get_settings null out",
         [&] { vmk::get_settings(none); }},
        // Images.
        {"create_image", "vmk_create_image(raw_image,&image)",
         "vmk_create_image bytes:" + hex_record(no_pixels) + " out", [&] { vmk::create_image(no_pixels); }},
        {"image_to_raw_image", "vmk_image_to_raw_image(image.get(),ptr.get())",
         "vmk_image_to_raw_image null out", [&] { vmk::image_to_raw_image(no_image); }},
        {"raw_image_create", "vmk_raw_image_create(ptr.get(),width,height,color_space)",
         "vmk_raw_image_create out i:2 i:2 i:9", [&] { vmk::raw_image_create(2, 2, 9); }, true},
        {"raw_image_convert", "vmk_raw_image_convert(image.get(),new_color_space)",
         "vmk_raw_image_convert raw:2:2:0 i:9", [&] { vmk::raw_image_convert(grey, 9); }, true},
        {"crop_face_from_image",
         "vmk_crop_face_from_image(context.get(),image.get(),face, width,height,padding,rotate,ptr.get())",
         "vmk_crop_face_from_image null null null i:10 i:10 f:0 i:0 out",
         [&] { vmk::crop_face_from_image(none, no_image, no_face, 10, 10, 0, 0); }},
        {"get_size_from_pixels", "vmk_get_size_from_pixels(num_pixels,&result)",
         "vmk_get_size_from_pixels i:-1 out", [&] { vmk::get_size_from_pixels(-1); }},
        // Detection and tracking.
        {"detect_faces", "vmk_detect_faces(context.get(),image.get(),ptr.get())",
         "vmk_detect_faces null null out", [&] { vmk::detect_faces(none, no_image); }},
        {"add_image_to_detection_queue", "vmk_add_image_to_detection_queue(context.get(),image.get())",
         "vmk_add_image_to_detection_queue null null",
         [&] { vmk::add_image_to_detection_queue(none, no_image); }},
        {"get_detection_results", "vmk_get_detection_results(context.get(),ptr.get())",
         "vmk_get_detection_results null out", [&] { vmk::get_detection_results(none); }},
        {"detect_face_landmarks", "vmk_detect_face_landmarks(context.get(),image.get(),face)",
         "vmk_detect_face_landmarks null null out",
         [&] { vmk::detect_face_landmarks(none, no_image, face_variable); }},
        {"finalize_tracks", "vmk_finalize_tracks(context.get())", "vmk_finalize_tracks null",
         [&] { vmk::finalize_tracks(none); }},
        {"get_completed_tracks", "vmk_get_completed_tracks(context.get(),ptr.get())",
         "vmk_get_completed_tracks null out", [&] { vmk::get_completed_tracks(none); }},
        {"get_dispersed_faces_from_track",
         "vmk_get_dispersed_faces_from_track( context.get(),track,max_num_faces,ptr.get())",
         "vmk_get_dispersed_faces_from_track null bytes:" + hex_record(track) + " i:1 out",
         [&] { vmk::get_dispersed_faces_from_track(none, track, 1); }},
        {"get_dispersed_faces_from_track_list",
         "vmk_get_dispersed_faces_from_track_list( "
         "context.get(),track_list,max_num_faces_per_track,ptr.get())",
         "vmk_get_dispersed_faces_from_track_list null bytes:" + hex_record(track_list) + " i:1 out",
         [&] { vmk::get_dispersed_faces_from_track_list(none, track_list, 1); }},
        {"add_source_to_face_list", "vmk_add_source_to_face_list(&face_list,source_name)",
         "vmk_add_source_to_face_list ref:" + hex_record(face_list) + " null",
         [&] { vmk::add_source_to_face_list(face_list, nullptr); }},
        {"add_source_to_track_list", "vmk_add_source_to_track_list(&track_list,source_name)",
         "vmk_add_source_to_track_list ref:" + hex_record(track_list) + " null",
         [&] { vmk::add_source_to_track_list(track_list, nullptr); }},
        // Faces.
        {"get_face_attributes", "vmk_get_face_attributes(face,&attr)", "vmk_get_face_attributes null out",
         [&] { vmk::get_face_attributes(no_face); }},
        {"get_face_landmarks", "vmk_get_face_landmarks(face,ptr.get())", "vmk_get_face_landmarks null out",
         [&] { vmk::get_face_landmarks(no_face); }},
        {"remove_face_landmarks", "vmk_remove_face_landmarks(context.get(),face)",
         "vmk_remove_face_landmarks null out", [&] { vmk::remove_face_landmarks(none, face_variable); }},
        {"get_face_boundary", "vmk_get_face_boundary(face,bounding_box,ptr.get())",
         "vmk_get_face_boundary null i:0 out", [&] { vmk::get_face_boundary(no_face, 0); }},
        {"get_face_thumbnail", "vmk_get_face_thumbnail(context.get(),face,ptr.get())",
         "vmk_get_face_thumbnail null null out", [&] { vmk::get_face_thumbnail(none, no_face); }},
        {"extract_face_thumbnail", "vmk_extract_face_thumbnail(context.get(),image.get(),face)",
         "vmk_extract_face_thumbnail null null out",
         [&] { vmk::extract_face_thumbnail(none, no_image, face_variable); }},
        {"remove_face_thumbnail", "vmk_remove_face_thumbnail(context.get(),face)",
         "vmk_remove_face_thumbnail null out", [&] { vmk::remove_face_thumbnail(none, face_variable); }},
        {"get_face_string", "vmk_get_face_string(context.get(),face,ptr.get())",
         "vmk_get_face_string null null out", [&] { vmk::get_face_string(none, no_face); }},
        {"set_face_string", "vmk_set_face_string(context.get(),face,str)", "vmk_set_face_string null out s:x",
         [&] { vmk::set_face_string(none, face_variable, "x"); }},
        {"is_template_extractable", "vmk_is_template_extractable(context.get(),face,&result)",
         "vmk_is_template_extractable null null out", [&] { vmk::is_template_extractable(none, no_face); }},
        {"extract_face_template", "vmk_extract_face_template(context.get(),image.get(),face)",
         "vmk_extract_face_template null null out",
         [&] { vmk::extract_face_template(none, no_image, face_variable); }},
        {"remove_face_template", "vmk_remove_face_template(context.get(),face)",
         "vmk_remove_face_template null out", [&] { vmk::remove_face_template(none, face_variable); }},
        {"face_has_template", "vmk_face_has_template(context.get(),face,&result)",
         "vmk_face_has_template null null out", [&] { vmk::face_has_template(none, no_face); }},
        // Galleries.
        {"create_gallery", "vmk_create_gallery(context.get(),&gallery)", "vmk_create_gallery null out",
         [&] { vmk::create_gallery(none); }},
        {"read_gallery", "vmk_read_gallery(context.get(),file_name,&gallery)",
         "vmk_read_gallery null s:x out", [&] { vmk::read_gallery(none, "x"); }},
        {"unflatten_gallery", "vmk_unflatten_gallery(context.get(),fd,&gallery)",
         "vmk_unflatten_gallery null " + fd + " out", [&] { vmk::unflatten_gallery(none, no_bytes); }},
        {"write_gallery", "vmk_write_gallery(context.get(),file_name,gallery.get())",
         "vmk_write_gallery null s:x null", [&] { vmk::write_gallery(none, "x", no_gallery); }},
        {"flatten_gallery", "vmk_flatten_gallery(context.get(),gallery.get(),&flat)",
         "vmk_flatten_gallery null null out", [&] { vmk::flatten_gallery(none, no_gallery); }},
        {"get_num_faces", "vmk_get_num_faces(context.get(),gallery.get(),&result)",
         "vmk_get_num_faces null null out", [&] { vmk::get_num_faces(none, no_gallery); }},
        {"get_face_subject_id", "vmk_get_face_subject_id(context.get(),gallery.get(),face_id,&result)",
         "vmk_get_face_subject_id null null i:1 out", [&] { vmk::get_face_subject_id(none, no_gallery, 1); }},
        {"get_face_id_list", "vmk_get_face_id_list(context.get(),gallery.get(),ptr.get())",
         "vmk_get_face_id_list null null out", [&] { vmk::get_face_id_list(none, no_gallery); }},
        {"get_subject_id_list", "vmk_get_subject_id_list(context.get(),gallery.get(),ptr.get())",
         "vmk_get_subject_id_list null null out", [&] { vmk::get_subject_id_list(none, no_gallery); }},
        {"get_face_id_list_for_subject",
         "vmk_get_face_id_list_for_subject( context.get(),gallery.get(),subject_id,ptr.get())",
         "vmk_get_face_id_list_for_subject null null i:1 out",
         [&] { vmk::get_face_id_list_for_subject(none, no_gallery, 1); }},
        {"get_representative_faces_for_subjects",
         "vmk_get_representative_faces_for_subjects( "
         "context.get(),gallery.get(),num_representative_faces,ptr.get())",
         "vmk_get_representative_faces_for_subjects null null i:1 out",
         [&] { vmk::get_representative_faces_for_subjects(none, no_gallery, 1); }},
        {"get_subject_diffs", "vmk_get_subject_diffs( context.get(),gallery.get(),subject_id,ptr.get())",
         "vmk_get_subject_diffs null null i:1 out", [&] { vmk::get_subject_diffs(none, no_gallery, 1); }},
        {"get_gallery_string", "vmk_get_gallery_string(context.get(),gallery.get(),ptr.get())",
         "vmk_get_gallery_string null null out", [&] { vmk::get_gallery_string(none, no_gallery); }},
        {"get_subject_string", "vmk_get_subject_string( context.get(),gallery.get(),subject_id,ptr.get())",
         "vmk_get_subject_string null null i:1 out", [&] { vmk::get_subject_string(none, no_gallery, 1); }},
        {"add_face", "vmk_add_face(context.get(),ref,face,subject_id,face_id)",
         "vmk_add_face null out null i:1 i:1", [&] { vmk::add_face(none, edited_gallery, no_face, 1, 1); }},
        {"remove_face", "vmk_remove_face(context.get(),ref,face_id)", "vmk_remove_face null out i:1",
         [&] { vmk::remove_face(none, edited_gallery, 1); }},
        {"remove_subject", "vmk_remove_subject(context.get(),ref,subject_id)",
         "vmk_remove_subject null out i:1", [&] { vmk::remove_subject(none, edited_gallery, 1); }},
        {"merge_subjects", "vmk_merge_subjects(context.get(),ref,subject_id_1,subject_id_2)",
         "vmk_merge_subjects null out i:1 i:2", [&] { vmk::merge_subjects(none, edited_gallery, 1, 2); }},
        {"change_face_subject_id", "vmk_change_face_subject_id(context.get(),ref,face_id,new_subject_id)",
         "vmk_change_face_subject_id null out i:1 i:2",
         [&] { vmk::change_face_subject_id(none, edited_gallery, 1, 2); }},
        {"change_subject_id", "vmk_change_subject_id(context.get(),ref,old_subject_id,new_subject_id)",
         "vmk_change_subject_id null out i:1 i:2",
         [&] { vmk::change_subject_id(none, edited_gallery, 1, 2); }},
        {"set_subject_diff", "vmk_set_subject_diff(context.get(),ref,subject_id_1,subject_id_2)",
         "vmk_set_subject_diff null out i:1 i:2", [&] { vmk::set_subject_diff(none, edited_gallery, 1, 2); }},
        {"clear_subject_diff", "vmk_clear_subject_diff(context.get(),ref,subject_id_1,subject_id_2)",
         "vmk_clear_subject_diff null out i:1 i:2",
         [&] { vmk::clear_subject_diff(none, edited_gallery, 1, 2); }},
        {"clear_all_subject_diffs", "vmk_clear_all_subject_diffs(context.get(),ref)",
         "vmk_clear_all_subject_diffs null out", [&] { vmk::clear_all_subject_diffs(none, edited_gallery); }},
        {"set_subject_string", "vmk_set_subject_string(context.get(),ref,subject_id,str)",
         "vmk_set_subject_string null out i:1 s:x",
         [&] { vmk::set_subject_string(none, edited_gallery, 1, "x"); }},
        {"set_gallery_string", "vmk_set_gallery_string(context.get(),ref,str)",
         "vmk_set_gallery_string null out s:x", [&] { vmk::set_gallery_string(none, edited_gallery, "x"); }},
        {"trim_subjects_to_representative_faces",
         "vmk_trim_subjects_to_representative_faces( context.get(),ref,num_representative_faces)",
         "vmk_trim_subjects_to_representative_faces null out i:1",
         [&] { vmk::trim_subjects_to_representative_faces(none, edited_gallery, 1); }},
        {"cluster_gallery", "vmk_cluster_gallery( context.get(),ref,clustering_aggressiveness,ptr.get())",
         "vmk_cluster_gallery null out i:1 out", [&] { vmk::cluster_gallery(none, edited_gallery, 1); }},
        // Similarity matrices.
        {"compare_galleries",
         "vmk_compare_galleries( context.get(),query_gallery.get(),target_gallery.get(),&matrix)",
         "vmk_compare_galleries null null null out",
         [&] { vmk::compare_galleries(none, no_gallery, no_gallery); }},
        {"get_self_similarity_matrix_reference",
         "vmk_get_self_similarity_matrix_reference( context.get(), gallery.get(), &ref)",
         "vmk_get_self_similarity_matrix_reference null null out",
         [&] { vmk::get_self_similarity_matrix_reference(none, no_gallery); }},
        {"get_gallery_references",
         "vmk_get_gallery_references( context.get(), similarity_matrix.get(), &r1, &r2)",
         "vmk_get_gallery_references null null out out",
         [&] { vmk::get_gallery_references(none, no_matrix); }},
        {"get_face_similarity_score",
         "vmk_get_face_similarity_score( context.get(),similarity_matrix.get(), "
         "query_face_id,target_face_id,&result)",
         "vmk_get_face_similarity_score null null i:1 i:2 out",
         [&] { vmk::get_face_similarity_score(none, no_matrix, 1, 2); }},
        {"get_subject_similarity_score",
         "vmk_get_subject_similarity_score( context.get(),similarity_matrix.get(), "
         "query_subject_id,target_subject_id,&result)",
         "vmk_get_subject_similarity_score null null i:1 i:2 out",
         [&] { vmk::get_subject_similarity_score(none, no_matrix, 1, 2); }},
        {"is_transitive_matching_enabled",
         "vmk_is_transitive_matching_enabled( context.get(),similarity_matrix.get(),&result)",
         "vmk_is_transitive_matching_enabled null null out",
         [&] { vmk::is_transitive_matching_enabled(none, no_matrix); }},
        {"enable_transitive_matching", "vmk_enable_transitive_matching(context.get(),ref)",
         "vmk_enable_transitive_matching null out",
         [&] { vmk::enable_transitive_matching(none, edited_matrix); }},
        {"disable_transitive_matching", "vmk_disable_transitive_matching(context.get(),ref)",
         "vmk_disable_transitive_matching null out",
         [&] { vmk::disable_transitive_matching(none, edited_matrix); }},
        {"update_similarity_scores", "vmk_update_similarity_scores(context.get(),ref)",
         "vmk_update_similarity_scores null out",
         [&] { vmk::update_similarity_scores(none, edited_matrix); }},
        {"get_best_matching_subjects",
         "vmk_get_best_matching_subjects( context.get(),similarity_matrix.get(), "
         "query_subject_ids,queries_are_unique,ptr.get())",
         "vmk_get_best_matching_subjects null null bytes:" + hex_record(ids) + " i:1 out",
         [&] { vmk::get_best_matching_subjects(none, no_matrix, ids, true); }},
        {"get_best_matching_subjects_for_clusters",
         "vmk_get_best_matching_subjects_for_clusters( context.get(),similarity_matrix.get(), "
         "query_clusters,queries_are_unique,ptr.get())",
         "vmk_get_best_matching_subjects_for_clusters null null bytes:" + hex_record(clusters) + " i:0 out",
         [&] { vmk::get_best_matching_subjects_for_clusters(none, no_matrix, clusters, false); }},
        {"get_ranked_subject_list",
         "vmk_get_ranked_subject_list( context.get(),similarity_matrix.get(), "
         "subject_id,max_list_length,threshold,ptr.get())",
         "vmk_get_ranked_subject_list null null i:1 i:5 f:0.5 out",
         [&] { vmk::get_ranked_subject_list(none, no_matrix, 1, 5, 0.5f); }},
        {"write_similarity_matrix",
         "vmk_write_similarity_matrix( context.get(),file_name,similarity_matrix.get())",
         "vmk_write_similarity_matrix null s:x null",
         [&] { vmk::write_similarity_matrix(none, "x", no_matrix); }},
        {"flatten_similarity_matrix",
         "vmk_flatten_similarity_matrix(context.get(),similarity_matrix.get(),&flat)",
         "vmk_flatten_similarity_matrix null null out",
         [&] { vmk::flatten_similarity_matrix(none, no_matrix); }},
        // Gallery groups, flat data and lists.
        {"read_gallery_group", "vmk_read_gallery_group(context.get(),file_name,&gallery_group)",
         "vmk_read_gallery_group null s:x out", [&] { vmk::read_gallery_group(none, "x"); }},
        {"unflatten_gallery_group", "vmk_unflatten_gallery_group(context.get(),fd,&gallery_group)",
         "vmk_unflatten_gallery_group null " + fd + " out",
         [&] { vmk::unflatten_gallery_group(none, no_bytes); }},
        {"write_gallery_group", "vmk_write_gallery_group(context.get(),file_name,gallery_group.get())",
         "vmk_write_gallery_group null s:x null", [&] { vmk::write_gallery_group(none, "x", no_group); }},
        {"flatten_gallery_group", "vmk_flatten_gallery_group(context.get(),gallery_group.get(),&flat)",
         "vmk_flatten_gallery_group null null out", [&] { vmk::flatten_gallery_group(none, no_group); }},
        {"create_flat_data", "vmk_create_flat_data(length,&flat)", "vmk_create_flat_data i:-1 out",
         [&] { vmk::create_flat_data(-1); }},
        {"read_flat_data", "vmk_read_flat_data(context.get(),file_name,&flat)",
         "vmk_read_flat_data null s:x out", [&] { vmk::read_flat_data(none, "x"); }},
        {"write_flat_data", "vmk_write_flat_data(context.get(),file_name,fd)",
         "vmk_write_flat_data null s:x " + fd, [&] { vmk::write_flat_data(none, "x", no_bytes); }},
        {"flatten_face", "vmk_flatten_face(context.get(),face,&flat)", "vmk_flatten_face null null out",
         [&] { vmk::flatten_face(none, no_face); }},
        {"unflatten_face", "vmk_unflatten_face(context.get(),fd,&face)",
         "vmk_unflatten_face null " + fd + " out", [&] { vmk::unflatten_face(none, no_bytes); }},
        {"flatten_face_list", "vmk_flatten_face_list(context.get(),face_list,&flat)",
         "vmk_flatten_face_list null bytes:" + hex_record(face_list) + " out",
         [&] { vmk::flatten_face_list(none, face_list); }},
        {"unflatten_face_list", "vmk_unflatten_face_list(context.get(),fd,ptr.get())",
         "vmk_unflatten_face_list null " + fd + " out", [&] { vmk::unflatten_face_list(none, no_bytes); }},
        {"flatten_track_list", "vmk_flatten_track_list(context.get(),track_list,&flat)",
         "vmk_flatten_track_list null bytes:" + hex_record(track_list) + " out",
         [&] { vmk::flatten_track_list(none, track_list); }},
        {"unflatten_track_list", "vmk_unflatten_track_list(context.get(),fd,ptr.get())",
         "vmk_unflatten_track_list null " + fd + " out", [&] { vmk::unflatten_track_list(none, no_bytes); }},
        {"create_id_list", "vmk_create_id_list(length,ptr.get())", "vmk_create_id_list i:-1 out",
         [&] { vmk::create_id_list(-1); }},
    };
    // There are 2 rows for start-up, 29 for images, detection, tracking and faces (6 + 10 + 13),
    // and 55 for galleries, matrices, and groups with flat data and lists (27 + 14 + 14). A new
    // row has to raise the matching number.
    EXPECT_EQ(members.size(), 2u + 29u + 55u);

    std::string input;
    // The start-up row contributes three lines, so the 86 rows make 88 lines of input.
    for (member const& m : members)
        input += m.c_call + "\n";
    db_test::run_result const reference =
        vmk_test::run_python({VL_SOURCE_DIR "/tools/visimark/wrapper_codes.py", sdk, raw_library}, input);
    // Stops here if the script failed, since its output could then not be relied on as a list of
    // codes and the rows would report misleading differences.
    ASSERT_EQ(reference.status, 0) << reference.out;
    // The codes are separated by whitespace and read in step with the table.
    std::istringstream codes(reference.out);

    for (member const& m : members) {
        int expected = 0;
        // A start-up row answers its control lines too: the code of the call sits between them.
        if (m.c_call.rfind("init_sdk", 0) == 0) {
            // The three numbers answer init_sdk, the call and fini_sdk. The last is read as well,
            // since leaving it in the stream would shift the codes of the rows that follow.
            int start = -1, end = -1;
            codes >> start >> expected >> end;
            // If the client's start-up failed, the middle code might describe that failure and not
            // the refusal of the context.
            ASSERT_EQ(start, 0) << m.name << ": the reference could not start the library";
        } else {
            // A missing code would leave this row and the later ones with nothing to compare, so
            // the test ends.
            ASSERT_TRUE(codes >> expected) << "the reference stopped before " << m.name;
        }
        // Code 0 means the reference call succeeded; the row would then ask the wrapper for an
        // exception that has no cause.
        ASSERT_NE(expected, 0) << m.name << ": the library accepted the reference's call";
        // Takes the text from the library linked here for a code from the client's process, so the
        // wrapper is compared with the library's own wording and not with a copy in this test.
        char const* text = m.raw_image ? vmk_raw_image_error_message(expected) : vmk_error_message(expected);
        // Starts right before the call, so the entry counted below belongs to this row.
        db_test::captured_log log;
        try {
            m.call();
            // A call that returns is recorded as a failure, and the checks on the log still
            // follow.
            ADD_FAILURE() << m.name << ": nothing thrown, expected code " << expected;
        } catch (vmk::exception const& e) {
            int got = 0;
            if (m.raw_image) {
                // The table decides which class is right: a code of one set thrown as the other
                // class ends the test here, even if the numbers agree.
                auto const* error = dynamic_cast<vmk::raw_image_error const*>(&e);
                ASSERT_NE(error, nullptr) << m.name << " threw another class than vmk::raw_image_error";
                got = error->code();
            } else {
                auto const* error = dynamic_cast<vmk::error const*>(&e);
                ASSERT_NE(error, nullptr) << m.name << " threw another class than vmk::error";
                got = error->code();
            }
            EXPECT_EQ(got, expected) << m.name;
            EXPECT_STREQ(e.what(), text) << m.name;
        }
        auto const errors = log.sink->lines_with("ERROR: ");
        // Exactly one: a failure logged twice, or thrown without an entry, ends the test.
        ASSERT_EQ(errors.size(), 1u) << m.name;
        std::string const entry = errors[0];
        std::string const first_line = "Visimark Exception " + std::to_string(expected) + ": " + text + "\n";
        // Splits the entry at its first newline. For code 8 the first part would end in "Visimark
        // Exception 8: Null gallery", and the second is the TAB with the call text.
        std::size_t const end_of_first = entry.find('\n');
        ASSERT_NE(end_of_first, std::string::npos) << m.name << ": " << entry;
        // Only the end of the first line is compared, because the entry has more text, such as its
        // level, before the message. The newline is part of both sides.
        EXPECT_TRUE(entry.substr(0, end_of_first + 1).ends_with(first_line)) << m.name << ": " << entry;
        // The rest must match completely, so anything after the newline that follows the call text
        // fails.
        EXPECT_EQ(entry.substr(end_of_first + 1), std::string("\t") + m.call_text + "\n") << m.name;
    }
    // The edits refused before the library looked at the handles left their owners as they were.
    EXPECT_EQ(edited_gallery.get(), reinterpret_cast<vmk_gallery_struct*>(&gallery_cell));
    // An armed deleter still releases its handle, so the refused edits did not take the release
    // away from the owner.
    EXPECT_TRUE(boost::get_deleter<vmk::free_gallery>(edited_gallery)->armed);
}

} // namespace
