// Track lists made from tracks built here, their release, and the inspection calls: the faces document read
// back with Python's XML parser, template counts and unshifted positions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "python_reference.hpp"
#include "shared_internals.hpp"

namespace fs = std::filesystem;

namespace {

// A tracked face of a track at a frame.
Object tracked_face(int track_id, int frame, float x, float confidence, float scale = 1.0f) {
    // The tracked box gets its own scale while the detection stays at 1, so summary sizes can only
    // match if they come from the tracked box. With scale 1.5 the tracked width is 32 * 1.5 = 48,
    // and the detection's would still be 32.
    Object face;
    face.detection.x = x;
    face.detection.scale_factor = 1.0f;
    face.detection.width = 32;
    face.detection.height = 40;
    Tracked_Object& t = face.tracked_object;
    t.x = x;
    // Twice x, so a summary that mixed up the two coordinates would fail its checks.
    t.y = 2.0f * x;
    t.width = 32;
    t.height = 40;
    t.scale_factor = scale;
    t.confidence = confidence;
    t.track_id = track_id;
    t.frame_number = frame;
    return face;
}

// A track with one face per frame, both end frames included, whose position, confidence and scale
// all grow with the frame. For id 9 over frames 5 to 9, x runs 59, 69, ... 99, confidence 1.0 to
// 3.0 and scale 1.0 to 2.0.
Track track_over(int id, int first, int last) {
    Track track;
    track.id = id;
    // The last frame is inclusive, hence the one added: frames 5 to 9 need five slots. The faces
    // are stored by their distance from the first frame.
    track.objects = Array<Object>(last - first + 1);
    for (int f = first; f <= last; ++f) {
        track.objects[f - first] = tracked_face(id, f, static_cast<float>(10 * f + id),
                                                1.0f + 0.5f * (f - first), 1.0f + 0.25f * (f - first));
    }
    return track;
}

// A picture of the colour space compressed as a kept frame image.
Visual_Instance instance_of(int frame, int color_space) {
    vmk_raw_image_type raw{};
    // This has to be an EXPECT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(vmk_raw_image_create(&raw, 16, 8, color_space), 0);
    // Filling by bytes per line rather than by width also covers any padding at the row ends and
    // any number of channels.
    std::fill(raw.data, raw.data + raw.bytes_per_line * raw.height, static_cast<unsigned char>(90));
    Visual_Instance instance;
    instance.frame_number = frame;
    instance.thumbnail.compress(raw, Compressed_Image::default_quality);
    // The raw picture is released here while the instance is still to be used, so the thumbnail
    // must not depend on the raw pixels once compress has returned.
    vmk_raw_image_free(raw);
    return instance;
}

// The two tracks cover frames 3 to 5 and 5 to 9, so they meet in frame 5 alone. That gives frames
// with one face and one with two, and a first frame that is not zero.
TEST(TrackLists, FramesSpanEveryTrackAndShareTheTracksFaces) {
    Array<Track> tracks(2);
    tracks[0] = track_over(7, 3, 5);
    tracks[1] = track_over(9, 5, 9);
    // Only the first track gets pictures, in two different colour spaces; the second is left
    // without, to check that it yields a count of zero and a null array.
    tracks[0].visual_instances = Array<Visual_Instance>(2);
    tracks[0].visual_instances[0] = instance_of(3, 0);
    tracks[0].visual_instances[1] = instance_of(4, 4);

    vmk_track_list_type list{};
    to_track_list(tracks, &list);
    // Fatal on failure, since the checks below index into both tracks.
    ASSERT_EQ(list.num_tracks, 2);
    EXPECT_EQ(list.start_frame, 3);
    // Frames 3 to 9, both included, make 9 - 3 + 1 = 7.
    EXPECT_EQ(list.num_frames, 7);
    EXPECT_EQ(list.source_name.length, 0);
    EXPECT_EQ(list.source_name.chars, nullptr);
    EXPECT_NO_THROW(check_track_list(list));

    // Frame 5: the first track's face before the second's, the very handles of the tracks.
    vmk_face_list_type const& frame5 = list.faces_per_frame[5 - 3];
    ASSERT_EQ(frame5.length, 2);
    // Pointers are compared, not values, so a copied face would fail. Frame 5 is at index 5 - 3 =
    // 2 in the first track and at index 0 in the second.
    EXPECT_EQ(frame5.faces[0], list.tracks[0].tracked_faces.faces[2]);
    EXPECT_EQ(frame5.faces[1], list.tracks[1].tracked_faces.faces[0]);
    for (int k = 0; k < 7; ++k) {
        int const frame = 3 + k;
        // One for each track that covers the frame: the first up to 5, the second from 5 on. Both
        // conditions hold only at frame 5, which gives 2.
        int const expected = (frame <= 5 ? 1 : 0) + (frame >= 5 ? 1 : 0);
        EXPECT_EQ(list.faces_per_frame[k].length, expected) << "frame " << frame;
    }

    vmk_track_summary_type const& s = list.tracks[1].summary;
    EXPECT_EQ(s.track_id, 9);
    EXPECT_EQ(s.start_frame_number, 5);
    EXPECT_EQ(s.stop_frame_number, 9);
    // At frame 5 the second track has x = 10 * 5 + 9 = 59; at frame 9 it has x = 99 and so y =
    // 198.
    EXPECT_FLOAT_EQ(s.start_position_x, 59);
    EXPECT_FLOAT_EQ(s.stop_position_y, 2 * 99);
    EXPECT_FLOAT_EQ(s.min_dim_width, 32);
    // Sizes are multiplied by the tracked scale, which goes 1, 1.25, 1.5, 1.75, 2 over the five
    // frames. The largest height is therefore 40 * 2 = 80 and the mean width 32 * 1.5 = 48.
    EXPECT_FLOAT_EQ(s.max_dim_height, 40 * 2.0f);
    EXPECT_FLOAT_EQ(s.avg_dim_width, 32 * 1.5f);
    EXPECT_FLOAT_EQ(s.min_confidence, 1.0f);
    EXPECT_FLOAT_EQ(s.max_confidence, 3.0f);
    // The mean of 1, 1.5, 2, 2.5 and 3.
    EXPECT_FLOAT_EQ(s.avg_confidence, 2.0f);

    ASSERT_EQ(list.tracks[0].num_visual_instances, 2);
    // The colour space given to each raw picture has to survive compression and come back in the
    // list's image.
    EXPECT_EQ(list.tracks[0].visual_instances[0].image.color_space, 0);
    EXPECT_EQ(list.tracks[0].visual_instances[1].image.color_space, 4);
    EXPECT_EQ(list.tracks[0].visual_instances[1].frame_number, 4);
    EXPECT_EQ(list.tracks[0].visual_instances[0].image.width, 16);
    EXPECT_EQ(list.tracks[1].num_visual_instances, 0);
    EXPECT_EQ(list.tracks[1].visual_instances, nullptr);

    // The source name is set on a finished list, which until then holds a null name of length
    // zero. The release below comes after it, with the name in place.
    EXPECT_EQ(vmk_add_source_to_track_list(&list, "clip.mov"), 0);
    EXPECT_STREQ(list.source_name.chars, "clip.mov");
    vmk_free_track_list(list);
}

// The instance has a frame number but nothing was ever compressed into its thumbnail. It must
// still be counted, with null image data, and the release has to cope with that.
TEST(TrackLists, AnInstanceWithoutAPictureGetsAnEmptyImage) {
    Array<Track> tracks(1);
    tracks[0] = track_over(1, 0, 0);
    tracks[0].visual_instances = Array<Visual_Instance>(1);
    tracks[0].visual_instances[0].frame_number = 0;
    vmk_track_list_type list{};
    to_track_list(tracks, &list);
    ASSERT_EQ(list.tracks[0].num_visual_instances, 1);
    EXPECT_EQ(list.tracks[0].visual_instances[0].image.data, nullptr);
    vmk_free_track_list(list);
}

// With no tracks there is no first frame to take, so start and length are both zero and both
// arrays null. The release is called on such a list too.
TEST(TrackLists, NoTracksGiveAnEmptyList) {
    vmk_track_list_type list{};
    to_track_list(Array<Track>(), &list);
    EXPECT_EQ(list.num_tracks, 0);
    EXPECT_EQ(list.tracks, nullptr);
    EXPECT_EQ(list.start_frame, 0);
    EXPECT_EQ(list.num_frames, 0);
    EXPECT_EQ(list.faces_per_frame, nullptr);
    vmk_free_track_list(list);
}

// The landmark sits at a fixed offset of (-3, -4) from the face and always has scale 1, whatever
// the face's scale, so a document that wrote the face's values for its landmark would be noticed.
Object face_with_landmark(float x, float y, float scale) {
    Object face;
    face.detection.x = x;
    face.detection.y = y;
    face.detection.scale_factor = scale;
    face.detection.width = 32;
    face.detection.height = 40;
    face.detection.confidence = 1.5f;
    face.detection.yaw = 20.0f;
    face.detection.model_name = "face-y0";
    Detected_Object eye;
    eye.model_category = 3;
    eye.x = x - 3;
    eye.y = y - 4;
    eye.scale_factor = 1.0f;
    eye.model_name = "left_eye";
    face.landmarks.append(eye);
    return face;
}

// Gives each test an initialised SDK, a context, a folder of its own and a results list of three
// images holding two, two and no faces. The expected texts in the tests are worked out from the
// positions set here.
class FacesDocument : public ::testing::Test {
  protected:
    void SetUp() override {
        // The model folder does not exist, yet initialisation must succeed: the faces are built by
        // hand and need no model.
        ASSERT_EQ(vmk_initialize_sdk("/nonexistent-models"), 0);
        ASSERT_EQ(vmk_initialize_context(vmk_get_default_settings(), &context), 0);
        // The process id keeps test programs running at the same time out of each other's folder.
        dir = fs::temp_directory_path() / ("vmk_private_test_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // Two images of two faces each, and one without faces.
        Array_List<Array<Object>> per_image;
        for (int image = 0; image < 2; ++image) {
            Array<Object> faces(2);
            for (int i = 0; i < 2; ++i) {
                // Each face differs in x, y and scale. The second face of the second image has x =
                // 200 + 10 = 210, y = 51 and scale 2.5.
                faces[i] = face_with_landmark(100.0f * (image + 1) + 10.0f * i, 50.0f + i, 1.5f + i);
            }
            per_image.append(faces);
        }
        per_image.append(Array<Object>());
        to_image_results_list(per_image, &results);
    }
    void TearDown() override {
        // The list is released while the SDK is still initialised; finalising comes last.
        vmk_free_image_results_list(results);
        fs::remove_all(dir);
        vmk_finalize_sdk();
    }

    vmk_context_struct* context = nullptr;
    // Zeroed from the start, because gtest runs TearDown even when an ASSERT in SetUp has failed
    // before the list was filled.
    vmk_image_results_list_type results{};
    fs::path dir;
};

// The parser's view: per source its index and name, per object its unique id, frame index, position,
// size and identifier.
char const* const document_reader = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
meta = root.find("rich_meta_data")
for e in meta:
    if e.tag == "input_source" and e.get("index") is not None:
        print("source", e.get("index"), e.get("name"))
    if e.tag == "frame":
        objects = e.findall("object")
        print("frame", len(objects))
        for o in objects:
            for d in [o.find("data")] + [s.find("data") for s in o.findall("object_2")]:
                n = d.find("geometry").find("native")
                t = d.find("tag")
                print("object", t.get("unique_id"), t.get("frame_index"), n.get("position"), n.get("size"),
                      n.get("identifier"))
)";

// Ids run through the whole document without restarting per image, each face followed by its
// landmark. Four faces with one landmark each give ids 1 to 8. Source and frame indices count from
// 1 as well.
TEST_F(FacesDocument, IdsCountEveryObjectAndValuesAreTheFacesOwn) {
    std::string const path = (dir / "faces.xml").string();
    // The ampersand and quotes must be escaped in the XML, so that the parser hands back exactly
    // this name.
    char const* names[3] = {"first & \"best\".jpg", "second.jpg", "empty.jpg"};
    ASSERT_EQ(vmk_private_faces_to_xml_file(context, path.c_str(), names, results), 0);
    std::istringstream lines(sdk_test::run_python(document_reader, "", path));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
    }
    // Builds the line the reader should print. The size is 4 * log2(scale): 0 for scale 1 and
    // about 2.33985 for 1.5. Text is compared, so the document's numbers must agree with the six
    // significant digits an ostream prints by default.
    auto object_line = [](int id, int frame, float x, float y, float scale, char const* name) {
        std::ostringstream line;
        line << "object " << id << " " << frame << " x=" << x << ",y=" << y << " "
             << 4.0f * std::log(scale) / std::log(2.0) << " " << name;
        return line.str();
    };
    std::vector<std::string> want = {"source 1 first & \"best\".jpg", "frame 2"};
    int id = 1;
    for (int image = 0; image < 2; ++image) {
        if (image == 1) {
            want.push_back("source 2 second.jpg");
            want.push_back("frame 2");
        }
        for (int i = 0; i < 2; ++i) {
            float const x = 100.0f * (image + 1) + 10.0f * i, y = 50.0f + i;
            want.push_back(object_line(id++, image + 1, x, y, 1.5f + i, "face-y0"));
            want.push_back(object_line(id++, image + 1, x - 3, y - 4, 1.0f, "left_eye"));
        }
    }
    // An image without faces still gets its source entry and a frame, with zero objects.
    want.push_back("source 3 empty.jpg");
    want.push_back("frame 0");
    EXPECT_EQ(got, want);
}

