// Tracks, visual instances and tracked objects: their dictionary forms through the "DATA" bytes and back,
// read independently by tools/tracking_ref/track_list_form.py; the key table; missing and mistyped keys;
// the defaults; pictures checked with PIL (tools/tracking_ref/crop_check.py); the overlap polygon against
// numpy (tools/tracking_ref/polygon_check.py).

#include "core/tracking/track.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "core/general/exception.hpp"
#include "core/types/image.hpp"

namespace {

using tracking_test::run;
using tracking_test::temp_dir;

// A smooth face-like crop: a gradient with a darker disc, w x h, one plane per channel.
Image::byte_channel_list crop_planes(int w, int h, int channels) {
    // Byte_Matrix is built as (width, height) but indexed as (row, column), so the sizes go in as
    // w, h and the samples are reached as plane(y, x).
    Image::byte_channel_list planes;
    for (int c = 0; c < channels; ++c) {
        Byte_Matrix plane(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Offsets from the middle of the picture. A sample is in the disc when its
                // distance from there is under a third of the width, so a crop 48 wide has a disc
                // of radius 16.
                double const dx = x - w / 2.0, dy = y - h / 2.0;
                // Chroma planes stay near 128, inside the colours a camera gives.
                double v = c == 0 ? 60.0 + 2.0 * x + 1.5 * y : 118.0 + 0.4 * x - 0.3 * y + 6.0 * c;
                // The disc is darkened by 40 in the first plane but only by 8 in the others, which
                // keeps the chroma close to neutral.
                if (dx * dx + dy * dy < (w / 3.0) * (w / 3.0)) v -= c == 0 ? 40.0 : 8.0;
                // The clamp matters for very wide crops: at x = 69999 the first plane's gradient
                // reaches 140058, and converting a double outside the range of unsigned char is
                // undefined. A 51 x 64 crop peaks at 60 + 100 + 94.5 = 254.5 and is not clipped.
                plane(y, x) = static_cast<unsigned char>(std::max(0.0, std::min(255.0, v)));
            }
        planes.append(plane);
    }
    return planes;
}

// Only GRAY gets a single plane; for any other colour space three planes are built, and the
// samples are taken as they are, with no conversion into that space.
boost::shared_ptr<Image> crop_image(int w, int h, Color_Space space) {
    return Image::from_byte_channels(crop_planes(w, h, space == GRAY ? 1 : 3), space);
}

Object face_at(int track_id, int frame, float x) {
    Object face;
    face.detection.x = x;
    face.detection.y = 2.0f * x + 0.25f;
    face.detection.confidence = 1.5f;
    face.detection.scale_factor = 1.25f;
    face.detection.yaw = -12.5f;
    face.detection.roll = 3.75f;
    face.detection.set_model_name("frontal");
    // The detection has to be complete by this point, because the tracked object takes its
    // position, scale and angles from it here. A detection field set later would be absent from
    // the tracked copy.
    Tracked_Object tracked(face.detection);
    tracked.track_id = track_id;
    tracked.track_confidence = 812.5f + float(frame);
    // Cycles through levels 0 to 3, so neighbouring faces differ: frames 10 to 13 get 2, 3, 0 and
    // 1.
    tracked.confidence_level = frame % 4;
    tracked.frame_number = frame;
    face.tracked_object = tracked;
    return face;
}

// Gives track 7 with three faces and one instance, and track 12 with four faces and two instances.
// The counts differ so that a mix-up between the tracks shows. MissingOrMistypedKeysFailTheRead
// also spoils index 1 of the second track's faces and instances, so that track needs at least two
// of each.
Array<Track> two_tracks() {
    Array<Track> tracks(2);
    for (int t = 0; t < 2; ++t) {
        Track track(7 + t * 5);
        int const frames = 3 + t;
        track.objects = Array<Object>(frames);
        for (int f = 0; f < frames; ++f)
            track.objects[f] = face_at(track.id, 10 * t + f, 100.0f + 3.5f * float(f));
        // Instances alternate between gray and YUV, so the second track holds one of each kind.
        // Its frame numbers are 10 and 11, its qualities 0.5 and 1.5.
        track.visual_instances = Array<Visual_Instance>(1 + t);
        for (int v = 0; v < 1 + t; ++v)
            track.visual_instances[v] =
                Visual_Instance(crop_image(48, 64, v % 2 ? YUV : GRAY), 0.5f + float(v), 10 * t + v);
        tracks[t] = track;
    }
    return tracks;
}

// Prints the bit pattern of a float, so that the comparison with the script's text does not depend
// on how either side rounds decimals: 1.5 becomes 3fc00000. The copy through memcpy avoids reading
// a float through an integer pointer, which is undefined.
std::string bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    // Eight hex digits and the closing zero.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(u));
    return text;
}

