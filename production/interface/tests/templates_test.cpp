// Templates and dispersed faces through the exported calls, over generated recognition models of the
// constant family beside the "pattern" detection models (tracking contexts need a detector): which faces
// can give templates, extraction and removal, the recognizer type a face's templates belong to, and the
// choice of faces spread over a track.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/detection/model_category.hpp"
#include "core/recognition/models/tests/facegen.hpp"
#include "shared_internals.hpp"

namespace fs = std::filesystem;

namespace {

// A face at (100, 90) whose first landmarks are the given categories, at plausible eye and nose places.
Object face_with(std::vector<int> const& categories, bool pose_mark, float yaw = 0.0f) {
    Object face;
    face.detection.x = 100;
    face.detection.y = 90;
    face.detection.scale_factor = 2;
    face.detection.width = 32;
    face.detection.height = 40;
    face.detection.yaw = yaw;
    face.detection.confidence = 2;
    // The angle is stored in both the detection and the tracked object, so it is the same
    // whichever of them is read.
    face.tracked_object.yaw = yaw;
    for (int category : categories) {
        Detected_Object landmark;
        landmark.model_category = category;
        landmark.scale_factor = 1;
        // Puts the eyes at (88, 80) and (112, 80), evenly about the face's x of 100, and the nose
        // at (100, 100). Any other category lands at (100, 80).
        landmark.x = category == CATEGORY_LEFT_EYE ? 88.0f : category == CATEGORY_RIGHT_EYE ? 112.0f : 100.0f;
        landmark.y = category == CATEGORY_NOSE_BASE ? 100.0f : 80.0f;
        face.landmarks.append(landmark);
    }
    face.used_landmark_pose_determination = pose_mark;
    return face;
}

// The order is part of the value: the cases below show that swapped eyes or a leading nose give no
// templates.
std::vector<int> const eyes_and_nose = {CATEGORY_LEFT_EYE, CATEGORY_RIGHT_EYE, CATEGORY_NOSE_BASE};

// Each test gets its own scratch model folder, a freshly started SDK and one textured image. The
// folder must be complete before the SDK is started, and the SDK must be running before any
// context is made.
class TemplateCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        char const* models = std::getenv("FACEGEN_MODELS");
        if (models == nullptr) {
            // This leaves SetUp and skips the test body, but TearDown still runs. The image handle
            // is null then, which vmk_free_image accepts.
            GTEST_SKIP() << "FACEGEN_MODELS is not set";
        }
        static char const* const names[] = {
            "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
            "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
            "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};
        std::string description = R"({"models": [)";
        // The count 9 must match the number of names above. A comma goes before each entry but the
        // first, so the text becomes a valid JSON array.
        for (int i = 0; i < 9; ++i) {
            description +=
                std::string(i ? "," : "") + R"({"name": ")" + names[i] + R"(", "family": "constant"})";
        }
        facegen::write_text(dir_ / "nine.json", description + "]}");
        ASSERT_EQ(facegen::run("describe " + (dir_ / "nine.json") + " " + dir_.str()), 0);
        fs::create_directory_symlink(fs::path(models) / "pattern" / "detection", dir_ / "detection");
        // Comes after the generator run and the link, because both the recognition and the
        // detection models are looked for under this folder.
        ASSERT_EQ(vmk_initialize_sdk(dir_.str().c_str()), 0);
        // A textured picture for extraction.
        vmk_raw_image_type raw{};
        // The face from face_with is centred at (100, 90), the middle of these 200 by 180 pixels,
        // so it lies well inside the picture.
        ASSERT_EQ(vmk_raw_image_create(&raw, 200, 180, 0), 0);
        for (int y = 0; y < 180; ++y) {
            for (int x = 0; x < 200; ++x) {
                // Values stay between 20 and 219 and so fit a byte. For x = 10 and y = 5 the sum
                // is 425, the remainder 25 and the pixel 45.
                raw.data[y * raw.bytes_per_line + x] =
                    static_cast<unsigned char>((x * 37 + y * 11) % 200 + 20);
            }
        }
        ASSERT_EQ(vmk_create_image(raw, &image_), 0);
        vmk_raw_image_free(raw);
    }
    // The tests do not finalise their contexts one by one; they are left to vmk_finalize_sdk.
    void TearDown() override {
        vmk_free_image(image_);
        vmk_finalize_sdk();
    }

