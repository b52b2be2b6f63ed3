// Detection, templates and comparison through the wrappers on the composed models, against the ctypes
// client making the same calls on the same pixels; the library's codes and texts on the way.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "vmk/context.hpp"
#include "vmk/faces.hpp"
#include "vmk/galleries.hpp"
#include "vmk_test_support.hpp"

namespace {

// Writes the bit pattern without leading zeros, so 1.0f becomes 3f800000 and 0.0f becomes 0. Text
// comparison is then exact, with no decimal rounding to hide a difference in the last bit.
std::string hex_float(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    std::ostringstream o;
    o << std::hex << bits;
    return o.str();
}

// Holds one set of models and two contexts, one for detecting and one for comparing. Members are
// destroyed in reverse order, so both contexts are released before the models they were made from.
class Detection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (vmk_test::models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
        // Built here and not as a plain member, so that nothing is composed when the test is
        // skipped.
        models_ = std::make_unique<vmk_test::composed_models>();
        ASSERT_TRUE(models_->ok()) << models_->output();
        // The path is read when the library starts, so it has to be set before the first context
        // is requested.
        vmk::set_models_path(models_->path().c_str());
        detection_ = vmk::initialize_context(vmk_test::scene_detection_settings());
        recognition_ = vmk::initialize_context(vmk_test::comparison_settings());
    }

    std::unique_ptr<vmk_test::composed_models> models_;
    vmk::context_type detection_, recognition_;
};

TEST_F(Detection, FindsThePlantedFaceAsTheDirectCallsDo) {
    // Picture size and the other scene arguments grow together, giving pictures of 150 x 140, 300
    // x 280 and 600 x 560.
    for (int const scale : {1, 2, 4}) {
        vmk_test::grey_picture const picture =
            vmk_test::square_scene(150 * scale, 140 * scale, 8 * scale, 4 * scale, scale);
        db_test::captured_log log;
        boost::shared_ptr<vmk_face_list_type> faces =
            vmk::detect_faces(detection_, vmk_test::image_of(picture));
        // An ASSERT, because faces[0] is read below.
        ASSERT_EQ(faces->length, 1) << "scale " << scale;
        EXPECT_EQ(vmk_test::count_of(log, "TRACE: \t\t\tvmk_detect_faces: 1 faces"), 1u);
        // Points into the list, so faces has to stay alive while face is used.
        vmk_face_struct* face = faces->faces[0];
        vmk_face_attributes_type const attr = vmk::get_face_attributes(face);
        // got grows line by line into the text the script is expected to print; order, spacing and
        // line ends matter.
        std::string got = "faces 1\nattributes " + hex_float(attr.position.x) + ' ' +
                          hex_float(attr.position.y) + ' ' + hex_float(attr.width) + ' ' +
                          hex_float(attr.height) + ' ' + hex_float(attr.confidence) + ' ' +
                          std::to_string(attr.num_landmarks) + '\n';
        boost::shared_ptr<vmk_landmark_list_type> marks = vmk::get_face_landmarks(face);
        EXPECT_EQ(marks->length, attr.num_landmarks);
        bool seen[3] = {};
        for (int i = 0; i < marks->length; ++i) {
            vmk_landmark_type const& m = marks->landmarks[i];
            // The range check keeps other categories from indexing outside seen.
            if (m.category >= 0 && m.category < 3) seen[m.category] = true;
            // Categories 0 and 1 enter the compared text with their positions; for category 2 just
            // its presence is checked.
            if (m.category == 0 || m.category == 1)
                got += "landmark " + std::to_string(m.category) + ' ' + hex_float(m.position.x) + ' ' +
                       hex_float(m.position.y) + '\n';
        }
        EXPECT_TRUE(seen[0] && seen[1] && seen[2]) << "scale " << scale;
        bool const has_template = vmk::face_has_template(detection_, face);
        EXPECT_TRUE(has_template);
        got += std::string("template ") + (has_template ? "1" : "0") + '\n';

        // The face passes from the detection context to the recognition context as bytes, and the
        // copy is what gets compared.
        stdx::binary const flat = vmk::flatten_face(detection_, face);
        vmk::face_ptr const copy = vmk::unflatten_face(recognition_, flat);
        vmk::gallery_ptr query = vmk::create_gallery(recognition_);
        vmk::gallery_ptr target = vmk::create_gallery(recognition_);
        // The same copy goes into both galleries, under 1 in the query and 2 in the target, which
        // is why the score is asked for 1 and 2.
        vmk::add_face(recognition_, query, copy.get(), 1, 1);
        vmk::add_face(recognition_, target, copy.get(), 2, 2);
        vmk::similarity_matrix_ptr const matrix = vmk::compare_galleries(recognition_, query, target);
        got += "score " + hex_float(vmk::get_face_similarity_score(recognition_, matrix, 1, 2)) + '\n';

        db_test::temp_dir dir;
        // The script gets the same pixels through a file, along with the library and models used
        // here.
        vmk_test::write_pgm(dir.file("picture.pgm"), picture);
        db_test::run_result const r = vmk_test::run_python(
            {VL_SOURCE_DIR "/tools/visimark/wrapper_detection_reference.py",
             vmk_test::env_or_empty("VMK_SDK_LIBRARY"), models_->path(), dir.file("picture.pgm")},
            "");
        // Checked first, so that a script that failed is reported with its own output and not as a
        // difference in results.
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(got, r.out) << "scale " << scale;
    }
}