// Two lower-case digits for each byte, high half first, so 0xd8 becomes d8. The bytes must be
// unsigned, or the shift could give a negative index into the digits.
std::string hex(unsigned char const* bytes, int n) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The lines track_list_form.py prints for the tracks.
std::string expected_summary(Array<Track> const& tracks) {
    // The text is compared with the script's output as a whole, so field order, single spaces and
    // line ends are part of the contract. A change here needs the same change in
    // track_list_form.py.
    std::ostringstream out;
    for (Track const& track : tracks) {
        out << "track " << track.id << " faces " << track.objects.size() << " instances "
            << track.visual_instances.size() << "\n";
        // The face lines are taken from the tracked object, not from the detection beside it.
        // Integers are printed in decimal and floats as bit patterns.
        for (Object const& face : track.objects) {
            Tracked_Object const& t = face.tracked_object;
            out << "face " << t.track_id << " " << t.frame_number << " " << t.confidence_level << " "
                << bits(t.track_confidence) << " " << bits(t.x) << " " << bits(t.y) << " "
                << bits(t.scale_factor) << " " << bits(t.yaw) << " " << bits(t.roll) << "\n";
        }
        // A picture is given by its size and then all of its bytes in hex, so one changed byte
        // makes the summaries differ.
        for (Visual_Instance const& v : track.visual_instances)
            out << "instance " << v.frame_number << " " << bits(v.quality) << " " << v.thumbnail.data_size()
                << " " << hex(v.thumbnail.data(), v.thumbnail.data_size()) << "\n";
    }
    return out.str();
}

// Compares with exact equality, since the dictionary form must not round. The checks are
// non-fatal: one call reports each differing field, with the caller's text telling which face it
// was.
void expect_same_detection(Detected_Object const& a, Detected_Object const& b, std::string const& where) {
    EXPECT_EQ(a.x, b.x) << where;
    EXPECT_EQ(a.y, b.y) << where;
    EXPECT_EQ(a.confidence, b.confidence) << where;
    EXPECT_EQ(a.scale_factor, b.scale_factor) << where;
    EXPECT_EQ(a.yaw, b.yaw) << where;
    EXPECT_EQ(a.pitch, b.pitch) << where;
    EXPECT_EQ(a.roll, b.roll) << where;
    EXPECT_EQ(a.model_name, b.model_name) << where;
    EXPECT_EQ(a.model_category, b.model_category) << where;
}