    // Recognizer 0 is the frontal one and 1 the multi-pose one. Extraction, comparison and
    // thumbnails are written either way, so the defaults cannot leave one on; detection and
    // tracking are touched only when tracking is asked for. The check is EXPECT because ASSERT
    // needs a function that returns void.
    vmk_context_struct* context(int recognizer, bool extraction = true, bool comparison = false,
                                bool thumbnails = false, bool tracking = false) {
        vmk_settings_type settings = vmk_get_default_settings();
        settings.recognizer = recognizer;
        settings.extraction_enabled = extraction ? 1 : 0;
        settings.comparison_enabled = comparison ? 1 : 0;
        settings.automatic_thumbnail_extraction = thumbnails ? 1 : 0;
        if (tracking) {
            settings.detection_enabled = 1;
            settings.tracking_enabled = 1;
        }
        vmk_context_struct* made = nullptr;
        EXPECT_EQ(vmk_initialize_context(settings, &made), 0);
        return made;
    }

    facegen::scratch dir_{"interface_templates"};
    vmk_image_struct* image_ = nullptr;
};

TEST_F(TemplateCalls, WhichFacesGiveTemplates) {
    struct case_t {
        char const* what;
        std::vector<int> categories;
        bool pose_mark;
        int recognizer;
        int expected;
    };
    // The first three rows share their landmarks and isolate the pose mark: the frontal recognizer
    // does without it, the multi-pose one does not. The last three rows carry the mark, so they
    // fail on the number or order of landmarks alone.
    case_t const cases[] = {
        {"eyes and nose, multi-pose with the pose mark", eyes_and_nose, true, 1, 1},
        {"eyes and nose, frontal without the mark", eyes_and_nose, false, 0, 1},
        {"multi-pose without the pose mark", eyes_and_nose, false, 1, 0},
        {"two landmarks", {CATEGORY_LEFT_EYE, CATEGORY_RIGHT_EYE}, true, 1, 0},
        {"eyes swapped", {CATEGORY_RIGHT_EYE, CATEGORY_LEFT_EYE, CATEGORY_NOSE_BASE}, true, 1, 0},
        {"nose first", {CATEGORY_NOSE_BASE, CATEGORY_LEFT_EYE, CATEGORY_RIGHT_EYE}, true, 0, 0},
    };
    // The position in this array is the recognizer number, so a case's recognizer picks its
    // context directly.
    vmk_context_struct* contexts[2] = {context(0), context(1)};
    for (case_t const& c : cases) {
        Object face = face_with(c.categories, c.pose_mark);
        // The handle refers to a face on the stack, so it must not be passed to vmk_free_face.
        vmk_face_struct* handle = handle_of(&face);
        // Starts at -1, which is neither answer, so a call that succeeded without writing would be
        // noticed.
        std::int32_t result = -1;
        ASSERT_EQ(vmk_is_template_extractable(contexts[c.recognizer], handle, &result), 0) << c.what;
        EXPECT_EQ(result, c.expected) << c.what;
        // Extraction succeeds either way; only an extractable face gets templates.
        ASSERT_EQ(vmk_extract_face_template(contexts[c.recognizer], image_, &handle), 0) << c.what;
        ASSERT_EQ(vmk_face_has_template(contexts[c.recognizer], handle, &result), 0) << c.what;
        EXPECT_EQ(result, c.expected) << c.what;
        // Looks at the object itself, so the exported answer and the stored templates have to
        // agree.
        EXPECT_EQ(face.templates.count() > 0, c.expected == 1) << c.what;
    }
}

