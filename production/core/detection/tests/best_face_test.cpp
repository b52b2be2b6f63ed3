// The best-face search over the generator's models (FACEGEN_MODELS): the face models of preset "profile",
// which fire at one window of the "square" scene (and, one octave up, of the scene at twice its size) and,
// with the side-view model, at one window of the "profile" scene, with the landmark models of preset
// "always", which fire at every position, or of preset "never".

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/detector.hpp"
#include "core/detection/landmark_detector.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/object_array_manipulation.hpp"
#include "core/detection/pose_determination.hpp"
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

struct placed_scene_t {
    char const* scene;
    int x;
    int y;
};

// Scenes placed on the scenes' mid grey. Their places are multiples of 8, so that a scene drawn at twice
// its size meets the first-stage grid one octave up as the scene meets it at level 0.
boost::shared_ptr<Image> canvas(int width, int height, std::initializer_list<placed_scene_t> scenes) {
    Byte_Matrix out(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.row(y)[x] = 128;
    for (placed_scene_t const& p : scenes) {
        Byte_Matrix const scene = read_pgm(models_dir() + "/scenes/" + p.scene + ".pgm");
        Rect_Generic<int> const r = scene.get_rect();
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x)
                out.row(y + p.y)[x + p.x] = scene.row(y)[x];
    }
    return gray(out);
}

// Two frontal faces, at scale 1 and at scale 2.
boost::shared_ptr<Image> two_faces() {
    return canvas(384, 256, {{"square", 0, 64}, {"square_scale2", 128, 0}});
}

// The two frontal faces and a larger side view, whose quality ranks it first.
boost::shared_ptr<Image> three_faces() {
    return canvas(640, 256, {{"square", 0, 64}, {"square_scale2", 128, 0}, {"profile_scale2", 384, 0}});
}

float quality(Object const& face, float max_yaw) {
    return object_array_manipulation::compute_quality(face.detection, max_yaw, true, 2.0f, 0.8f, 1.0f, 0.2f,
                                                      0.0f);
}

class BestFace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (models_dir().empty()) GTEST_SKIP() << "FACEGEN_MODELS is not set";
        Detection_Model_Manager& manager =
            Detection_Model_Manager::instance(models_dir() + "/profile", "detection");
        manager.clear_models();
        manager.set_models_directory(models_dir() + "/profile");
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
    detection_parameters_t parameters;
    boost::shared_ptr<Image> const two = two_faces();
    boost::shared_ptr<Image> const three = three_faces();

    // What the search finds, ranked as the best-face search ranks it. The face at scale 1 lies below the
    // quality's size floor (level 2): quality -1, ranked last, and still tried when more faces are asked for.
    Array<Object> const ranked_two =
        object_array_manipulation::sort_by_quality(faces_->search_image(two, parameters).to_array(), 36.0f);
    ASSERT_EQ(ranked_two.size(), 2);
    ASSERT_EQ(ranked_two[0].detection.scale_factor, 2.0f);
    ASSERT_EQ(ranked_two[1].detection.scale_factor, 1.0f);
    EXPECT_EQ(quality(ranked_two[1], 36.0f), -1.0f);

    // The side view: larger, more confident and within a yaw limit of 90, so it ranks first; its sector's
    // landmarks hold neither the left eye nor the nose base, so it fails the landmark test.
    Array<Object> const ranked_three =
        object_array_manipulation::sort_by_quality(faces_->search_image(three, parameters).to_array(), 90.0f);
    ASSERT_EQ(ranked_three.size(), 3);
    Object side = ranked_three[0];
    ASSERT_EQ(pose_determination::yaw_sector_from_yaw(side.detection.yaw), 4) << "yaw " << side.detection.yaw;
    ASSERT_GT(side.detection.scale_factor, 2.0f);
    ASSERT_GT(quality(side, 90.0f), quality(ranked_three[1], 90.0f));
    ASSERT_EQ(ranked_three[1].detection.scale_factor, 2.0f);
    ASSERT_EQ(ranked_three[2].detection.scale_factor, 1.0f);
    Landmark_Detector::parameters_t wide;
    wide.enabled = true;
    wide.max_yaw = 90.0f;
    always->detect_landmarks(three, wide, side);
    ASSERT_EQ(side.landmarks.count(), 5) << "the side view is searched and gets its sector's landmarks";
    ASSERT_FALSE(side.can_use_landmark_pose_determination());

    struct case_t {
        char const* what;
        bool side_view;
        float max_yaw;
        int max_faces;
        std::vector<float> scales; // of the faces returned, in order
    };
    case_t const cases[] = {
        {"two frontal faces, one asked for", false, 36.0f, 1, {2.0f}},
        {"two frontal faces, two asked for", false, 36.0f, 2, {2.0f, 1.0f}},
        {"two frontal faces, five asked for", false, 36.0f, 5, {2.0f, 1.0f}},
        {"none asked for", false, 36.0f, 0, {}},
        {"the best face fails the landmark test, one asked for", true, 90.0f, 1, {2.0f}},
        {"the best face fails the landmark test, two asked for", true, 90.0f, 2, {2.0f, 1.0f}},
        {"the best face fails the landmark test, five asked for", true, 90.0f, 5, {2.0f, 1.0f}},
    };
    for (case_t const& c : cases) {
        Landmark_Detector::parameters_t landmarks;
        landmarks.enabled = true;
        landmarks.max_yaw = c.max_yaw;
        Array<Object> const& ranked = c.side_view ? ranked_three : ranked_two;
        Array_List<Object> const best =
            faces_->detect(c.side_view ? three : two, parameters, landmarks, *always, c.max_faces);
        ASSERT_EQ(best.count(), int(c.scales.size())) << c.what;
        for (int i = 0; i < best.count(); ++i) {
            EXPECT_EQ(best[i].detection.scale_factor, c.scales[std::size_t(i)]) << c.what << ": face " << i;
            EXPECT_TRUE(best[i].can_use_landmark_pose_determination()) << c.what;
            EXPECT_EQ(best[i].landmarks.count(), 3) << c.what;
            // Boosted by its landmarks after the search.
            for (Object const& found : ranked) {
                if (found.detection.scale_factor == best[i].detection.scale_factor) {
                    EXPECT_EQ(best[i].detection.confidence, found.detection.confidence + 1.21f) << c.what;
                }
            }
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