// Checks the file twice: first by reading it back with the same classes, then by the outside
// script. The second check is what catches an error that the writer and the reader share, since
// that would cancel out in the round trip.
TEST(Track, ListGoesThroughTheDataBytesAndBackFieldByField) {
    Array<Track> const tracks = two_tracks();
    temp_dir dir;
    Track::array_to_data_dictionary(tracks).write(dir / "tracks.data");
    Data_Dictionary read;
    read.read(dir / "tracks.data");
    Array<Track> const back = Track::array_from_data_dictionary(read);

    // Fatal, like the other size checks in this test, because the loops below index both arrays by
    // the size of the first.
    ASSERT_EQ(back.size(), 2);
    for (int t = 0; t < 2; ++t) {
        Track const &a = tracks[t], &b = back[t];
        EXPECT_EQ(b.id, a.id);
        ASSERT_EQ(b.objects.size(), a.objects.size()) << "track " << t;
        for (int f = 0; f < a.objects.size(); ++f) {
            std::string const where = "track " + std::to_string(t) + " face " + std::to_string(f);
            Tracked_Object const &x = a.objects[f].tracked_object, &y = b.objects[f].tracked_object;
            // A face stores its detection and its tracked object separately, so both are compared,
            // although face_at gave them the same detection values.
            expect_same_detection(a.objects[f].detection, b.objects[f].detection, where);
            expect_same_detection(x, y, where);
            EXPECT_EQ(y.track_id, x.track_id) << where;
            EXPECT_EQ(y.track_confidence, x.track_confidence) << where;
            EXPECT_EQ(y.confidence_level, x.confidence_level) << where;
            EXPECT_EQ(y.frame_number, x.frame_number) << where;
        }
        ASSERT_EQ(b.visual_instances.size(), a.visual_instances.size()) << "track " << t;
        for (int v = 0; v < a.visual_instances.size(); ++v) {
            Visual_Instance const &x = a.visual_instances[v], &y = b.visual_instances[v];
            EXPECT_EQ(y.quality, x.quality);
            EXPECT_EQ(y.frame_number, x.frame_number);
            // Two empty pictures would pass the byte comparison below without proving anything, so
            // the source picture must hold data.
            ASSERT_GT(x.thumbnail.data_size(), 0);
            ASSERT_EQ(y.thumbnail.data_size(), x.thumbnail.data_size());
            // The encoded picture must come back byte for byte; decoding and encoding it again on
            // the way would not pass.
            EXPECT_EQ(
                std::memcmp(y.thumbnail.data(), x.thumbnail.data(), std::size_t(x.thumbnail.data_size())), 0);
        }
    }

    int status = 0;
    // The script reads the file itself, and its output is held against a summary of the source
    // tracks, not of the ones read back.
    std::string const summary = run(tracking_test::python + tracking_test::reference_dir +
                                        "track_list_form.py summary " + (dir / "tracks.data"),
                                    status);
    EXPECT_EQ(status, 0) << summary;
    EXPECT_EQ(summary, expected_summary(tracks));
}

// Collects the keys of one level only, without going into nested dictionaries. As a set, the
// result does not depend on the iteration order, and comparing it for equality catches an extra
// key as well as an absent one.
std::set<std::string> keys_of(Data_Dictionary const& d) {
    std::set<std::string> keys;
    for (auto const& bucket : d)
        keys.insert(bucket.key);
    return keys;
}

// The C interface's flat data carries these keys: a golden list.
TEST(Track, DictionaryKeysAreTheTrackListTable) {
    Array<Track> tracks(1);
    tracks[0] = Track(3);
    tracks[0].objects = Array<Object>(1);
    tracks[0].objects[0] = face_at(3, 0, 5.0f);
    // A default instance without a picture is enough here: its three keys must be written all the
    // same.
    tracks[0].visual_instances = Array<Visual_Instance>(1);

    Data_Dictionary const list = Track::array_to_data_dictionary(tracks);
    EXPECT_EQ(keys_of(list), (std::set<std::string>{"tracks"}));
    Array<Data_Dictionary> entries;
    list.get("tracks", entries);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(keys_of(entries[0]), (std::set<std::string>{"id", "object_array", "visual_instance_array"}));
    // Each list sits inside a dictionary of its own: a track's object_array is a dictionary whose
    // single key, objects, holds the array. The same holds for visual_instance_array.
    Data_Dictionary faces, instances;
    entries[0].get("object_array", faces);
    entries[0].get("visual_instance_array", instances);
    EXPECT_EQ(keys_of(faces), (std::set<std::string>{"objects"}));
    EXPECT_EQ(keys_of(instances), (std::set<std::string>{"visual_instances"}));
    Array<Data_Dictionary> instance_entries, face_entries;
    instances.get("visual_instances", instance_entries);
    ASSERT_EQ(instance_entries.size(), 1);
    EXPECT_EQ(keys_of(instance_entries[0]), (std::set<std::string>{"thumbnail", "quality", "frame_number"}));
    faces.get("objects", face_entries);
    ASSERT_EQ(face_entries.size(), 1);
    Data_Dictionary tracked;
    face_entries[0].get("tracked_object", tracked);
    // The tracked object's dictionary is flat: twelve keys of the detection and the four tracking
    // fields lie side by side on one level.
    EXPECT_EQ(keys_of(tracked),
              (std::set<std::string>{"x", "y", "confidence", "log_likelihood", "scale_factor", "width",
                                     "height", "model_name", "yaw", "pitch", "roll", "model_category",
                                     "track_id", "track_confidence", "confidence_level", "frame_number"}));
}