TEST_F(TemplateCalls, ExtractionKeepsReplacesAndRemoves) {
    vmk_context_struct* multi_pose = context(1);
    vmk_context_struct* frontal = context(0, true, true);
    // With the pose mark set, the same face can give templates to both recognizers, which the
    // replacement below depends on.
    Object face = face_with(eyes_and_nose, true);
    vmk_face_struct* handle = handle_of(&face);
    ASSERT_EQ(vmk_extract_face_template(multi_pose, image_, &handle), 0);
    ASSERT_GT(face.templates.count(), 0);
    // The buffer address stands for identity: if it is unchanged after the second call, the
    // templates were not made again.
    auto const first = face.templates.buffer();
    ASSERT_EQ(vmk_extract_face_template(multi_pose, image_, &handle), 0);
    EXPECT_EQ(face.templates.buffer(), first) << "a second extraction keeps the first templates";
    std::int32_t count = 0;
    ASSERT_EQ(vmk_private_get_num_templates(multi_pose, handle, &count), 0);
    EXPECT_EQ(count, face.templates.count());

    // Another recognizer: the templates are not its own, and its extraction replaces them.
    std::int32_t has = -1;
    ASSERT_EQ(vmk_face_has_template(frontal, handle, &has), 0);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(vmk_extract_face_template(frontal, image_, &handle), 0);
    EXPECT_NE(face.templates.buffer(), first);
    EXPECT_EQ(face.template_type, TEMPLATE_TYPE_FRONTAL_22_B);
    ASSERT_EQ(vmk_face_has_template(frontal, handle, &has), 0);
    EXPECT_EQ(has, 1);

    // A face inside a gallery keeps its templates.
    face.id = 4;
    // Both ways of losing the templates are refused with 118: removal, and extraction by the other
    // recognizer, which would otherwise replace them.
    EXPECT_EQ(vmk_remove_face_template(frontal, &handle), 118);
    EXPECT_EQ(vmk_extract_face_template(multi_pose, image_, &handle), 118);
    EXPECT_EQ(face.template_type, TEMPLATE_TYPE_FRONTAL_22_B);
    // With the id back at -1 the face no longer counts as being in a gallery, and the removal
    // refused above goes through.
    face.id = -1;

    ASSERT_EQ(vmk_remove_face_template(frontal, &handle), 0);
    ASSERT_EQ(vmk_face_has_template(frontal, handle, &has), 0);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(face.template_type, TEMPLATE_TYPE_NONE);
}

TEST_F(TemplateCalls, AutomaticThumbnailsComeWithExtraction) {
    vmk_context_struct* with_thumbnails = context(1, true, false, true);
    Object face = face_with(eyes_and_nose, true);
    vmk_face_struct* handle = handle_of(&face);
    ASSERT_EQ(vmk_extract_face_template(with_thumbnails, image_, &handle), 0);
    EXPECT_TRUE(face.has_thumbnail());
    // Without the setting no thumbnail is cut.
    Object plain = face_with(eyes_and_nose, true);
    vmk_face_struct* plain_handle = handle_of(&plain);
    ASSERT_EQ(vmk_extract_face_template(context(1), image_, &plain_handle), 0);
    EXPECT_FALSE(plain.has_thumbnail());
}

TEST_F(TemplateCalls, ArgumentsAndRequirementsInTheirOrder) {
    vmk_context_struct* extraction = context(1);
    vmk_context_struct* comparison = context(1, false, true);
    vmk_context_struct* neither = context(1, false, false);
    Object face = face_with(eyes_and_nose, true);
    vmk_face_struct* handle = handle_of(&face);
    vmk_face_struct* null_face = nullptr;
    std::int32_t result = 0;
    // The face and the destination are good here, so 97 can only come from the context, which has
    // extraction switched off.
    EXPECT_EQ(vmk_is_template_extractable(comparison, handle, &result), 97);
    // When several arguments are wrong, the code shows which check comes first: here the face's 7
    // wins over the destination's 11.
    EXPECT_EQ(vmk_is_template_extractable(extraction, nullptr, nullptr), 7);
    EXPECT_EQ(vmk_is_template_extractable(extraction, handle, nullptr), 11);
    EXPECT_EQ(vmk_extract_face_template(comparison, image_, &handle), 97);
    // The image is checked before the face pointer, so 6 is returned although both are null.
    EXPECT_EQ(vmk_extract_face_template(extraction, nullptr, nullptr), 6);
    EXPECT_EQ(vmk_extract_face_template(extraction, image_, nullptr), 11);
    // A null pointer to the handle gives 11, while a valid pointer to a null handle gives 7.
    EXPECT_EQ(vmk_extract_face_template(extraction, image_, &null_face), 7);
    // With extraction and comparison both off the call is refused with 99. Comparison alone passes
    // this check, and the next two calls get as far as their arguments.
    EXPECT_EQ(vmk_remove_face_template(neither, &handle), 99);
    EXPECT_EQ(vmk_remove_face_template(comparison, nullptr), 11);
    EXPECT_EQ(vmk_remove_face_template(comparison, &null_face), 7);
    EXPECT_EQ(vmk_face_has_template(neither, handle, &result), 99);
    EXPECT_EQ(vmk_face_has_template(comparison, nullptr, nullptr), 7);
    EXPECT_EQ(vmk_face_has_template(comparison, handle, nullptr), 11);
}

