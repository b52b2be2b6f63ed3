// The legacy result-file readers over files written by the independent Python writer
// (tools/visimark/legacy_files.py): what each fixture reads into, the crafted files that must fail at once
// with their error and without a large allocation, and every fixture cut at every byte.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/general/io/legacy/legacy_readers.hpp"

// The largest single allocation made while a case watches: crafted counts must not reach the allocator.
namespace {
// Holds a maximum, not a sum. The crafted-file test sets it to 0 before each read; between those
// resets it can only grow. Relaxed order is enough, since no other data is published through it.
std::atomic<std::size_t> largest_allocation{0};

// Records the requested size before malloc is tried, so a huge request shows up even when the
// system refuses it.
void* counted_allocation(std::size_t size) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into seen, so the loop tests size again. With size
    // 100 and seen 40, another thread storing 200 makes the exchange fail, seen becomes 200 and
    // the loop ends without lowering the maximum.
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // return a non-null pointer for size 0. Asking for one byte avoids both.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
} // namespace

// Replaces the global allocation function for the whole test program, so what the readers allocate
// through new passes the counter. Memory taken by calling malloc directly does not.
void* operator new(std::size_t size) {
    return counted_allocation(size);
}
void* operator new[](std::size_t size) {
    return counted_allocation(size);
}
// The nothrow form reports failure as null. The exception has to be caught here, because one
// leaving a noexcept function ends the program.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    try {
        return counted_allocation(size);
    } catch (std::bad_alloc const&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::nothrow_t const& tag) noexcept {
    return operator new(size, tag);
}
// Replaced together with operator new: the memory comes from malloc, so each form of delete has to
// hand it to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// Compilers may call the sized forms from C++14 on. free needs no size, so the argument is
// ignored.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

namespace fs = std::filesystem;

// The outcome of a call as a value. Code 0 with an empty message stands for a call that returned
// normally.
struct failure_t {
    int code = 0;
    std::string message;
};