// Each required key of each level, missing or holding another type, fails the whole read with the
// dictionary's error; the sanitizer shows that nothing half-built leaks.
TEST(Track, MissingOrMistypedKeysFailTheRead) {
    // Names the nesting level whose dictionary receives the fault, which also decides how much has
    // to be put back into the parents afterwards.
    enum class level_t { track_list, track, object_array, instance_array, instance, tracked_object };
    struct case_t {
        level_t level;
        char const* key;
        bool remove; // otherwise the key holds a STRING
        int expected;
    };
    // A missing key and a key of the wrong type must give different error codes. A new required
    // key needs its rows here.
    case_t const cases[] = {
        {level_t::track_list, "tracks", true, ERR_KEY_NOT_FOUND},
        {level_t::track_list, "tracks", false, ERR_INVALID_VALUE_TYPE},
        {level_t::track, "id", true, ERR_KEY_NOT_FOUND},
        {level_t::track, "id", false, ERR_INVALID_VALUE_TYPE},
        {level_t::track, "object_array", true, ERR_KEY_NOT_FOUND},
        {level_t::track, "object_array", false, ERR_INVALID_VALUE_TYPE},
        {level_t::track, "visual_instance_array", true, ERR_KEY_NOT_FOUND},
        {level_t::track, "visual_instance_array", false, ERR_INVALID_VALUE_TYPE},
        {level_t::object_array, "objects", true, ERR_KEY_NOT_FOUND},
        {level_t::instance_array, "visual_instances", true, ERR_KEY_NOT_FOUND},
        {level_t::instance_array, "visual_instances", false, ERR_INVALID_VALUE_TYPE},
        {level_t::instance, "thumbnail", true, ERR_KEY_NOT_FOUND},
        {level_t::instance, "thumbnail", false, ERR_INVALID_VALUE_TYPE},
        {level_t::instance, "quality", true, ERR_KEY_NOT_FOUND},
        {level_t::instance, "quality", false, ERR_INVALID_VALUE_TYPE},
        {level_t::instance, "frame_number", true, ERR_KEY_NOT_FOUND},
        {level_t::instance, "frame_number", false, ERR_INVALID_VALUE_TYPE},
        {level_t::tracked_object, "track_id", true, ERR_KEY_NOT_FOUND},
        {level_t::tracked_object, "track_id", false, ERR_INVALID_VALUE_TYPE},
        {level_t::tracked_object, "track_confidence", true, ERR_KEY_NOT_FOUND},
        {level_t::tracked_object, "track_confidence", false, ERR_INVALID_VALUE_TYPE},
        {level_t::tracked_object, "confidence_level", true, ERR_KEY_NOT_FOUND},
        {level_t::tracked_object, "confidence_level", false, ERR_INVALID_VALUE_TYPE},
        {level_t::tracked_object, "frame_number", true, ERR_KEY_NOT_FOUND},
        {level_t::tracked_object, "frame_number", false, ERR_INVALID_VALUE_TYPE},
    };
    // Nested dictionaries are copies: a spoilt one is set back into its parent.
    auto spoil = [](Data_Dictionary& d, case_t const& c) {
        // Overwriting with a string is a fault only for keys that should hold another type. Each
        // key that the table marks as mistyped expects a number, picture data, a dictionary or an
        // array.
        if (c.remove)
            d.remove(c.key);
        else
            d.set(c.key, std::string("spoilt"));
    };
    for (case_t const& c : cases) {
        std::string const name = std::string(c.key) + (c.remove ? " missing" : " mistyped");
        // The second of two tracks carries the fault, so that the first is built and then dropped.
        Array<Track> tracks = two_tracks();
        // Everything is rebuilt for each case, because the spoiling below changes the dictionary
        // and would otherwise carry over to the next one.
        Data_Dictionary list = Track::array_to_data_dictionary(tracks);
        Array<Data_Dictionary> entries;
        list.get("tracks", entries);
        // A reference into the array, and no later call sets the entries back into list. The test
        // relies on the array handed out by get sharing its elements with the one in list, in the
        // way that array copies share them.
        Data_Dictionary& track = entries[1];
        Data_Dictionary faces, instances;
        track.get("object_array", faces);
        track.get("visual_instance_array", instances);
        Array<Data_Dictionary> face_entries, instance_entries;
        faces.get("objects", face_entries);
        instances.get("visual_instances", instance_entries);
        Data_Dictionary tracked;
        face_entries[1].get("tracked_object", tracked);
        switch (c.level) {
        case level_t::track_list:
            spoil(list, c);
            break;
        case level_t::track:
            spoil(track, c);
            break;
        // faces is a dictionary of its own, so the change reaches the list only through the set
        // call on track.
        case level_t::object_array:
            spoil(faces, c);
            track.set("object_array", faces);
            break;
        case level_t::instance_array:
            spoil(instances, c);
            track.set("visual_instance_array", instances);
            break;
        case level_t::instance:
            // The changed entry is an element of the array that instances holds, so only the
            // dictionary around that array is set back into the track.
            spoil(instance_entries[1], c);
            track.set("visual_instance_array", instances);
            break;
        case level_t::tracked_object:
            // The deepest fault needs two steps back up: the tracked object into its face, then
            // the faces into the track.
            spoil(tracked, c);
            face_entries[1].remove("tracked_object");
            face_entries[1].set("tracked_object", tracked);
            track.set("object_array", faces);
            break;
        }
        try {
            // The read must throw, so getting past this statement is the failure. It is reported
            // without leaving the test, and the remaining cases still run.
            Array<Track> const back = Track::array_from_data_dictionary(list);
            ADD_FAILURE() << name << ": read " << back.size() << " tracks, expected error " << c.expected;
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), c.expected) << name << ": " << e.what();
        }
    }
}