// A track whose faces sit at the frames given, each recognizable unless listed; the one at frontal_frame
// has the smallest yaw.
Track track_of(int id, std::vector<int> const& frames, int frontal_frame,
               std::vector<int> const& unusable = {}) {
    Track track;
    track.id = id;
    track.objects = Array<Object>(static_cast<int>(frames.size()));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        int const frame = frames[i];
        bool const usable = std::find(unusable.begin(), unusable.end(), frame) == unusable.end();
        // An unusable frame gets no landmarks and so cannot give templates. The yaw is 0.5 at
        // frontal_frame and otherwise 2, 3 or 4 by frame % 3, for example 3 for frame 7, so the
        // frontal frame is the only smallest.
        Object face = face_with(usable ? eyes_and_nose : std::vector<int>{}, true,
                                frame == frontal_frame ? 0.5f : 2.0f + static_cast<float>(frame % 3));
        // The assignment goes through the base reference, so only the Detected_Object part is
        // overwritten; the track id and frame number follow separately.
        static_cast<Detected_Object&>(face.tracked_object) = face.detection;
        face.tracked_object.track_id = id;
        face.tracked_object.frame_number = frame;
        track.objects[static_cast<int>(i)] = face;
    }
    return track;
}

// A refused list has length -1, for which the loop does not run, so the result is empty and
// matches a case that expects no frames.
std::vector<int> frames_of(vmk_face_list_type const& faces) {
    std::vector<int> out;
    for (int i = 0; i < faces.length; ++i) {
        out.push_back(face_of(faces.faces[i])->tracked_object.frame_number);
    }
    return out;
}