// Each image has one index, and -1 selects no face while its source and frame are still written.
// Index 1 for the first image selects the face at x = 110, y = 51, which gets id 1 because ids
// count only what is written.
TEST_F(FacesDocument, ByIndexWritesOneFaceOrNone) {
    std::string const path = (dir / "faces.xml").string();
    char const* names[3] = {"a", "b", "c"};
    std::int32_t none[3] = {-1, -1, -1};
    ASSERT_EQ(vmk_private_faces_to_xml_file_by_index(context, path.c_str(), names, results, none), 0);
    std::string const empty_frames = sdk_test::run_python(document_reader, "", path);
    EXPECT_EQ(empty_frames, "source 1 a\nframe 0\nsource 2 b\nframe 0\nsource 3 c\nframe 0\n");
    std::int32_t second[3] = {1, -1, -1};
    ASSERT_EQ(vmk_private_faces_to_xml_file_by_index(context, path.c_str(), names, results, second), 0);
    std::string const one = sdk_test::run_python(document_reader, "", path);
    EXPECT_NE(one.find("frame 1\nobject 1 1 x=110,y=51"), std::string::npos) << one;
}

TEST_F(FacesDocument, BadArgumentsAreRefusedBeforeAnyFileIsTouched) {
    std::string const path = (dir / "faces.xml").string();
    char const* names[3] = {"a", "b", "c"};
    char const* short_names[3] = {"a", nullptr, "c"};
    // Each of the first two images has faces 0 and 1, so 2 is the first index out of range.
    std::int32_t beyond[3] = {0, 2, -1};
    // The image without faces keeps -1 here, so this set is valid: its case expects 0 and a
    // written file.
    std::int32_t fine[3] = {0, 0, -1};
    struct case_t {
        char const* what;
        char const* file;
        char const** names;
        std::int32_t* indices;
        bool by_index;
        vmk_error_type expected;
    };
    case_t const cases[] = {
        {"null file name", nullptr, names, nullptr, false, 13},
        {"empty file name", "", names, nullptr, false, 69},
        {"null source names", path.c_str(), nullptr, nullptr, false, 16},
        {"a null source name", path.c_str(), short_names, nullptr, false, 16},
        {"a face index beyond its image", path.c_str(), names, beyond, true, 76},
        {"an index into an image without faces", path.c_str(), names, fine, true, 0},
    };
    for (case_t const& c : cases) {
        vmk_error_type const got =
            c.by_index ? vmk_private_faces_to_xml_file_by_index(context, c.file, c.names, results, c.indices)
                       : vmk_private_faces_to_xml_file(context, c.file, c.names, results);
        EXPECT_EQ(got, c.expected) << c.what;
        // The file may exist exactly when the call succeeded.
        EXPECT_EQ(fs::exists(path), c.expected == 0) << c.what;
        // Removed after each case, so that a file left by one cannot be taken for the output of
        // the next.
        fs::remove(path);
    }
    // The context and the list come first.
    EXPECT_EQ(vmk_private_faces_to_xml_file(nullptr, nullptr, nullptr, results), 1);
    // Claims two images but has no array. File name and source names are null as well, so getting
    // the list's code shows that the list is checked before them.
    vmk_image_results_list_type broken{2, nullptr};
    EXPECT_EQ(vmk_private_faces_to_xml_file(context, nullptr, nullptr, broken), 76);
}