TEST(Track, DefaultsAndEmptyForms) {
    Tracked_Object const fresh;
    // Goes through the dictionary so that the default values, negative ones included, are shown to
    // survive being written and read.
    Tracked_Object const back(fresh.to_data_dictionary());
    EXPECT_EQ(back.track_id, -1);
    EXPECT_EQ(back.track_confidence, -1.0f);
    EXPECT_EQ(back.confidence_level, 0);
    EXPECT_EQ(back.frame_number, -1);

    Detected_Object detection;
    detection.x = 4.0f;
    detection.confidence = 2.5f;
    detection.set_model_name("frontal");
    // Building from a detection fills in the detection part only; the four tracking fields keep
    // the same defaults as in an object built from nothing.
    Tracked_Object const from_detection(detection);
    expect_same_detection(from_detection, detection, "from a detection");
    EXPECT_EQ(from_detection.track_id, -1);
    EXPECT_EQ(from_detection.track_confidence, -1.0f);
    EXPECT_EQ(from_detection.confidence_level, 0);
    EXPECT_EQ(from_detection.frame_number, -1);

    // An empty list still writes its key with an empty array. The key may not be left out, since
    // the read fails with ERR_KEY_NOT_FOUND without it.
    Data_Dictionary const empty_list = Track::array_to_data_dictionary(Array<Track>());
    EXPECT_EQ(keys_of(empty_list), (std::set<std::string>{"tracks"}));
    Array<Data_Dictionary> entries;
    empty_list.get("tracks", entries);
    EXPECT_EQ(entries.size(), 0);
    EXPECT_EQ(Track::array_from_data_dictionary(empty_list).size(), 0);

    // The same rule one level down: a track with no faces and no instances writes both nested
    // dictionaries, and reading them gives empty arrays.
    Track const empty(4);
    Data_Dictionary const d = empty.to_data_dictionary();
    Data_Dictionary instances;
    d.get("visual_instance_array", instances);
    Array<Data_Dictionary> instance_entries;
    instances.get("visual_instances", instance_entries);
    EXPECT_EQ(instance_entries.size(), 0);
    Track const empty_back(d);
    EXPECT_EQ(empty_back.id, 4);
    EXPECT_EQ(empty_back.objects.size(), 0);
    EXPECT_EQ(empty_back.visual_instances.size(), 0);

    std::ostringstream printed;
    // Also pins the defaults of an instance: frame -1 and quality 0.
    printed << Visual_Instance();
    EXPECT_EQ(printed.str(), "Frame -1 / Quality 0");

    // Array elements are default-built, so a track that nobody has filled in can be told by its id
    // of -1.
    Array<Track> const defaults(3);
    for (Track const& t : defaults)
        EXPECT_EQ(t.id, -1);
}

// Copying a track copies the handle to its faces and not the faces themselves. Writing through
// either copy changes both, so code that needs an independent list must build a new array.
TEST(Track, CopiesShareTheFaceList) {
    Track original(1);
    original.objects = Array<Object>(2);
    Track const copy = original;
    // The copy is const and its elements can still be written: constness stops at the array
    // handle.
    copy.objects[1].tracked_object.frame_number = 42;
    copy.objects[0].detection.x = 17.0f;
    EXPECT_EQ(original.objects[1].tracked_object.frame_number, 42);
    EXPECT_EQ(original.objects[0].detection.x, 17.0f);
}