TEST_F(TemplateCalls, DispersedFacesOfOneTrack) {
    vmk_context_struct* tracking = context(1, true, false, false, true);
    Array<Track> tracks(1);
    tracks[0] = track_of(3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4);
    vmk_track_list_type list{};
    to_track_list(tracks, &list);
    struct case_t {
        int max;
        vmk_error_type code;
        std::vector<int> frames;
    };
    // With at most 3 faces, frame 4 has the smallest yaw, 9 lies five frames from it and 0 four,
    // and the three come back in frame order. A maximum of 20 returns all ten faces, while 0 is
    // refused with 71.
    for (case_t const& c : {case_t{3, 0, {0, 4, 9}}, case_t{1, 0, {4}},
                            case_t{20, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, case_t{0, 71, {}}}) {
        vmk_face_list_type faces{};
        ASSERT_EQ(vmk_get_dispersed_faces_from_track(tracking, list.tracks[0], c.max, &faces), c.code)
            << c.max;
        EXPECT_EQ(frames_of(faces), c.frames) << "maximum " << c.max;
        // A refused call sets the length to -1 instead of leaving the 0 it started with, and that
        // form goes through the release as well.
        if (c.code != 0) {
            EXPECT_EQ(faces.length, -1);
        }
        vmk_free_face_list(faces);
    }
    vmk_face_list_type faces{};
    EXPECT_EQ(vmk_get_dispersed_faces_from_track(tracking, list.tracks[0], 3, nullptr), 11);
    // The recognizer is the same, but this context was made without asking for tracking, and the
    // call is refused with 96.
    EXPECT_EQ(vmk_get_dispersed_faces_from_track(context(1), list.tracks[0], 3, &faces), 96);
    vmk_free_track_list(list);

    // No recognizable face: an empty list.
    tracks[0] = track_of(3, {0, 1, 2}, 1, {0, 1, 2});
    // The previous list was released just above, so the conversion may overwrite the record.
    to_track_list(tracks, &list);
    ASSERT_EQ(vmk_get_dispersed_faces_from_track(tracking, list.tracks[0], 3, &faces), 0);
    EXPECT_EQ(faces.length, 0);
    EXPECT_EQ(faces.faces, nullptr);
    vmk_free_track_list(list);
}

TEST_F(TemplateCalls, DispersedFacesOfATrackListAsPositions) {
    vmk_context_struct* tracking = context(1, true, false, false, true);
    Array<Track> tracks(2);
    tracks[0] = track_of(11, {2, 3, 4, 5}, 3);
    // The two tracks share frames 3, 4 and 5, so a face's place within a frame can differ from 0.
    tracks[1] = track_of(12, {3, 4, 5, 6, 7}, 7);
    vmk_track_list_type list{};
    to_track_list(tracks, &list);
    vmk_dispersed_results_type results{};
    ASSERT_EQ(vmk_get_dispersed_faces_from_track_list(tracking, list, 2, &results), 0);
    // Track 0 gives frames 3 and 5 (nearest picks 3, farthest from it 5); track 1 gives 7 and 3. Sorted by
    // frame, then by the face's place in its frame (track 0's face comes first in a frame it shares).
    ASSERT_EQ(results.length, 4);
    // The three arrays run in parallel: entry k of each describes the same chosen face.
    std::vector<int> const frames(results.frame_numbers, results.frame_numbers + 4);
    std::vector<int> const faces(results.face_indices, results.face_indices + 4);
    std::vector<int> const tracks_of(results.track_indices, results.track_indices + 4);
    EXPECT_EQ(frames, (std::vector<int>{3, 3, 5, 7}));
    // Frame 3 was chosen for both tracks, at places 0 and 1. In frame 5 only track 0's face was
    // chosen, and in frame 7 track 1 stands alone, so both are at place 0.
    EXPECT_EQ(faces, (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(tracks_of, (std::vector<int>{0, 1, 0, 1}));
    vmk_free_dispersed_results(results);

    EXPECT_EQ(vmk_get_dispersed_faces_from_track_list(tracking, list, 0, &results), 71);
    EXPECT_EQ(results.length, -1);
    EXPECT_EQ(vmk_get_dispersed_faces_from_track_list(tracking, list, 2, nullptr), 11);

    // A frame entry that holds no face of the track is a mismatch.
    vmk_face_list_type& frame7 = list.faces_per_frame[7 - 2];
    // The lowest frame of the tracks is 2, so frame 7 sits at index 5. Its only face belongs to
    // track 1; with a face of track 0 put there instead, the face chosen for track 1 can no longer
    // be found.
    vmk_face_struct* const kept = frame7.faces[0];
    frame7.faces[0] = list.tracks[0].tracked_faces.faces[0];
    EXPECT_EQ(vmk_get_dispersed_faces_from_track_list(tracking, list, 2, &results), 80);
    // Nothing partial is left after the mismatch: the length is -1 and the frame array is null.
    EXPECT_EQ(results.length, -1);
    EXPECT_EQ(results.frame_numbers, nullptr);
    // Put back before the release, so the list gives up exactly the faces it was built with.
    frame7.faces[0] = kept;
    vmk_free_track_list(list);

    // Tracks without recognizable faces contribute nothing.
    tracks[0] = track_of(11, {2, 3}, 3, {2, 3});
    tracks[1] = track_of(12, {3, 4}, 4, {3, 4});
    to_track_list(tracks, &list);
    ASSERT_EQ(vmk_get_dispersed_faces_from_track_list(tracking, list, 2, &results), 0);
    // Finding nothing is a success with length 0 and three null arrays, unlike a refusal, which
    // gives -1.
    EXPECT_EQ(results.length, 0);
    EXPECT_EQ(results.frame_numbers, nullptr);
    EXPECT_EQ(results.face_indices, nullptr);
    EXPECT_EQ(results.track_indices, nullptr);
    vmk_free_track_list(list);
}

} // namespace
