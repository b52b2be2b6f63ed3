// The best-face search over the generator's models (FACEGEN_MODELS): the face models of preset "pattern",
// which fire at one window of the "square" scene (and, one octave up, of the scene at twice its size),
// with the landmark models of preset "always", which fire at every position, or of preset "never".

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/detection/detector.hpp"
#include "core/detection/landmark_detector.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/object_array_manipulation.hpp"
#include "core/types/image.hpp"

namespace best_face_test_cases {

namespace {

std::string models_dir() {
    char const* dir = std::getenv("FACEGEN_MODELS");
    return dir ? dir : "";
}

Byte_Matrix read_pgm(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    Byte_Matrix m(width, height);
    for (int y = 0; y < height; ++y)
        in.read(reinterpret_cast<char*>(m.row(y)), width);
    return m;
}

boost::shared_ptr<Image> gray(Byte_Matrix const& m) {
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
}

// The square scene beside the scene at twice its size, on the scenes' mid grey: two faces, one at scale 1
// and one at scale 2.
boost::shared_ptr<Image> two_faces() {
    Byte_Matrix const small = read_pgm(models_dir() + "/scenes/square.pgm");
    Byte_Matrix const large = read_pgm(models_dir() + "/scenes/square_scale2.pgm");
    Byte_Matrix canvas(384, 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 384; ++x)
            canvas.row(y)[x] = 128;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            canvas.row(y + 64)[x] = small.row(y)[x];
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            canvas.row(y)[x + 128] = large.row(y)[x];
    return gray(canvas);
}

class BestFace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
        Detection_Model_Manager& manager =
            Detection_Model_Manager::instance(models_dir() + "/pattern", "detection");
        manager.clear_models();
        manager.set_models_directory(models_dir() + "/pattern");
        faces_ = std::make_unique<Detector>(manager.get_models(Detection_Model_Manager::GROUP_FACE));
    }
    static std::unique_ptr<Landmark_Detector> landmarks_from(char const* preset) {
        Detection_Model_Manager& manager = Detection_Model_Manager::instance("", "");
        manager.set_models_directory(models_dir() + "/" + preset);
        return std::make_unique<Landmark_Detector>(
            manager.get_models(Detection_Model_Manager::GROUP_LANDMARKS));
    }
    std::unique_ptr<Detector> faces_;
};

TEST_F(BestFace, TheBestPassingFacesInQualityOrder) {
    std::unique_ptr<Landmark_Detector> const always = landmarks_from("always");
    boost::shared_ptr<Image> const image = two_faces();
    detection_parameters_t parameters;
    Landmark_Detector::parameters_t landmarks;
    landmarks.enabled = true;
    landmarks.max_yaw = 36.0f;

    // What the search finds, ranked as the best-face search ranks it.
    Array_List<Object> const found = faces_->search_image(image, parameters);
    ASSERT_EQ(found.count(), 2);
    Array<Object> const ranked =
        object_array_manipulation::sort_by_quality(found.to_array(), landmarks.max_yaw);
    // The face at scale 1 lies below the quality's size floor (level 2): quality -1, ranked last, and still
    // tried when a second face is asked for.
    ASSERT_EQ(ranked[0].detection.scale_factor, 2.0f);
    ASSERT_EQ(ranked[1].detection.scale_factor, 1.0f);
    EXPECT_EQ(object_array_manipulation::compute_quality(ranked[1].detection, 36.0f, true, 2.0f, 0.8f, 1.0f,
                                                         0.2f, 0.0f),
              -1.0f);

    struct case_t {
        int max_faces;
        int expected;
    };
    for (case_t const c : {case_t{1, 1}, case_t{2, 2}, case_t{5, 2}, case_t{0, 0}}) {
        Array_List<Object> const best = faces_->detect(image, parameters, landmarks, *always, c.max_faces);
        ASSERT_EQ(best.count(), c.expected) << "asked for " << c.max_faces;
        for (int i = 0; i < best.count(); ++i) {
            EXPECT_EQ(best[i].detection.scale_factor, ranked[i].detection.scale_factor) << "quality order";
            EXPECT_TRUE(best[i].can_use_landmark_pose_determination());
            EXPECT_EQ(best[i].landmarks.count(), 3);
            // Boosted by its landmarks after the search.
            EXPECT_EQ(best[i].detection.confidence, ranked[i].detection.confidence + 1.21f);
        }
    }
}

TEST_F(BestFace, NoFacePassesWithoutLandmarks) {
    std::unique_ptr<Landmark_Detector> const never = landmarks_from("never");
    detection_parameters_t parameters;
    Landmark_Detector::parameters_t landmarks;
    landmarks.enabled = true;
    landmarks.max_yaw = 90.0f;
    EXPECT_EQ(faces_->detect(two_faces(), parameters, landmarks, *never, 1).count(), 0);
}

TEST_F(BestFace, AFaceAtTheYawLimitIsNotKept) {
    // Models are cached by name: the landmark models of one preset per test.
    std::unique_ptr<Landmark_Detector> const always = landmarks_from("always");
    boost::shared_ptr<Image> const image = gray(read_pgm(models_dir() + "/scenes/square.pgm"));
    detection_parameters_t parameters;
    Array_List<Object> const found = faces_->search_image(image, parameters);
    ASSERT_EQ(found.count(), 1);
    float const yaw = std::fabs(found[0].detection.yaw);

    Landmark_Detector::parameters_t landmarks;
    landmarks.enabled = true;
    // The face's yaw exactly at the limit: it is searched and gets its landmarks, but is not kept.
    landmarks.max_yaw = yaw;
    EXPECT_EQ(faces_->detect(image, parameters, landmarks, *always, 1).count(), 0);
    landmarks.max_yaw = std::nextafter(yaw, 90.0f);
    Array_List<Object> const best = faces_->detect(image, parameters, landmarks, *always, 1);
    ASSERT_EQ(best.count(), 1);
    EXPECT_EQ(best[0].landmarks.count(), 3);
}

} // namespace

} // namespace best_face_test_cases