TEST(Visual_Instance, PictureIsJpegThatPilDecodesToTheCrop) {
    temp_dir dir;
    for (Color_Space space : {GRAY, YUV}) {
        // A width of 51 is not a multiple of the 8-sample blocks that JPEG uses (6 x 8 + 3), so
        // the last block of each row is only partly filled by the picture.
        int const w = 51, h = 64, channels = space == GRAY ? 1 : 3;
        Image::byte_channel_list const planes = crop_planes(w, h, channels);
        Visual_Instance const instance(Image::from_byte_channels(planes, space), 1.75f, 12);
        EXPECT_EQ(instance.quality, 1.75f);
        EXPECT_EQ(instance.frame_number, 12);
        {
            // The inner scope closes the stream, so that the samples have left its buffer before
            // the script opens the file.
            std::ofstream samples(dir / "samples", std::ios::binary);
            // Planes follow one another whole, each row by row with exactly w bytes: 51 x 64 =
            // 3264 bytes for gray and 9792 for three planes. The script is told the width, height
            // and channel count on its command line.
            for (Byte_Matrix const& p : planes)
                for (int y = 0; y < h; ++y)
                    samples.write(reinterpret_cast<char const*>(p.row(y)), w);
        }
        instance.thumbnail.write_to_file(dir / "face.jpg");
        int status = 0;
        std::string const out =
            run(tracking_test::python + tracking_test::reference_dir + "crop_check.py " + (dir / "face.jpg") +
                    " " + (dir / "samples") + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                    std::to_string(channels),
                status);
        EXPECT_EQ(status, 0) << color_space_name(space) << ": " << out;
    }
}

// The raw image made on the way to JPEG is released whether the encoding succeeds or fails (LSan reports
// a leak at exit otherwise); the constructor fails with the image routine's error.
TEST(Visual_Instance, RefusedPictureFailsWithTheImageRoutinesError) {
    struct case_t {
        char const* name;
        boost::shared_ptr<Image> picture;
        int expected;
    };
    // The two cases fail at different stages. JPEG stores the width in 16 bits, so 70000 is beyond
    // its limit of 65535 and the encoder gives ERR_IO_ERROR, while RGB is refused with
    // ERR_UNIMPLEMENTED.
    case_t const cases[] = {
        // Wider than JPEG allows: the conversion succeeds, the encoder refuses.
        {"70000 x 1 gray", crop_image(70000, 1, GRAY), ERR_IO_ERROR},
        {"RGB", Image::from_byte_channels(crop_planes(8, 8, 3), RGB), ERR_UNIMPLEMENTED},
    };
    for (case_t const& c : cases) {
        try {
            Visual_Instance const instance(c.picture, 1.0f, 3);
            ADD_FAILURE() << c.name << ": made " << instance.thumbnail.data_size()
                          << " bytes, expected error " << c.expected;
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), c.expected) << c.name << ": " << e.what();
        }
    }
}

TEST(Visual_Instance, ListFormKeepsTheOrder) {
    Array<Visual_Instance> instances(3);
    for (int i = 0; i < 3; ++i) {
        // Frame numbers fall (5, 4, 3) while qualities rise (0, 0.5, 1), so sorting by frame
        // number would show up as a changed order.
        instances[i].frame_number = 5 - i;
        instances[i].quality = float(i) * 0.5f;
        // The last byte marks the index. Three bytes are no complete picture, so the list form has
        // to carry the data without decoding it.
        unsigned char const bytes[] = {0xff, 0xd8, static_cast<unsigned char>(i)};
        instances[i].thumbnail.set_data(bytes, 3);
    }
    Array<Visual_Instance> const back =
        Visual_Instance::array_from_data_dictionary(Visual_Instance::array_to_data_dictionary(instances));
    ASSERT_EQ(back.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].frame_number, 5 - i);
        EXPECT_EQ(back[i].quality, float(i) * 0.5f);
        ASSERT_EQ(back[i].thumbnail.data_size(), 3);
        EXPECT_EQ(back[i].thumbnail.data()[2], i);
    }
}

} // namespace