TEST_F(Detection, AnEmptyPictureGivesAnEmptyListThatReleasesNothing) {
    db_test::captured_log log;
    {
        // The inner block releases the list before the log is counted.
        boost::shared_ptr<vmk_face_list_type> faces =
            vmk::detect_faces(detection_, vmk_test::image_of(vmk_test::square_scene(64, 64, 200, 200, 1)));
        EXPECT_EQ(faces->length, 0);
    }
    EXPECT_EQ(vmk_test::count_of(log, "TRACE: \t\t\tvmk_detect_faces: 0 faces"), 1u);
    // An empty list must not be handed to the library's free call, so no such line may appear.
    EXPECT_EQ(vmk_test::count_of(log, "vmk_free_face_list"), 0u);
    {
        boost::shared_ptr<vmk_face_list_type> faces =
            vmk::detect_faces(detection_, vmk_test::image_of(vmk_test::square_scene(150, 140, 8, 4, 1)));
        EXPECT_EQ(faces->length, 1);
        // The list is still held here, so the free call may come only after the closing brace.
        EXPECT_EQ(vmk_test::count_of(log, "vmk_free_face_list"), 0u);
    }
    // Exactly one for the whole test, which covers the empty list above as well.
    EXPECT_EQ(vmk_test::count_of(log, "TRACE: \t\t\tvmk_free_face_list"), 1u);
}

TEST_F(Detection, CodesCarryTheLibrarysTexts) {
    db_test::captured_log log;
    // The null gallery is passed on to the library, whose code and text come back in the exception
    // and the log.
    EXPECT_THROW(vmk::get_num_faces(recognition_, vmk::gallery_ptr()), vmk::error);
    EXPECT_EQ(vmk_test::count_of(log, "ERROR: Visimark Exception 8: Null gallery\n"
                                      "\tvmk_get_num_faces(context.get(),gallery.get(),&result)\n"),
              1u);
    vmk::gallery_ptr const a = vmk::create_gallery(recognition_);
    vmk::gallery_ptr const b = vmk::create_gallery(recognition_);
    try {
        // Both galleries are valid and come from the recognition context; the context passed here
        // has no comparison enabled, and that alone causes the error.
        vmk::compare_galleries(detection_, a, b);
        ADD_FAILURE() << "a detection context compared galleries";
    } catch (vmk::error const& e) {
        EXPECT_EQ(e.code(), 98);
        // what() holds the library's text without the code or the call, which the log entry adds.
        EXPECT_STREQ(e.what(), "Requires context with comparison enabled");
    }
}

} // namespace