// Turns the library's Exception into a failure_t, so a test can compare code and message. Another
// exception type, such as std::bad_alloc from an oversized request, is not caught and fails the
// test instead of passing for a read error.
failure_t failure_of(std::function<void()> const& call) {
    try {
        call();
    } catch (Exception const& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Detections are compared through their printed form, which covers the fields operator<< writes
// and makes a mismatch readable in the test output.
std::string text_of(Detected_Object const& d) {
    std::ostringstream os;
    os << d;
    return os.str();
}

// A legacy detection as the readers must give it: 32 x 40, "unspecified-from_file", category 1.
Detected_Object legacy(float x, float y, float yaw, float pitch, float roll, float scale, float confidence,
                       float log_likelihood, std::string const& name = "unspecified-from_file") {
    Detected_Object d;
    d.x = x, d.y = y, d.yaw = yaw, d.pitch = pitch, d.roll = roll, d.scale_factor = scale;
    d.confidence = confidence, d.log_likelihood = log_likelihood;
    d.width = 32, d.height = 40;
    d.model_name = name;
    // Derives the category from the name: none gives 0, the file default 1, a name starting with
    // 'l' 3, and another name 11. So "left_eye-yn90-..." is expected as 3 and "eye_nose-yp90-..."
    // as 11.
    d.model_category = name.empty() ? 0 : (name == "unspecified-from_file" ? 1 : (name[0] == 'l' ? 3 : 11));
    return d;
}

// The fixture's detections d1, d2, d3, and the all-zero one.
Detected_Object const zero = legacy(0, 0, 0, 0, 0, 0, 0, 0);
// These values must agree with those the Python writer puts into the fixtures. Their fractions,
// such as 20.25 and -1.25, are exact in binary, so the 4-byte floats in the file give the same
// number back. The name is a parameter because mode 1 landmark lists replace it.
Detected_Object d1(std::string const& name = "unspecified-from_file") {
    return legacy(10.5f, 20.25f, -15, 0, 7, 2, 3.5f, -1.25f, name);
}
Detected_Object d2(std::string const& name = "unspecified-from_file") {
    return legacy(1, 2, 30, 0, -7, 0.5f, 0.25f, 9, name);
}
Detected_Object d3(std::string const& name = "unspecified-from_file") {
    return legacy(-4, 8, 0, 0, 0, 1, -2, 0, name);
}
Detected_Object const absent; // width and height -1, no name

void expect_detections(Array_List<Detected_Object> const& got, std::vector<Detected_Object> const& want,
                       std::string const& what) {
    // A wrong count ends this helper before the loop can index past the shorter list. ASSERT
    // returns from the helper alone, so the calling test carries on with its next check.
    ASSERT_EQ(got.count(), int(want.size())) << what;
    for (int i = 0; i < got.count(); ++i)
        EXPECT_EQ(text_of(got[i]), text_of(want[std::size_t(i)])) << what << ", entry " << i;
}

// The length is passed explicitly, so a zero byte inside the array does not cut the string short.
std::string bytes_of(Array<unsigned char> const& a) {
    return std::string(reinterpret_cast<char const*>(a.data()), std::size_t(a.size()));
}

// The expected content of one template record. Each pair in precodes is the ordering bytes, then
// the magnitude bytes.
struct template_t {
    std::string model;
    Template_Argument argument;
    bool reflected;
    std::vector<std::pair<std::string, std::string>> precodes;
};

// The names give the codes stored in the file: argument codes 0, 1 and 2 read as ARG_1, ARG_2 and
// ARG_EITHER, and model indices 1, 9 and 5 as the names listed. The escapes are raw bytes, so
// "\1\2\3" is the three bytes 1, 2, 3; the last template also has a precode with both arrays
// empty.
template_t const arg0_model1{"face.face.y0-y0-22-b-N", ARG_1, false, {{"\x09", "\x08"}}};
template_t const arg1_model9{"face.face.yp30-yp30-25-N", ARG_2, true, {}};
template_t const arg2_model5{"face.face.yn30-yp30-25-N", ARG_EITHER, true, {{"\1\2\3", "\4\5\6"}, {"", ""}}};

void expect_template(Recognition_Template const& got, template_t const& want, std::string const& what) {
    EXPECT_EQ(got.model, want.model) << what;
    EXPECT_EQ(got.argument, want.argument) << what;
    EXPECT_EQ(got.is_reflected, want.reflected) << what;
    // Checked with ASSERT because the loop below indexes both lists by the same position.
    ASSERT_EQ(got.precodes.size(), int(want.precodes.size())) << what;
    for (int i = 0; i < got.precodes.size(); ++i) {
        EXPECT_EQ(bytes_of(got.precodes[i].ordering), want.precodes[std::size_t(i)].first)
            << what << " " << i;
        EXPECT_EQ(bytes_of(got.precodes[i].magnitude), want.precodes[std::size_t(i)].second)
            << what << " " << i;
    }
}

// Shares one directory of fixtures among the tests. The writer script runs once before the first
// test of the suite, so python3 has to be on the path and VL_SOURCE_DIR has to name the source
// tree at compile time. Tests only read the fixtures; the files they create themselves need other
// names, as cut.bin has.
class LegacyReaders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time from writing into, or
        // deleting, each other's directory.
        dir_ = (fs::temp_directory_path() / ("vmk_legacy_readers_" + std::to_string(::getpid()))).string();
        fs::create_directories(dir_);
        std::string const command =
            "python3 " + std::string(VL_SOURCE_DIR) + "/tools/visimark/legacy_files.py fixtures " + dir_;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Removes the whole directory, including the cut.bin that the truncation test leaves behind.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string path(std::string const& name) { return dir_ + "/" + name; }

    static std::string dir_;
};
// Static because the suite's set-up and tear-down run without a fixture object; a static member
// that is not inline needs this definition outside the class.
std::string LegacyReaders::dir_;

// Reads one of the template-record fixtures; remaining() then tells how much of it was consumed.
template <class Read> auto read_with_file_reader(std::string const& path, std::int64_t& left, Read read) {
    IO::File_Reader reader(path.c_str());
    // The position is taken while the reader is still open, on the normal path and on the throwing
    // one alike. It goes out through a reference because a failing read has no return value to
    // carry it.
    auto finish = [&] { left = reader.remaining(); };
    try {
        auto result = read(reader);
        finish();
        return result;
    } catch (...) {
        finish();
        // Rethrows the same exception, so failure_of in the caller still sees its code and
        // message.
        throw;
    }
}

TEST_F(LegacyReaders, DetectionsAndTemplates) {
    expect_detections(legacy_io::read_detected_object_array(path("detections.bin")), {zero, d1()},
                      "detections");
    // Spelled out once: the all-zero record.
    Detected_Object const z = legacy_io::read_detected_object_array(path("detections.bin"))[0];
    EXPECT_EQ(z.width, 32);
    EXPECT_EQ(z.height, 40);
    EXPECT_EQ(z.model_name, "unspecified-from_file");
    EXPECT_EQ(z.model_category, 1);

    // Starts at a value that no finished read leaves, so a measurement that never happened cannot
    // pass for a correct one.
    std::int64_t left = -1;
    expect_template(read_with_file_reader(path("template.bin"), left, legacy_io::read_template), arg2_model5,
                    "argument code 2, model index 5");
    // Four bytes follow the record in the fixture. More than 4 left would mean a field was missed,
    // fewer that the reader ran into what follows.
    EXPECT_EQ(left, 4) << "the record is consumed exactly, up to the sentinel";

    // The bounds 3 and 2 give 2 - 3 + 1 = 0 bytes, so each array consists of its two int32 bounds
    // alone. The precode takes 16 bytes and leaves the 4-byte sentinel.
    Integer_Tree_6::precode_t const empty =
        read_with_file_reader(path("precode_empty.bin"), left, legacy_io::read_precode);
    EXPECT_EQ(empty.ordering.size(), 0);
    EXPECT_EQ(empty.magnitude.size(), 0);
    EXPECT_EQ(left, 4) << "two empty ranged arrays (3 to 2) take 8 bytes each";

    Array_List<Recognition_Template> const list =
        read_with_file_reader(path("template_list.bin"), left, legacy_io::read_template_list);
    ASSERT_EQ(list.count(), 3);
    expect_template(list[0], arg0_model1, "list entry 0");
    // The flag byte is 7 here and the template must still read as reflected: a value other than 0
    // counts as true, not just 1.
    expect_template(list[1], arg1_model9, "list entry 1 (is_reflected byte 7)");
    expect_template(list[2], arg2_model5, "list entry 2");
    // This fixture has no sentinel, so a correct read ends exactly at the end of the file.
    EXPECT_EQ(left, 0);
}

// An unsupported code must not leave the stream in the middle of a record. Each case checks the
// error, the function named in the message, the value reported, and that just the sentinel is left
// unread.
TEST_F(LegacyReaders, FailingTemplatesStillConsumeTheirRecord) {
    struct {
        char const* file;
        char const* detail;
    } const cases[] = {
        {"template_bad_argument.bin", "argument code 3"},
        {"template_bad_model.bin", "model index 10"},
        {"template_model_zero.bin", "model index 0"},
        {"template_both_bad.bin", "argument code 3"}, // the argument is judged first
    };
    for (auto const& c : cases) {
        std::int64_t left = -1;
        failure_t const f =
            failure_of([&] { read_with_file_reader(path(c.file), left, legacy_io::read_template); });
        EXPECT_EQ(f.code, ERR_UNIMPLEMENTED) << c.file << ": " << f.message;
        EXPECT_NE(f.message.find("read_template()"), std::string::npos) << f.message;
        EXPECT_NE(f.message.find(c.detail), std::string::npos) << f.message;
        EXPECT_EQ(left, 4) << c.file << ": the whole record is read before it is judged";
    }
}

TEST_F(LegacyReaders, Faces) {
    Array_List<Object> const plain = legacy_io::read_object_array(path("faces.bin"));
    ASSERT_EQ(plain.count(), 2);
    // Face 0 stores sectors 0 and 4. A sector that the file does not mention must keep a default
    // detection, which is what the loop over 1, 2 and 3 checks.
    EXPECT_EQ(text_of(plain[0].detection), text_of(d1()));
    EXPECT_EQ(text_of(plain[0].detection_by_yaw[0]), text_of(d2()));
    EXPECT_EQ(text_of(plain[0].detection_by_yaw[4]), text_of(d3()));
    for (int k : {1, 2, 3})
        EXPECT_EQ(text_of(plain[0].detection_by_yaw[k]), text_of(absent)) << "sector " << k;
    EXPECT_EQ(text_of(plain[1].detection), text_of(d2()));
    EXPECT_EQ(plain[1].landmarks.count(), 0);

    Array_List<Object> const marked =
        legacy_io::read_object_array_with_landmarks(path("faces_landmarks.bin"));
    ASSERT_EQ(marked.count(), 1);
    EXPECT_EQ(text_of(marked[0].detection), text_of(d3()));
    EXPECT_EQ(text_of(marked[0].detection_by_yaw[2]), text_of(d1()));
    expect_detections(marked[0].landmarks, {d1(), d2()}, "landmarks");

    // The template type comes from the caller, not from the file, and must appear on both faces,
    // including the one without templates.
    Array_List<Object> const with =
        legacy_io::read_object_array_with_templates(path("faces_templates.bin"), TEMPLATE_TYPE_MULTI_POSE4);
    ASSERT_EQ(with.count(), 2);
    ASSERT_EQ(with[0].templates.count(), 3) << "the first set, then the second";
    expect_template(with[0].templates[0], arg0_model1, "face 0 template 0");
    expect_template(with[0].templates[1], arg2_model5, "face 0 template 1");
    expect_template(with[0].templates[2], arg1_model9, "face 0 template 2");
    EXPECT_EQ(with[1].templates.count(), 0) << "no first set, an empty second set";
    for (Object const& face : with) {
        EXPECT_EQ(face.template_type, TEMPLATE_TYPE_MULTI_POSE4);
        EXPECT_EQ(text_of(face.detection), text_of(absent)) << "the detection keeps its default";
        // The layout stores no id, so the face keeps the default one.
        EXPECT_EQ(face.id, -1);
    }
}

TEST_F(LegacyReaders, LandmarkListsAndRegions) {
    // Outside mode 1 the lists keep their file order and their count, empty lists included, and
    // the detections keep the default model name.
    Array<Array_List<Detected_Object>> const plain =
        legacy_io::read_array_detected_object_array(path("landmarks_mode0.bin"));
    ASSERT_EQ(plain.size(), 3);
    expect_detections(plain[0], {d1(), absent}, "mode 0 list 0 (second entry not present)");
    expect_detections(plain[1], {}, "mode 0 list 1");
    expect_detections(plain[2], {d2()}, "mode 0 list 2");

    std::string const model1 = "left_eye-yn90-yi45-p0-pi45-r0-ri20.2d_n2";
    std::string const model54 = "eye_nose-yp90-yi45-p0-pi45-rn7-ri20.2d_n2";
    Array<Array_List<Detected_Object>> const named =
        legacy_io::read_array_detected_object_array(path("landmarks_mode1.bin"));
    // Sectors 0 and 4 have five landmarks and sectors 1 to 3 have three, which makes 5 + 3 + 3 + 3
    // + 5 = 19; with three roll codes that is 57 models. The size does not depend on how many
    // lists the file holds.
    ASSERT_EQ(named.size(), 57);
    expect_detections(named[1], {d3(model1)}, "model 1: the last matching list wins");
    // The absent middle entry keeps its empty name, while the present ones before and after it
    // take the list's model name.
    expect_detections(named[54], {d2(model54), absent, d3(model54)}, "model 54");
    for (int i = 0; i < 57; ++i) {
        // A list is placed by the name of its first detection. The one for model 29 starts with an
        // absent entry, which has no name, so its position stays empty although the file contains
        // the list.
        if (i != 1 && i != 54) {
            EXPECT_EQ(named[i].count(), 0) << "model " << i << " (29: first entry absent; 4: empty list)";
        }
        // Compares each pair of positions once. Two null buffers would also be equal, so even the
        // empty lists must each have a buffer of their own; otherwise a change to one could show
        // up in another.
        for (int j = i + 1; j < 57; ++j)
            EXPECT_NE(named[i].buffer(), named[j].buffer())
                << "positions " << i << " and " << j << " share a list";
    }

    Array_List<Pyramid_Search_Region> const regions =
        legacy_io::read_pyramid_search_region_array(path("regions.bin"));
    // The expected rectangles hold first column, first row, width and height, whereas the file
    // stores the last column and last row. The rows are in model order 2, 29, 43, 43, and the two
    // regions of model 43 must keep their file order.
    struct {
        int start, end;
        Rect_Generic<int> rect;
    } const want[] = {
        {0, 99999999, {0, 0, 1, 1}}, // model 2
        {7, 8, {1, 2, 3, 3}},        // model 29
        {1, 5, {10, 20, 100, 200}},  // model 43, first in the file
        {2, 3, {-5, -6, 10, 10}},    // model 43, second
    };
    ASSERT_EQ(regions.count(), 4);
    for (int i = 0; i < 4; ++i) {
        Pyramid_Search_Region const& r = regions[i];
        EXPECT_EQ(r.start_level(), want[i].start) << i;
        EXPECT_EQ(r.end_level(), want[i].end) << i;
        // Neither the 4 levels per octave nor the level 0 below is a field of the file; the reader
        // supplies both.
        EXPECT_EQ(r.get_lpo(), 4) << i;
        EXPECT_EQ(r.level_region().region, want[i].rect) << i;
        EXPECT_EQ(r.level_region().level, 0) << i;
    }
}

// One call per reader, by the fixture it reads.
std::function<void(std::string const&)> reader_for(std::string const& name) {
    // Adapts a reader that takes a stream to the path signature used by the tests. The inner
    // lambda copies read, because it is called after by_stream has returned.
    auto const by_stream = [](auto read) {
        return [read](std::string const& p) {
            IO::File_Reader reader(p.c_str());
            read(reader);
        };
    };
    if (name == "detections.bin")
        return [](std::string const& p) { legacy_io::read_detected_object_array(p); };
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. The
    // prefix "template_" also matches template_list.bin, which is why the list is singled out
    // before the single-record reader is chosen.
    if (name == "template.bin" || name.rfind("template_", 0) == 0 || name == "bad_negative_precodes.bin") {
        if (name == "template_list.bin") return by_stream(legacy_io::read_template_list);
        return by_stream(legacy_io::read_template);
    }
    // The prefix covers the long, the widest and the inverted range.
    if (name == "precode_empty.bin" || name.rfind("bad_range", 0) == 0)
        return by_stream(legacy_io::read_precode);
    if (name == "faces.bin" || name == "bad_yaw_sector.bin" || name == "bad_count_faces.bin" ||
        name == "bad_count_yaw.bin" || name == "bad_negative_yaw.bin")
        return [](std::string const& p) { legacy_io::read_object_array(p); };
    if (name == "faces_landmarks.bin" || name == "bad_yaw_sector_negative.bin" ||
        name == "bad_count_landmarks.bin")
        return [](std::string const& p) { legacy_io::read_object_array_with_landmarks(p); };
    // The type passed here has no effect on the outcome, since the result is dropped and the
    // layout does not depend on it.
    if (name == "faces_templates.bin" || name == "bad_count_template_faces.bin" ||
        name == "bad_count_templates.bin" || name == "bad_count_precodes.bin")
        return [](std::string const& p) { legacy_io::read_object_array_with_templates(p, 3); };
    if (name.rfind("landmarks_", 0) == 0 || name == "bad_roll_landmarks.bin" ||
        name == "bad_count_lists.bin" || name == "bad_count_entries.bin" ||
        name == "bad_negative_lists.bin" || name == "bad_sector_landmarks.bin")
        return [](std::string const& p) { legacy_io::read_array_detected_object_array(p); };
    if (name == "regions.bin" || name == "bad_roll_regions.bin" || name == "bad_count_regions.bin" ||
        name == "bad_landmark_regions.bin")
        return [](std::string const& p) { legacy_io::read_pyramid_search_region_array(p); };
    if (name == "bad_count_detections.bin" || name == "bad_negative_detections.bin")
        return [](std::string const& p) { legacy_io::read_detected_object_array(p); };
    // Becomes an empty std::function, which the tests reject with ASSERT_TRUE, so a fixture
    // without an entry here is reported by name rather than called.
    return nullptr;
}

// Runs each malformed file through its reader and checks three things: the size of the largest
// allocation, the error code, and the function and detail in the message.
TEST_F(LegacyReaders, CraftedFilesFailAtOnceWithoutALargeAllocation) {
    struct {
        char const* file;
        int code;
        char const* text; // "<function>(): <detail>", or "" for a short read
    } const cases[] = {
        {"bad_yaw_sector.bin", ERR_IO_ERROR, "read_object_array(): yaw sector 7"},
        {"bad_yaw_sector_negative.bin", ERR_IO_ERROR, "read_object_array_with_landmarks(): yaw sector -1"},
        {"bad_roll_landmarks.bin", ERR_IO_ERROR, "read_array_detected_object_array(): roll code 3"},
        {"bad_roll_regions.bin", ERR_IO_ERROR, "read_pyramid_search_region_array(): roll code 3"},
        {"bad_count_detections.bin", ERR_READ_ERROR, ""},
        {"bad_count_faces.bin", ERR_READ_ERROR, ""},
        {"bad_count_yaw.bin", ERR_READ_ERROR, ""},
        {"bad_count_landmarks.bin", ERR_READ_ERROR, ""},
        {"bad_count_template_faces.bin", ERR_READ_ERROR, ""},
        {"bad_count_templates.bin", ERR_READ_ERROR, ""},
        {"bad_count_precodes.bin", ERR_READ_ERROR, ""},
        {"bad_count_lists.bin", ERR_READ_ERROR, ""},
        {"bad_count_entries.bin", ERR_READ_ERROR, ""},
        {"bad_count_regions.bin", ERR_READ_ERROR, ""},
        {"bad_range_long.bin", ERR_READ_ERROR, ""},
        {"bad_range_widest.bin", ERR_READ_ERROR, ""},
        {"bad_range_inverted.bin", ERR_IO_ERROR, "read_precode(): byte range 3 to 1"},
        {"bad_negative_detections.bin", ERR_IO_ERROR, "read_detected_object_array(): negative count -1"},
        {"bad_negative_yaw.bin", ERR_IO_ERROR, "read_object_array(): negative count -5"},
        {"bad_negative_lists.bin", ERR_IO_ERROR, "read_array_detected_object_array(): negative count -2"},
        {"bad_negative_precodes.bin", ERR_IO_ERROR, "read_template(): negative count -1"},
        // Sector and landmark combinations that name no landmark model are malformed data.
        {"bad_sector_landmarks.bin", ERR_IO_ERROR, "read_array_detected_object_array(): yaw sector 5"},
        {"bad_landmark_regions.bin", ERR_IO_ERROR,
         "read_pyramid_search_region_array(): landmark 3 of yaw sector 1"},
    };
    for (auto const& c : cases) {
        // Chosen before the counter is reset, so building the std::function is not measured.
        auto const read = reader_for(c.file);
        ASSERT_TRUE(read) << c.file;
        largest_allocation = 0;
        failure_t const f = failure_of([&] { read(path(c.file)); });
        // The limit is 65536 bytes. Building the path and the error message is measured too, but
        // needs far less; a buffer sized by a crafted count would exceed it.
        EXPECT_LT(largest_allocation.load(), std::size_t(1) << 16) << c.file;
        EXPECT_EQ(f.code, c.code) << c.file << ": " << f.message;
        // "<function>(): <detail>" stands for the function name and, after the raise site, the detail.
        std::string const text = c.text;
        // "read_object_array(): yaw sector 7" splits into "read_object_array()" and ": yaw sector
        // 7". An empty text has no separator, so both parts are empty and just the word "function"
        // is required of the message.
        std::size_t const split = text.find(": ");
        std::string const function = text.substr(0, split);
        std::string const detail = split == std::string::npos ? "" : ": " + text.substr(split + 2);
        // The parentheses are part of the searched name, so read_object_array() is not found in a
        // message from read_object_array_with_landmarks().
        EXPECT_NE(f.message.find("function " + function), std::string::npos) << c.file << ": " << f.message;
        // Tests whether the message ends in the detail. The sizes are compared first because they
        // are unsigned: subtracting a longer detail would wrap around to a huge start position.
        EXPECT_TRUE(f.message.size() >= detail.size() &&
                    f.message.compare(f.message.size() - detail.size(), detail.size(), detail) == 0)
            << c.file << ": " << f.message;
    }
}

// Cuts each valid file to every shorter length, so that each field is once the first one missing.
// All cuts must give ERR_READ_ERROR, never a format error or a partial result.
TEST_F(LegacyReaders, EveryFixtureCutAtEveryByteFailsAsAShortRead) {
    char const* const fixtures[] = {"detections.bin",      "template.bin",        "template_list.bin",
                                    "precode_empty.bin",   "faces.bin",           "faces_landmarks.bin",
                                    "faces_templates.bin", "landmarks_mode0.bin", "landmarks_mode1.bin",
                                    "regions.bin"};
    std::string const cut = path("cut.bin");
    for (char const* name : fixtures) {
        auto const read = reader_for(name);
        ASSERT_TRUE(read) << name;
        std::ifstream in(path(name), std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::string const whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The sentinel after a single record is not part of it.
        bool const sentinel = std::string(name) == "template.bin" || std::string(name) == "precode_empty.bin";
        // A cut inside the sentinel would leave the record complete and the read would succeed, so
        // the four bytes are taken off before cutting.
        std::size_t const length = whole.size() - (sentinel ? 4 : 0);
        for (std::size_t n = 0; n < length; ++n) {
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before the reader opens it. Length 0 is included and gives an empty
            // file.
            std::ofstream(cut, std::ios::binary | std::ios::trunc).write(whole.data(), std::streamsize(n));
            failure_t const f = failure_of([&] { read(cut); });
            EXPECT_EQ(f.code, ERR_READ_ERROR) << name << " cut to " << n << " bytes: " << f.message;
        }
        // The uncut content written the same way must read without error, which shows that the
        // failures above came from the cut and not from the copy.
        std::ofstream(cut, std::ios::binary | std::ios::trunc).write(whole.data(), std::streamsize(length));
        EXPECT_EQ(failure_of([&] { read(cut); }).code, 0) << name << " whole";
    }
    // A path that cannot be opened gives the same code as a short read.
    EXPECT_EQ(failure_of([] { legacy_io::read_object_array("/nonexistent/faces.bin"); }).code,
              ERR_READ_ERROR);
}

} // namespace
