// Face records: the dictionary form (defaults, sectors, flags, refusals), the list forms through the DATA
// form, shared and unshared members of copies, the landmark pose test, the printed form, the thumbnail and
// the tracked object's own form.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/detection/tracked_object.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/types/image.hpp"

namespace object_test_cases {

namespace {

// Checks how face records are stored, copied, printed and given thumbnails. Most tests start from
// a filled record, turn it into a dictionary or text, and compare that with the form of the record
// read back. The dictionary also passes through the binary DATA form in memory, so the encoding is
// tested along with the fields. Failures are expected as exceptions with particular codes. Copies
// share their landmark, template and thumbnail storage while plain members stay separate, which
// matters to any code that appends to a copy.
Detected_Object detection(std::string const& name, float x, float y, float scale, float confidence = 1.5f) {
    Detected_Object d;
    d.set_model_name(name);
    d.x = x, d.y = y, d.scale_factor = scale, d.confidence = confidence;
    // The box follows the scale from a 32 x 40 base: scale 2 gives 64 x 80 and scale 0.5 gives 16
    // x 20.
    d.width = int(32 * scale), d.height = int(40 * scale);
    return d;
}

std::string text_of(auto const& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// Two records are taken as equal when their dictionaries print the same: every serialised field counts.
std::string fields_of(Object const& object) {
    return text_of(object.to_data_dictionary());
}

// Runs the call and returns the code of the exception it throws, or 0 when it returns normally.
// Other exception types are not caught and fail the test by themselves.
int code_of(auto call) {
    try {
        call();
    } catch (Exception const& e) {
        return e.code();
    }
    return 0;
}

// Most fields get values unlike their defaults, so a field lost in a round trip changes the
// printed dictionary. Templates and thumbnail stay empty, and tests that need them add their own.
Object filled_face() {
    Object face;
    face.detection = detection("face-y0-yi60-p0-pi45-r0-ri30.3", 120, 80, 2.0f);
    face.detection_by_yaw[2] = detection("face-y0-yi60-p0-pi45-r0-ri30.3", 121, 81, 2.0f, 0.75f);
    face.landmarks.append(detection("left_eye-y0-yi45-p0-pi45-r0-ri30.1", 110, 70, 0.5f));
    face.tracked_object.track_id = 7;
    face.tracked_object.track_confidence = 0.25f;
    face.tracked_object.frame_number = 3;
    face.template_type = TEMPLATE_TYPE_FRONTAL_22_B;
    face.string = "someone";
    face.id = 42;
    return face;
}

// Encodes the dictionary into memory and decodes it again. The reader works on the writer's
// buffer, so the writer has to stay in scope until reading is done.
Data_Dictionary through_data_form(Data_Dictionary const& dictionary) {
    Memory_Writer writer(true);
    write_dictionary(dictionary, writer);
    Memory_Reader reader(writer.buffer(), int(writer.size()));
    Data_Dictionary read;
    read_dictionary(read, reader);
    return read;
}

TEST(Object, DefaultRecordWritesEverySectorAndReadsBackEqual) {
    Object const face;
    Data_Dictionary const d = face.to_data_dictionary();
    // A field added to or removed from the dictionary form changes this count, and the stored
    // format with it.
    EXPECT_EQ(d.count(), 10);
    Array<Data_Dictionary> sectors, landmarks, templates;
    d.get("detection_by_yaw", sectors);
    d.get("landmarks", landmarks);
    d.get("templates", templates);
    // All five sectors are written even when none holds a detection, so a sector's position in the
    // array identifies it.
    ASSERT_EQ(sectors.size(), 5);
    for (int i = 0; i < 5; ++i) {
        std::string category;
        sectors[i].get("model_category", category);
        EXPECT_EQ(category, "invalid") << "sector " << i;
    }
    EXPECT_EQ(landmarks.size(), 0);
    EXPECT_EQ(templates.size(), 0);
    // The starting values differ from the expected ones, so a lookup that wrote nothing would be
    // noticed.
    int flag = -1, id = 0;
    std::string type, string = "x";
    Array<unsigned char> thumbnail(3);
    d.get("used_landmark_pose_determination", flag);
    d.get("id", id);
    d.get("template_type", type);
    d.get("string", string);
    d.get("thumbnail", thumbnail);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(type, "none");
    EXPECT_EQ(string, "");
    EXPECT_EQ(thumbnail.size(), 0);

    Object const back(d);
    EXPECT_EQ(fields_of(back), fields_of(face));
    EXPECT_EQ(back.tracked_object.track_id, -1);
    EXPECT_EQ(back.tracked_object.track_confidence, -1.0f);

    Object const filled = filled_face();
    // The filled record goes through the encoded bytes, whereas the default one above is read
    // straight from its dictionary.
    EXPECT_EQ(fields_of(Object(through_data_form(filled.to_data_dictionary()))), fields_of(filled));
}

TEST(Object, DictionaryCases) {
    Data_Dictionary const base = filled_face().to_data_dictionary();
    Detected_Object const sector = detection("face-yn45-yi60-p0-pi45-r0-ri30.3", 5, 6, 1.0f);
    // One row per changed dictionary. The change and check members are plain function pointers, so
    // their lambdas cannot capture anything, and the sector record is passed in as an argument.
    struct dictionary_case {
        char const* what;
        void (*change)(Data_Dictionary&, Detected_Object const&);
        int code;                                             // 0: read succeeds
        void (*check)(Object const&, Data_Dictionary const&); // after a successful read
    };
    dictionary_case const cases[] = {
        {"two sector entries fill sectors 0 and 1",
         [](Data_Dictionary& d, Detected_Object const& s) {
             Array<Data_Dictionary> two(2);
             two[0] = s.to_data_dictionary();
             two[1] = s.to_data_dictionary();
             d.set("detection_by_yaw", two);
         },
         0,
         [](Object const& o, Data_Dictionary const&) {
             EXPECT_EQ(o.detection_by_yaw[0].model_name, "face-yn45-yi60-p0-pi45-r0-ri30.3");
             EXPECT_EQ(o.detection_by_yaw[1].x, 5.0f);
             // The base record had sector 2 filled. Category 0 here shows that sectors beyond the
             // supplied entries are left at their defaults.
             for (int i = 2; i < 5; ++i)
                 EXPECT_EQ(o.detection_by_yaw[i].model_category, 0) << "sector " << i;
         }},
        {"a flag of 7 reads true and writes 1",
         [](Data_Dictionary& d, Detected_Object const&) { d.set("used_landmark_pose_determination", 7); }, 0,
         [](Object const& o, Data_Dictionary const&) {
             // Any nonzero number reads as true, and writing it back gives 1, so the original 7 is
             // not preserved.
             EXPECT_TRUE(o.used_landmark_pose_determination);
             int flag = 0;
             o.to_data_dictionary().get("used_landmark_pose_determination", flag);
             EXPECT_EQ(flag, 1);
         }},
        {"thumbnail bytes are kept as they are",
         [](Data_Dictionary& d, Detected_Object const&) {
             Array<unsigned char> bytes(3);
             // The zero in the middle would cut the data short if it were handled as text, and 255
             // checks the top of the byte range.
             bytes[0] = 1, bytes[1] = 0, bytes[2] = 255;
             d.set("thumbnail", bytes);
         },
         0,
         [](Object const& o, Data_Dictionary const&) {
             ASSERT_EQ(o.thumbnail.data_size(), 3);
             EXPECT_EQ(o.thumbnail.data()[2], 255);
             EXPECT_TRUE(o.has_thumbnail());
         }},
        {"missing id", [](Data_Dictionary& d, Detected_Object const&) { d.remove("id"); }, ERR_KEY_NOT_FOUND,
         nullptr},
        {"missing landmarks", [](Data_Dictionary& d, Detected_Object const&) { d.remove("landmarks"); },
         ERR_KEY_NOT_FOUND, nullptr},
        {"missing tracked object",
         [](Data_Dictionary& d, Detected_Object const&) { d.remove("tracked_object"); }, ERR_KEY_NOT_FOUND,
         nullptr},
        {"tracked object without frame number",
         [](Data_Dictionary& d, Detected_Object const&) {
             // The nested dictionary is taken out, changed and set back, so that just one inner
             // key is missing.
             Data_Dictionary t;
             d.get("tracked_object", t);
             t.remove("frame_number");
             d.set("tracked_object", t);
         },
         ERR_KEY_NOT_FOUND, nullptr},
        {"id of another type",
         [](Data_Dictionary& d, Detected_Object const&) { d.set("id", std::string("1")); },
         ERR_INVALID_VALUE_TYPE, nullptr},
        {"unknown template type",
         [](Data_Dictionary& d, Detected_Object const&) { d.set("template_type", std::string("frontal")); },
         ERR_UNIMPLEMENTED, nullptr},
        {"six sector entries",
         [](Data_Dictionary& d, Detected_Object const& s) {
             // Fewer than five entries are accepted, but a sixth has no sector to go to and makes
             // the read fail.
             Array<Data_Dictionary> six(6);
             for (int i = 0; i < 6; ++i)
                 six[i] = s.to_data_dictionary();
             d.set("detection_by_yaw", six);
         },
         ERR_IO_ERROR, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Data_Dictionary d;
        // Every case changes its own deep copy. A shared copy could carry one case's change over
        // to the following ones.
        d.deep_copy_from(base);
        c.change(d, sector);
        if (c.code != 0) {
            int code = 0;
            std::string message;
            try {
                // Reading happens in the constructor, so a refusal leaves no half-filled object
                // behind.
                Object const o(d);
            } catch (Exception const& e) {
                code = e.code(), message = e.what();
            }
            EXPECT_EQ(code, c.code) << message;
            // For this code the message must also name the key, because the code alone does not
            // tell which entry was wrong.
            if (c.code == ERR_IO_ERROR) {
                EXPECT_NE(message.find("detection_by_yaw"), std::string::npos) << message;
            }
            // Failing cases have a null check function, so they must not reach the call below.
            continue;
        }
        Object const o(d);
        c.check(o, d);
    }
}

TEST(Object, ListFormsRoundTripThroughTheDataForm) {
    Array_List<Object> faces;
    faces.append(filled_face());
    // A default record between two filled ones shows that an empty entry keeps its place in the
    // list.
    faces.append(Object());
    Object third = filled_face();
    third.id = 3;
    third.string = "third";
    faces.append(third);

    // The pointers refer to elements of the list, so nothing may be appended to it while they are
    // in use, as growth can move the elements.
    Object const* refs[] = {&faces[0], &faces[1], &faces[2]};
    std::string const expected = text_of(Object::array_to_data_dictionary(faces));
    EXPECT_EQ(text_of(Object::array_to_data_dictionary(faces.to_array())), expected);
    EXPECT_EQ(text_of(Object::array_to_data_dictionary(3, refs)), expected);

    Array_List<Object> const back =
        Object::array_from_data_dictionary(through_data_form(Object::array_to_data_dictionary(faces)));
    ASSERT_EQ(back.count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fields_of(back[i]), fields_of(faces[i])) << "face " << i;

    // An empty list still writes its "objects" key and reads back as empty. A dictionary without
    // that key is an error, as the next check shows.
    EXPECT_EQ(
        Object::array_from_data_dictionary(Object::array_to_data_dictionary(Array_List<Object>())).count(),
        0);
    EXPECT_EQ(code_of([] { Object::array_from_data_dictionary(Data_Dictionary()); }), ERR_KEY_NOT_FOUND);
    Data_Dictionary broken = Object::array_to_data_dictionary(faces);
    Array<Data_Dictionary> entries;
    broken.get("objects", entries);
    // The damage is in the last entry, after two good ones. The whole read must fail and not
    // return the first two faces.
    entries[2].remove("string");
    broken.set("objects", entries);
    EXPECT_EQ(code_of([&] { Object::array_from_data_dictionary(broken); }), ERR_KEY_NOT_FOUND);
}

TEST(Object, CopiesShareLandmarksTemplatesAndThumbnailButNotTheirValues) {
    Object original = filled_face();
    // The length is given explicitly as 4, so the string's closing zero is not part of the
    // thumbnail.
    original.thumbnail.set_data(reinterpret_cast<unsigned char const*>("jpeg"), 4);
    Object copy(original);
    // Appending through the copy also lengthens the original's list, from 1 landmark to 2. Code
    // that needs separate lists has to make a deep copy first.
    copy.landmarks.append(detection("nose_base-y0-yi45-p0-pi45-r0-ri30.1", 100, 90, 0.5f));
    copy.templates.append(Recognition_Template());
    copy.string = "changed";
    copy.detection.x = 1.0f;
    copy.named_values["k"] = 1;
    EXPECT_EQ(original.landmarks.count(), 2);
    EXPECT_EQ(original.templates.count(), 1);
    EXPECT_EQ(original.string, "someone");
    EXPECT_EQ(original.detection.x, 120.0f);
    EXPECT_TRUE(original.named_values.empty());
    // Equal addresses show that the bytes are shared; equal contents alone would not prove it.
    EXPECT_EQ(copy.thumbnail.data(), original.thumbnail.data());

    Object assigned;
    assigned = original;
    EXPECT_EQ(assigned.landmarks.buffer(), original.landmarks.buffer());
    Object& self = assigned;
    // Assigning a record to itself must not release the shared buffers before they are taken over
    // again, or its lists would be lost.
    assigned = self;
    EXPECT_EQ(fields_of(assigned), fields_of(original));
}

TEST(Object, SetTemplatesSharesTheListUnlessTheFaceIsEnrolled) {
    Array_List<Recognition_Template> list;
    list.append(Recognition_Template());
    Object face;
    // This face still has the default id of -1, so its templates may be replaced.
    face.set_templates(list, TEMPLATE_TYPE_MULTI_POSE4);
    EXPECT_EQ(face.templates.buffer(), list.buffer()) << "the list is shared, not copied";
    EXPECT_EQ(face.template_type, TEMPLATE_TYPE_MULTI_POSE4);

    Object enrolled;
    enrolled.id = 7;
    // This copy shares the enrolled face's buffer and keeps it alive, so an unchanged address
    // after the refusal means the list was not replaced.
    Array_List<Recognition_Template> const before = enrolled.templates;
    try {
        enrolled.set_templates(list, TEMPLATE_TYPE_FRONTAL_22_B);
        // Without this line the test would pass silently if the call returned normally.
        ADD_FAILURE() << "expected ERR_CANNOT_MODIFY_TEMPLATES";
    } catch (Exception const& e) {
        EXPECT_EQ(e.code(), ERR_CANNOT_MODIFY_TEMPLATES);
        EXPECT_NE(std::string(e.what()).find("set_templates()"), std::string::npos) << e.what();
    }
    // The refusal must come before any change: both the list and the template type stay as they
    // were.
    EXPECT_EQ(enrolled.templates.buffer(), before.buffer());
    EXPECT_EQ(enrolled.template_type, TEMPLATE_TYPE_NONE);
}

TEST(Object, LandmarkPoseNeedsBothEyesAndTheNoseBase) {
    struct landmark_case {
        std::vector<int> categories;
        bool expected;
    };
    // Categories 3 and 4 are the eyes and 5 is the nose base. Order does not matter and other
    // categories such as 10 are ignored, but {3, 3, 5} fails because the same eye twice does not
    // make a pair.
    landmark_case const cases[] = {
        {{}, false}, {{3, 4}, false}, {{3, 4, 5, 10}, true}, {{5, 4, 3}, true}, {{3, 3, 5}, false},
    };
    for (auto const& c : cases) {
        Object face;
        for (int category : c.categories) {
            Detected_Object d;
            d.model_category = category;
            face.landmarks.append(d);
        }
        EXPECT_EQ(face.can_use_landmark_pose_determination(), c.expected)
            << testing::PrintToString(c.categories);
    }
}

TEST(Object, PrintedFormListsTheKnownParts) {
    Object face = filled_face();
    // A default tracked object has no track, and the printed form then leaves its section out
    // altogether.
    face.tracked_object = Tracked_Object();
    // Sectors 2 and 4 are filled, and the expected text lists just those two under their yaw
    // labels. Empty sectors print nothing.
    face.detection_by_yaw[4] = detection("face-yp90-yi60-p0-pi45-r0-ri30.3", 1, 2, 1.0f);
    std::string const expected =
        "Object\nDetection: " + text_of(face.detection) + "  Landmark 0: " + text_of(face.landmarks[0]) +
        "Yaw Y0  : " + text_of(face.detection_by_yaw[2]) + "Yaw YP90: " + text_of(face.detection_by_yaw[4]) +
        "Thumbnail: <no>\nRecognition Template Type: frontal_22_b\n"
        "Recognition Templates: 0\nString: someone\n";
    EXPECT_EQ(text_of(face), expected);

    // A tracked object reads its detection fields and its track fields from one flat dictionary,
    // so adding four keys to a detection's dictionary is enough to build one.
    Data_Dictionary tracked = face.detection.to_data_dictionary();
    tracked.set("track_id", 9);
    tracked.set("track_confidence", 0.5f);
    tracked.set("confidence_level", 2);
    tracked.set("frame_number", 11);
    face.tracked_object = Tracked_Object(tracked);
    Recognition_Template t;
    t.model = "face.face.y0-y0-22-b-N";
    t.argument = ARG_1;
    face.templates.append(t);
    face.thumbnail.set_data(reinterpret_cast<unsigned char const*>("j"), 1);
    std::string const printed = text_of(face);
    EXPECT_NE(printed.find("Tracked Object: tracked_object [ track_id: 9 confidence: 0.5 confidence_level: 2 "
                           "frame_number: 11 " +
                           text_of(face.detection) + "]\nThumbnail: <yes>\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Recognition Templates: 1\n   [template, model: face.face.y0-y0-22-b-N, ARG_1, "
                           "reflected: false ]\nString: "),
              std::string::npos)
        << printed;

    // No template type has the number 5, so printing throws when it reaches the type's name.
    face.template_type = 5;
    std::ostringstream os;
    EXPECT_EQ(code_of([&] { os << face; }), ERR_UNIMPLEMENTED);
    EXPECT_NE(os.str().find("Thumbnail: <yes>\n"), std::string::npos);
    std::string const tail = "Thumbnail: <yes>\nRecognition Template Type: ";
    // Text written before the exception stays in the stream and ends right after the label. Code
    // that catches the error should expect partial output.
    EXPECT_EQ(os.str().substr(os.str().size() - tail.size()), tail);
}

TEST(Object, ThumbnailIsMadeOnceFromTheUprightFace) {
    Byte_Matrix plane(200, 160);
    for (int r = 0; r < 160; ++r)
        for (int c = 0; c < 200; ++c)
            plane(r, c) = static_cast<unsigned char>((r * 3 + c) & 255);
    Image::byte_channel_list planes;
    planes.append(plane);
    auto const image = Image::from_byte_channels(planes, GRAY);

    Object face;
    face.detection = detection("face-y0-yi60-p0-pi45-r0-ri30.3", 100, 80, 2.0f);
    face.extract_thumbnail(image);
    ASSERT_TRUE(face.has_thumbnail());
    vmk_raw_image_type raw = face.thumbnail.decompress();
    // The thumbnail keeps the shape of the detection: 64 x 80 and 48 x 60 both have a ratio of 4
    // to 5.
    EXPECT_EQ(raw.width, 48);
    EXPECT_EQ(raw.height, 60);
    EXPECT_EQ(raw.color_space, VMK_RAW_IMAGE_GRAY);
    // The decompressed image is a plain C record that is not released by itself, so it is freed
    // here once its fields have been checked.
    vmk_raw_image_free(raw);

    unsigned char const* const first = face.thumbnail.data();
    face.detection.x = 50;
    face.extract_thumbnail(image);
    // The face has moved, yet the stored bytes stay at the same address: an existing thumbnail is
    // kept, not refreshed. To get one for the new position, remove the old one first.
    EXPECT_EQ(face.thumbnail.data(), first);

    face.remove_thumbnail();
    EXPECT_FALSE(face.has_thumbnail());
    face.extract_thumbnail(image);
    EXPECT_TRUE(face.has_thumbnail());

    Object tilted;
    tilted.detection = face.detection;
    // Extraction handles upright faces; a pitch of 10 is refused with an exception and the face is
    // left without a thumbnail.
    tilted.detection.pitch = 10;
    EXPECT_EQ(code_of([&] { tilted.extract_thumbnail(image); }), ERR_UNIMPLEMENTED);
    EXPECT_FALSE(tilted.has_thumbnail());
}

TEST(TrackedObject, DictionaryAddsTheTrackFieldsAfterTheDetection) {
    Tracked_Object t;
    // Fills the detection part through its base class, leaving the track fields to be set
    // separately below.
    static_cast<Detected_Object&>(t) = detection("face-y0-yi60-p0-pi45-r0-ri30.3", 3, 4, 1.0f);
    t.track_id = 5, t.track_confidence = 0.75f, t.confidence_level = 2, t.frame_number = 17;
    Data_Dictionary const d = t.to_data_dictionary();
    // The count covers the detection's own keys together with the four track keys, so a new field
    // in either part changes it.
    EXPECT_EQ(d.count(), 16);
    Tracked_Object const back(d);
    EXPECT_EQ(back.track_id, 5);
    EXPECT_EQ(back.track_confidence, 0.75f);
    EXPECT_EQ(back.confidence_level, 2);
    EXPECT_EQ(back.frame_number, 17);
    EXPECT_EQ(back.model_name, "face-y0-yi60-p0-pi45-r0-ri30.3");
    Tracked_Object const defaults;
    // The value -1 marks the id, confidence and frame number as unset, which keeps them apart from
    // a real track or frame numbered 0.
    EXPECT_EQ(defaults.track_id, -1);
    EXPECT_EQ(defaults.track_confidence, -1.0f);
    EXPECT_EQ(defaults.frame_number, -1);
}

} // namespace

} // namespace object_test_cases