TEST_F(FacesDocument, AnUnwritablePathIsReportedAndLeavesNoFile) {
    char const* names[3] = {"a", "b", "c"};
    std::string const missing_folder = (dir / "no-such-folder" / "faces.xml").string();
    // Here the file cannot even be opened, which has a different code from the failed write below.
    EXPECT_EQ(vmk_private_faces_to_xml_file(context, missing_folder.c_str(), names, results), 92);
    EXPECT_FALSE(fs::exists(missing_folder));
    // A device that takes no bytes: the write fails and the file is removed.
    if (fs::exists("/dev/full")) {
        // The link lets the export open a path inside the test's folder while its bytes go to the
        // device. Removing that path takes away the link, not the device.
        fs::create_symlink("/dev/full", dir / "full.xml");
        EXPECT_EQ(vmk_private_faces_to_xml_file(context, (dir / "full.xml").c_str(), names, results), 90);
    }
}

TEST_F(FacesDocument, TemplateCountsAndUnshiftedPositions) {
    vmk_face_struct* face = results.results[0].faces[0];
    // Starts at a value no count can have, so the zero below must have been written by the call.
    std::int32_t count = -5;
    EXPECT_EQ(vmk_private_get_num_templates(context, face, &count), 0);
    EXPECT_EQ(count, 0);
    // Read together, these three show the order of the checks: context, then face, then output
    // pointer.
    EXPECT_EQ(vmk_private_get_num_templates(context, face, nullptr), 11);
    EXPECT_EQ(vmk_private_get_num_templates(context, nullptr, nullptr), 7);
    EXPECT_EQ(vmk_private_get_num_templates(nullptr, nullptr, nullptr), 1);

    Object frontal;
    frontal.detection.x = 40;
    frontal.detection.y = 30;
    frontal.detection.scale_factor = 2;
    frontal.detection.width = 32;
    frontal.detection.height = 40;
    vmk_face_attributes_type shifted{}, unshifted{};
    ASSERT_EQ(vmk_get_face_attributes(handle_of(&frontal), &shifted), 0);
    ASSERT_EQ(vmk_get_unshifted_face_attributes(handle_of(&frontal), &unshifted), 0);
    EXPECT_EQ(unshifted.position.x, shifted.position.x);
    // The shift is 5 percent of the scaled height: 0.05 * 40 * 2 = 4. The ordinary attributes thus
    // give y = 34 and the unshifted ones the detection's own 30; x, width and size agree.
    EXPECT_FLOAT_EQ(unshifted.position.y, shifted.position.y - 0.05f * 40 * 2);
    EXPECT_EQ(unshifted.position.y, 30.0f);
    EXPECT_EQ(unshifted.width, shifted.width);
    EXPECT_EQ(unshifted.size, shifted.size);
    // With both pointers null the output's code wins, the reverse of the order in the template
    // count above.
    EXPECT_EQ(vmk_get_unshifted_face_attributes(nullptr, nullptr), 11);
    EXPECT_EQ(vmk_get_unshifted_face_attributes(nullptr, &unshifted), 7);
}

} // namespace
