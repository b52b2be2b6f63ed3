// Flat data and object files through the exported interface: each kind against the independent Python
// reader and writer, Python fixtures read back, byte-exact round trips, the codes as one table, and hostile
// bytes (every truncation, a huge stored count).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/clustering/tests/planted_people.hpp"
#include "core/detection/object.hpp"
#include "recognition_objects.hpp"
#include "shared_internals.hpp"

namespace {

using planted_people::face_of;
using bytes_t = std::vector<unsigned char>;

// Copies the record into a vector, so the result stays valid after vmk_free_flat_data has released
// the original. A length of zero or less gives an empty vector without touching the data pointer.
bytes_t bytes_of(vmk_flat_data_type const& flat) {
    return flat.length > 0 ? bytes_t(flat.data, flat.data + flat.length) : bytes_t();
}

// Reads through the stream buffer, so whitespace and line ends arrive unchanged. A file that
// cannot be opened comes back as an empty vector, the same as a file of no bytes; callers that
// need the difference must check it themselves.
bytes_t file_bytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The default open mode cuts an existing file to nothing first, so the file ends up holding
// exactly these bytes. An empty vector leaves an empty file.
void write_bytes(std::string const& path, bytes_t const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
}

// A flat data record over the caller's bytes (not to be released).
vmk_flat_data_type over(bytes_t& bytes) {
    // Borrows the vector's storage: the record is good only while the vector lives and is not
    // resized. The parameter is a non-const reference because the record's data pointer is not
    // const, which is why callers with const bytes make a copy first. An empty vector becomes
    // length 0 with a null pointer.
    return vmk_flat_data_type{int32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

// The arguments reach the shell as they stand, which lets a caller append a redirection such as ">
// levels.txt". The result is what std::system returns, so 0 means that the script ran and ended
// with status 0.
int python(std::string const& arguments) {
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/visimark/flat_data_check.py " + arguments;
    return std::system(command.c_str());
}

// SetUp builds one filled instance of each stored structure: two galleries, the matrix comparing
// them, and a group of two clustered galleries. The tests flatten these through the helper
// methods, and the helpers again and unflatten choose the library call by a kind name. A name
// other than "face", "face_list", "gallery" or "matrix" is taken as a group.
class Flat_Data : public ::testing::Test {
  protected:
    void SetUp() override {
        // The models must be on disk before the next call, which is handed this folder.
        planted_people::write_models(dir_);
        ASSERT_EQ(vmk_initialize_sdk(dir_.str().c_str()), 0);
        vmk_settings_type settings = vmk_get_default_settings();
        settings.comparison_enabled = 1;
        settings.recognizer = 0;
        ASSERT_EQ(vmk_initialize_context(settings, &context_), 0);

        ASSERT_EQ(vmk_create_gallery(context_, &query_), 0);
        ASSERT_EQ(vmk_create_gallery(context_, &target_), 0);
        // One face per subject, here and in the level-two gallery (members without shared subjects, one
        // representative); the order of a subject's several faces through a read is checked with the
        // gallery's own stored form.
        for (int k = 0; k < 6; ++k) {
            // The index k % 3 makes faces 0 and 3, 1 and 4, 2 and 5 come from the same call of
            // face_of. The numbered string still sets them apart, so faces that changed places
            // would change the gallery's flat bytes.
            Object face = face_of(k % 3);
            face.string = "face " + std::to_string(k);
            ASSERT_EQ(vmk_add_face(context_, &query_, handle_of(&face), k, k), 0);
            // The target gets numbers that the query does not use: for k = 2 the query stores 2
            // and 2, the target 12 and 102. A mix-up of the two galleries, or of the two numbers,
            // therefore cannot pass unnoticed in the bytes.
            ASSERT_EQ(vmk_add_face(context_, &target_, handle_of(&face), 10 + k, 100 + k), 0);
        }
        // This and the gallery string give the query content beyond its faces. Both are set before
        // the comparison, so the matrix is made from the finished gallery.
        ASSERT_EQ(vmk_set_subject_diff(context_, &query_, 1, 2), 0);
        ASSERT_EQ(vmk_set_gallery_string(context_, &query_, "people"), 0);
        ASSERT_EQ(vmk_compare_galleries(context_, query_, target_, &matrix_), 0);

        ASSERT_EQ(vmk_create_gallery_group(context_, &group_), 0);
        for (int m = 0; m < 2; ++m) {
            // Starts as null in each round, because the member made in the round before has been
            // moved into the group.
            vmk_gallery_struct* member = nullptr;
            ASSERT_EQ(vmk_create_gallery(context_, &member), 0);
            for (int k = 0; k < 4; ++k) {
                Object face = face_of(k % 2);
                ASSERT_EQ(vmk_add_face(context_, &member, handle_of(&face), 10 * m + k, k), 0);
            }
            // The move hands the member over to the group. Neither this loop nor TearDown frees a
            // member; they go when the group is freed.
            ASSERT_EQ(vmk_move_gallery_to_gallery_group(context_, &group_, &member, 20 + m), 0);
        }
        ASSERT_EQ(vmk_set_subject_diff_in_gallery_group(context_, &group_, 0, 3), 0);
        // The group is clustered before a test flattens it. The returned list belongs to the
        // caller and is not needed here, so it is released at once.
        vmk_cluster_list_type clusters;
        ASSERT_EQ(vmk_cluster_gallery_group(context_, &group_, 4, &clusters), 0);
        vmk_free_cluster_list(clusters);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp has failed, so some of these
        // handles may still be null. The matrix goes before the galleries it was made from, and
        // the SDK is closed last.
        vmk_free_similarity_matrix(matrix_);
        vmk_free_gallery(query_);
        vmk_free_gallery(target_);
        vmk_free_gallery_group(group_);
        EXPECT_EQ(vmk_finalize_sdk(), 0);
    }

    // The flat bytes of one kind, by the flatten call.
    bytes_t flattened(std::function<vmk_error_type(vmk_flat_data_type*)> const& flatten) {
        // The length starts at -1, so a call that returned 0 without filling the record would show
        // up as empty bytes. The bytes are copied out before the record is freed.
        vmk_flat_data_type flat{-1, nullptr};
        EXPECT_EQ(flatten(&flat), 0);
        bytes_t const bytes = bytes_of(flat);
        vmk_free_flat_data(flat);
        return bytes;
    }

    bytes_t face_bytes() {
        // The face is a local object and handle_of only passes it on as a handle, so it has to
        // outlive the flatten call inside the lambda. The string "a face" is what
        // PythonFaceListsUnflatten looks for after its faces have been through Python.
        Object face = face_of(1);
        face.string = "a face";
        return flattened(
            [&](vmk_flat_data_type* f) { return vmk_flatten_face(context_, handle_of(&face), f); });
    }
    bytes_t gallery_bytes(vmk_gallery_struct* g) {
        return flattened([&](vmk_flat_data_type* f) { return vmk_flatten_gallery(context_, g, f); });
    }
    bytes_t matrix_bytes(vmk_similarity_matrix_struct* m) {
        return flattened(
            [&](vmk_flat_data_type* f) { return vmk_flatten_similarity_matrix(context_, m, f); });
    }
    bytes_t group_bytes(vmk_gallery_group_struct* g) {
        return flattened([&](vmk_flat_data_type* f) { return vmk_flatten_gallery_group(context_, g, f); });
    }
    bytes_t face_list_bytes(vmk_face_list_type const& list) {
        return flattened([&](vmk_flat_data_type* f) { return vmk_flatten_face_list(context_, list, f); });
    }

    // The bytes each kind gives after a round through its unflatten call.
    bytes_t again(std::string const& kind, bytes_t bytes) {
        // The bytes came in by value, so this method owns the buffer that flat points into, and
        // the buffer lasts until the return. The flatten helpers report their own failures; a
        // failed unflatten is reported here, and the method still goes on to flatten what it got.
        vmk_flat_data_type const flat = over(bytes);
        if (kind == "face") {
            vmk_face_struct* face = nullptr;
            EXPECT_EQ(vmk_unflatten_face(context_, flat, &face), 0);
            bytes_t const b =
                flattened([&](vmk_flat_data_type* f) { return vmk_flatten_face(context_, face, f); });
            vmk_free_face(face);
            return b;
        }
        if (kind == "face_list") {
            vmk_face_list_type list;
            EXPECT_EQ(vmk_unflatten_face_list(context_, flat, &list), 0);
            bytes_t const b = face_list_bytes(list);
            vmk_free_face_list(list);
            return b;
        }
        if (kind == "gallery") {
            vmk_gallery_struct* g = nullptr;
            EXPECT_EQ(vmk_unflatten_gallery(context_, flat, &g), 0);
            bytes_t const b = gallery_bytes(g);
            vmk_free_gallery(g);
            return b;
        }
        if (kind == "matrix") {
            // Reading a matrix gives back three handles: the matrix and the two galleries it
            // compares. The galleries must be separate objects, since the caller frees each of
            // them.
            vmk_gallery_struct *q = nullptr, *t = nullptr;
            vmk_similarity_matrix_struct* m = nullptr;
            EXPECT_EQ(vmk_unflatten_similarity_matrix(context_, flat, &q, &t, &m), 0);
            EXPECT_NE(q, t);
            bytes_t const b = matrix_bytes(m);
            vmk_free_similarity_matrix(m);
            vmk_free_gallery(q);
            vmk_free_gallery(t);
            return b;
        }
        vmk_gallery_group_struct* g = nullptr;
        EXPECT_EQ(vmk_unflatten_gallery_group(context_, flat, &g), 0);
        bytes_t const b = group_bytes(g);
        vmk_free_gallery_group(g);
        return b;
    }

    // The unflatten call of a kind on the bytes; whatever it builds is released.
    vmk_error_type unflatten(std::string const& kind, bytes_t& bytes) {
        vmk_flat_data_type const flat = over(bytes);
        // Replaced in whichever branch runs. Unlike again, this method expects no particular code,
        // so it serves tests of refusals as well as of reads.
        vmk_error_type code = -1;
        if (kind == "face") {
            // The handle starts as null, so the free below is well defined for the test when the
            // call refuses the bytes and stores nothing.
            vmk_face_struct* face = nullptr;
            code = vmk_unflatten_face(context_, flat, &face);
            vmk_free_face(face);
        } else if (kind == "face_list") {
            // The list is left unset on purpose of the check: it is freed below whatever the code
            // was, so vmk_unflatten_face_list has to write the list even when it refuses the
            // bytes.
            vmk_face_list_type list;
            code = vmk_unflatten_face_list(context_, flat, &list);
            vmk_free_face_list(list);
        } else if (kind == "gallery") {
            vmk_gallery_struct* g = nullptr;
            code = vmk_unflatten_gallery(context_, flat, &g);
            vmk_free_gallery(g);
        } else if (kind == "matrix") {
            vmk_gallery_struct *q = nullptr, *t = nullptr;
            vmk_similarity_matrix_struct* m = nullptr;
            code = vmk_unflatten_similarity_matrix(context_, flat, &q, &t, &m);
            vmk_free_similarity_matrix(m);
            vmk_free_gallery(q);
            vmk_free_gallery(t);
        } else {
            vmk_gallery_group_struct* g = nullptr;
            code = vmk_unflatten_gallery_group(context_, flat, &g);
            vmk_free_gallery_group(g);
        }
        return code;
    }

    // Holds the models and the files the tests write. As a member it lasts until after TearDown,
    // so the folder is still there when the SDK is closed.
    facegen::scratch dir_{"flat_data"};
    vmk_context_struct* context_ = nullptr;
    vmk_gallery_struct* query_ = nullptr;
    vmk_gallery_struct* target_ = nullptr;
    vmk_similarity_matrix_struct* matrix_ = nullptr;
    vmk_gallery_group_struct* group_ = nullptr;
};

TEST_F(Flat_Data, EachKindDecodesInPythonAndRoundTripsByteForByte) {
    vmk_cluster_list_type clusters;
    // Clustering comes before the table is built, because gallery_bytes(query_) below has to
    // contain its result. The 10 asked for here is the number the "levels 10" check at the end of
    // the test expects.
    ASSERT_EQ(vmk_cluster_gallery(context_, &query_, 10, &clusters), 0);
    vmk_free_cluster_list(clusters);

    Object first = face_of(0), second = face_of(2);
    vmk_face_struct* faces[2] = {handle_of(&first), handle_of(&second)};
    char abcd[] = "abcd";
    // The unnamed list has a valid pointer to an empty text and length 0, not a null pointer.
    char empty[] = "";
    vmk_face_list_type named{2, faces, {4, abcd}};
    vmk_face_list_type unnamed{2, faces, {0, empty}};

    // The source column is the source name the script is told to expect, with "-" where there is
    // none. The kind column names the data file and selects the branch in again.
    struct case_t {
        char const* kind;
        char const* python_kind;
        bytes_t bytes;
        char const* source;
    };
    case_t const cases[] = {
        {"face", "face", face_bytes(), "-"},
        {"face_list", "face_list", face_list_bytes(named), "abcd"},
        {"face_list", "face_list", face_list_bytes(unnamed), "-"},
        {"gallery", "gallery", gallery_bytes(query_), "-"},
        {"matrix", "matrix", matrix_bytes(matrix_), "-"},
        {"group", "group", group_bytes(group_), "-"},
    };
    for (case_t const& c : cases) {
        // Without this check a flatten call that produced nothing could pass the comparisons
        // below, as empty bytes equal empty bytes.
        ASSERT_FALSE(c.bytes.empty()) << c.kind;
        // The two face lists share the name face_list.data. That works because each file is
        // written and checked within one round of the loop; gallery.data is written once and is
        // still there for the levels check.
        std::string const path = dir_ / (std::string(c.kind) + ".data");
        bytes_t copy = c.bytes;
        ASSERT_EQ(vmk_write_flat_data(context_, path.c_str(), over(copy)), 0);
        EXPECT_EQ(file_bytes(path), c.bytes) << c.kind;
        EXPECT_EQ(python(std::string("check ") + c.python_kind + " " + path + " " + c.source), 0) << c.kind;
        bytes_t const round = again(c.kind, c.bytes);
        EXPECT_EQ(round, c.bytes) << c.kind << ": flatten, unflatten, flatten";
    }
    // The gallery carries its clustering as ten nested levels.
    std::string const levels = dir_ / "levels.txt";
    // Runs the script again on the file the loop left behind, this time keeping its output, which
    // must be the ten bytes "levels 10" and a line end and nothing else.
    ASSERT_EQ(python("check gallery " + (dir_ / "gallery.data") + " > " + levels), 0);
    EXPECT_EQ(file_bytes(levels), bytes_t({'l', 'e', 'v', 'e', 'l', 's', ' ', '1', '0', '\n'}));
}

TEST_F(Flat_Data, FilesHoldTheFlatBytesAndReadBackAsUnflattened) {
    // Each row pairs the library's direct file calls with the bytes its flatten call gives in
    // memory. read_and_flatten passes back the library's code and sets the output only when that
    // code is 0; it frees its handles in either case.
    struct case_t {
        char const* kind;
        std::function<vmk_error_type(char const*)> write;
        std::function<vmk_error_type(char const*, bytes_t&)> read_and_flatten;
        bytes_t flat;
    };
    case_t const cases[] = {
        {"gallery", [&](char const* p) { return vmk_write_gallery(context_, p, query_); },
         [&](char const* p, bytes_t& out) {
             vmk_gallery_struct* g = nullptr;
             vmk_error_type const code = vmk_read_gallery(context_, p, &g);
             if (code == 0) out = gallery_bytes(g);
             vmk_free_gallery(g);
             return code;
         },
         gallery_bytes(query_)},
        {"matrix", [&](char const* p) { return vmk_write_similarity_matrix(context_, p, matrix_); },
         [&](char const* p, bytes_t& out) {
             vmk_gallery_struct *q = nullptr, *t = nullptr;
             vmk_similarity_matrix_struct* m = nullptr;
             vmk_error_type const code = vmk_read_similarity_matrix(context_, p, &q, &t, &m);
             if (code == 0) out = matrix_bytes(m);
             vmk_free_similarity_matrix(m);
             vmk_free_gallery(q);
             vmk_free_gallery(t);
             return code;
         },
         matrix_bytes(matrix_)},
        {"group", [&](char const* p) { return vmk_write_gallery_group(context_, p, group_); },
         [&](char const* p, bytes_t& out) {
             vmk_gallery_group_struct* g = nullptr;
             vmk_error_type const code = vmk_read_gallery_group(context_, p, &g);
             if (code == 0) out = group_bytes(g);
             vmk_free_gallery_group(g);
             return code;
         },
         group_bytes(group_)},
    };
    for (case_t const& c : cases) {
        std::string const path = dir_ / (std::string(c.kind) + ".file");
        // A 19-byte file already stands at the path, so the exact comparison below proves that the
        // write call replaces old contents instead of adding to them.
        write_bytes(path, {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's', ' ', 'l', 'o', 'n',
                           'g', 'e', 'r'});
        ASSERT_EQ(c.write(path.c_str()), 0) << c.kind;
        EXPECT_EQ(file_bytes(path), c.flat) << c.kind;
        // The same file is read in two ways: here as plain flat data, whose bytes must match the
        // flatten call, and further down as the structure itself, which is then flattened for
        // comparison.
        vmk_flat_data_type read{-1, nullptr};
        ASSERT_EQ(vmk_read_flat_data(context_, path.c_str(), &read), 0);
        EXPECT_EQ(bytes_of(read), c.flat) << c.kind;
        vmk_free_flat_data(read);
        bytes_t back;
        ASSERT_EQ(c.read_and_flatten(path.c_str(), back), 0) << c.kind;
        EXPECT_EQ(back, c.flat) << c.kind << ": read, then flattened";
        // A null name gives 13 for writing and reading alike. With a name, the code tells the
        // direction: 92 when the file cannot be created because its folder is missing, 91 when
        // there is no file to read.
        EXPECT_EQ(c.write(nullptr), 13) << c.kind;
        EXPECT_EQ(c.write((dir_ / "missing/folder/x").c_str()), 92) << c.kind;
        EXPECT_EQ(c.read_and_flatten((dir_ / "missing.file").c_str(), back), 91) << c.kind;
        EXPECT_EQ(c.read_and_flatten(nullptr, back), 13) << c.kind;
    }
}

TEST_F(Flat_Data, PythonFaceListsUnflatten) {
    std::string const face = dir_ / "face.data";
    write_bytes(face, face_bytes());
    struct case_t {
        int count;
        char const* source;
        int32_t source_length;
    };
    // The cases cover several faces with a source name, no faces at all, and one face without a
    // name. The script builds each list from the one face stored above, so every face read back
    // must carry the string "a face".
    for (case_t const& c : {case_t{3, "abcd", 4}, case_t{0, "-", 0}, case_t{1, "-", 0}}) {
        std::string const path = dir_ / "list.data";
        ASSERT_EQ(python("face_list " + face + " " + path + " " + std::to_string(c.count) + " " + c.source),
                  0);
        bytes_t bytes = file_bytes(path);
        vmk_face_list_type list;
        ASSERT_EQ(vmk_unflatten_face_list(context_, over(bytes), &list), 0) << c.count;
        EXPECT_EQ(list.length, c.count);
        EXPECT_EQ(list.source_name.length, c.source_length);
        // The text is looked at only when there is one. EXPECT_STREQ also needs a zero after the
        // four counted characters, so the library has to end the text itself.
        if (c.source_length) {
            EXPECT_STREQ(list.source_name.chars, c.source);
        }
        for (int k = 0; k < list.length; ++k)
            EXPECT_EQ(face_of(list.faces[k])->string, "a face");
        EXPECT_EQ(face_list_bytes(list).size() > 0, true);
        vmk_free_face_list(list);
    }
}

TEST_F(Flat_Data, CodesAsATable) {
    bytes_t const face = face_bytes();
    // Only the first byte differs, turning "DATA" into "XATA"; the rest is still a valid face, so
    // the 86 expected below comes from the tag alone.
    bytes_t not_data = face;
    not_data[0] = 'X';
    bytes_t face_copy = face;
    vmk_similarity_matrix_struct** self = nullptr;
    // Gives a reference to the matrix handle, not a matrix of the test's own. It is handed back at
    // the end of the test, after the table calls that use *self have run.
    ASSERT_EQ(vmk_get_self_similarity_matrix_reference(context_, query_, &self), 0);
    std::string const empty_file = dir_ / "empty.data";
    write_bytes(empty_file, {});
    // Filled with a length and a pointer that a proper result would not hold, so the checks after
    // the loop show that vmk_create_flat_data overwrote both.
    vmk_flat_data_type made{-5, reinterpret_cast<unsigned char*>(&made)};

    // The calls are stored as functions and run in the loop below, not while the table is built.
    // Five rows pass face bytes to calls of different kinds, and the code follows the kind that
    // was asked for: 87 for a gallery, 88 for a matrix, 89 for a group, 103 for a face list.
    struct case_t {
        char const* what;
        std::function<vmk_error_type()> call;
        vmk_error_type code;
    };
    case_t const cases[] = {
        {"four bytes that are not DATA", [&] { return unflatten("face", not_data); }, 86},
        {"a face as a gallery", [&] { return unflatten("gallery", face_copy); }, 87},
        {"a face as a matrix", [&] { return unflatten("matrix", face_copy); }, 88},
        {"a face as a group", [&] { return unflatten("group", face_copy); }, 89},
        {"a face as a face list", [&] { return unflatten("face_list", face_copy); }, 103},
        {"length 0",
         [&] {
             // The pointer is valid and leads to a whole face, so the refusal rests on the length
             // alone.
             vmk_face_struct* f = nullptr;
             return vmk_unflatten_face(context_, vmk_flat_data_type{0, face_copy.data()}, &f);
         },
         81},
        {"a self matrix flattened",
         [&] {
             vmk_flat_data_type f{-1, nullptr};
             return vmk_flatten_similarity_matrix(context_, *self, &f);
         },
         113},
        {"a self matrix written",
         [&] { return vmk_write_similarity_matrix(context_, (dir_ / "self.data").c_str(), *self); }, 110},
        {"flat data of length -1", [&] { return vmk_create_flat_data(-1, &made); }, 121},
        {"flat data of length 0", [&] { return vmk_create_flat_data(0, &made); }, 0},
        {"flat data without a destination", [&] { return vmk_create_flat_data(4, nullptr); }, 11},
        {"a face list without a destination and a context",
         [&] {
             // The context and the destination are both null; the expected 11 is the code that the
             // row above gets for a missing destination.
             return vmk_flatten_face_list(nullptr, vmk_face_list_type{0, nullptr, {0, nullptr}}, nullptr);
         },
         11},
        {"a face list whose source name has a length but no text",
         [&] {
             vmk_flat_data_type f{-1, nullptr};
             return vmk_flatten_face_list(context_, vmk_face_list_type{0, nullptr, {4, nullptr}}, &f);
         },
         75},
        {"flat data written without a file name",
         [&] { return vmk_write_flat_data(context_, nullptr, over(face_copy)); }, 13},
    };
    for (case_t const& c : cases)
        EXPECT_EQ(c.call(), c.code) << c.what;
    // The last call that was given this record is the one for length 0, so length 0 must succeed
    // with a null pointer and no buffer.
    EXPECT_EQ(made.length, 0);
    EXPECT_EQ(made.data, nullptr);
    ASSERT_EQ(vmk_create_flat_data(16, &made), 0);
    EXPECT_NE(made.data, nullptr);
    vmk_free_flat_data(made);

    // An empty file reads as length 0, which no unflatten call accepts.
    vmk_flat_data_type read{-1, nullptr};
    // Reading an empty file is a success in itself; the refusal comes only when the result is
    // unflattened.
    ASSERT_EQ(vmk_read_flat_data(context_, empty_file.c_str(), &read), 0);
    EXPECT_EQ(read.length, 0);
    vmk_face_struct* f = nullptr;
    EXPECT_EQ(vmk_unflatten_face(context_, read, &f), 81);
    vmk_free_flat_data(read);
    // The record still holds what the earlier read left in it, so the next two checks show that a
    // failed read resets it to length 0 and null.
    EXPECT_EQ(vmk_read_flat_data(context_, (dir_ / "missing.data").c_str(), &read), 91);
    EXPECT_EQ(read.length, 0);
    EXPECT_EQ(read.data, nullptr);
    EXPECT_EQ(vmk_write_flat_data(context_, (dir_ / "missing/x.data").c_str(), over(face_copy)), 92);
    vmk_release_similarity_matrix_reference(self);
}

TEST_F(Flat_Data, EveryTruncationIsRefused) {
    Object first = face_of(0);
    vmk_face_struct* faces[1] = {handle_of(&first)};
    char abcd[] = "abcd";
    vmk_face_list_type named{1, faces, {4, abcd}};
    struct case_t {
        char const* kind;
        bytes_t bytes;
    };
    case_t const cases[] = {
        {"face", face_bytes()},
        {"face_list", face_list_bytes(named)},
        {"gallery", gallery_bytes(target_)},
        {"matrix", matrix_bytes(matrix_)},
        {"group", group_bytes(group_)},
    };
    for (case_t const& c : cases) {
        // Each cut is copied into a buffer of exactly its length, so that a read past it would be seen. Faces
        // and face lists are cut at every byte; the larger kinds at places spread over their
        // length (about 150), every byte of the first and last 64 among them.
        std::size_t const size = c.bytes.size();
        // The kind is a character pointer, so one side is made a std::string to compare the text
        // and not the addresses.
        std::size_t const stride = c.kind == std::string("face") || c.kind == std::string("face_list")
                                       ? 1
                                       : std::max<std::size_t>(1, size / 150);
        // Starts at 1 and stops short of the full size, because the whole record is valid. With
        // 3000 bytes the stride is 20: the cuts go 1, 2 and so on to 64, then 84, 104 and on to
        // 2944, then one by one to 2999.
        for (std::size_t cut = 1; cut < size; cut += (cut < 64 || cut + 64 >= size) ? 1 : stride) {
            bytes_t shorter(c.bytes.begin(), c.bytes.begin() + std::ptrdiff_t(cut));
            vmk_error_type const code = unflatten(c.kind, shorter);
            EXPECT_NE(code, 0) << c.kind << " cut at " << cut;
            // One accepted cut is enough to fail the kind; leaving the loop avoids a long run of
            // repeated messages, and the next kind is still tried.
            if (code == 0) break;
        }
    }
}

TEST_F(Flat_Data, EveryByteOfAFaceFlipped) {
    // Each byte in turn (counts, lengths, type codes and values): refused or read, never a crash or a leak;
    // a byte of the "DATA" tag is always refused as a corrupt face.
    bytes_t const face = face_bytes();
    for (std::size_t at = 0; at < face.size(); ++at) {
        bytes_t flipped = face;
        // Inverts all eight bits, so the byte is sure to change: 'D', 0x44, becomes 0xbb. Each
        // round starts from a fresh copy, so just one byte differs from the valid face.
        flipped[at] ^= 0xff;
        vmk_error_type const code = unflatten("face", flipped);
        if (at < 4) {
            EXPECT_EQ(code, 86) << "tag byte " << at;
        }
    }
}

// The four bytes ff ff ff 7f are the little-endian form of 0x7fffffff, and the 7 in front of
// "objects" is the length of that name. The record is 27 bytes long and ends with the count, so no
// face can follow it.
TEST_F(Flat_Data, AHugeStoredCountIsRefusedWithoutAllocating) {
    // "objects" claims 2^31 - 1 faces and ends there.
    bytes_t bytes = {'D', 'A', 'T', 'A', 1,   0, 0, 0, 7, 0,    0,    0,    'o', 'b',
                     'j', 'e', 'c', 't', 's', 9, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};
    // Left unset, so the two checks after the call show that a refusal itself clears the list.
    vmk_face_list_type list;
    EXPECT_EQ(vmk_unflatten_face_list(context_, over(bytes), &list), 81);
    EXPECT_EQ(list.length, 0);
    EXPECT_EQ(list.faces, nullptr);
    EXPECT_EQ(unflatten("gallery", bytes), 87);
}

TEST_F(Flat_Data, ReadersTakeBackWhatWritersPutInOrder) {
    std::string const path = dir_ / "sequence.data";
    write_bytes(path, bytes_t(100, 'x')); // emptied by the writer
    unsigned char const head[5] = {1, 2, 3, 4, 5};
    unsigned char const tail[4] = {'t', 'a', 'i', 'l'};
    vmk_gallery_group_struct* other = nullptr;
    // An empty group, written right behind the filled one. Reading both back works only if each
    // read stops exactly where its group ends.
    ASSERT_EQ(vmk_create_gallery_group(context_, &other), 0);

    vmk_file_writer_struct* writer = nullptr;
    ASSERT_EQ(vmk_open_file_writer(path.c_str(), &writer), 0);
    ASSERT_EQ(vmk_raw_write(writer, head, 5), 0);
    ASSERT_EQ(vmk_write_gallery_group_to_writer(context_, writer, group_), 0);
    ASSERT_EQ(vmk_write_gallery_group_to_writer(context_, writer, other), 0);
    ASSERT_EQ(vmk_raw_write(writer, tail, 4), 0);
    // These three calls are refused while the writer is open. The comparison with expected further
    // down also shows that they left nothing in the file.
    EXPECT_EQ(vmk_raw_write(writer, tail, -1), 83);
    EXPECT_EQ(vmk_raw_write(writer, nullptr, 3), 11);
    EXPECT_EQ(vmk_write_gallery_group_to_writer(context_, nullptr, nullptr), 11);
    // The writer is closed before the file is compared, so that nothing is still waiting in a
    // buffer.
    vmk_close_file_writer(writer);

    bytes_t const first = group_bytes(group_), second = group_bytes(other);
    // The file must be the 5 head bytes, the two groups exactly as their flatten calls give them,
    // and the 4 tail bytes, with nothing added between them.
    bytes_t expected(head, head + 5);
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), tail, tail + 4);
    EXPECT_EQ(file_bytes(path), expected);

    vmk_file_reader_struct* reader = nullptr;
    ASSERT_EQ(vmk_open_file_reader(path.c_str(), &reader), 0);
    unsigned char got[5] = {};
    // Takes off the 5 head bytes, which leaves the reader at the first group's "DATA" tag.
    ASSERT_EQ(vmk_raw_read(reader, got, 5), 0);
    EXPECT_EQ(bytes_t(got, got + 5), bytes_t(head, head + 5));
    vmk_gallery_group_struct* read_groups[2] = {};
    for (auto& g : read_groups)
        ASSERT_EQ(vmk_read_gallery_group_from_reader(context_, reader, &g), 0);
    EXPECT_EQ(group_bytes(read_groups[0]), first);
    EXPECT_EQ(group_bytes(read_groups[1]), second);
    // Raw bytes that do not begin with "DATA" are no group; the reader then stands after them.
    vmk_gallery_group_struct* none = nullptr;
    // The four bytes "tail" are used up as a tag and do not match. Since they are the last in the
    // file, the next read finds nothing and gives 91 instead of 89.
    EXPECT_EQ(vmk_read_gallery_group_from_reader(context_, reader, &none), 89);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(vmk_read_gallery_group_from_reader(context_, reader, &none), 91) << "at the end of the file";
    EXPECT_EQ(vmk_raw_read(reader, got, 1), 91);
    // The reader is at the end of the file here, where a plain read gives 91. Codes 83 and 11
    // therefore show that the arguments are checked before anything is read.
    EXPECT_EQ(vmk_raw_read(reader, got, -1), 83);
    EXPECT_EQ(vmk_raw_read(nullptr, nullptr, 1), 11);
    EXPECT_EQ(vmk_raw_read(reader, nullptr, 1), 11);
    vmk_close_file_reader(reader);
    for (auto* g : read_groups)
        vmk_free_gallery_group(g);
    vmk_free_gallery_group(other);

    // Ten bytes from a four-byte file; missing folders and names; closing nothing.
    std::string const small = dir_ / "small.data";
    write_bytes(small, {1, 2, 3, 4});
    ASSERT_EQ(vmk_open_file_reader(small.c_str(), &reader), 0);
    unsigned char ten[10] = {};
    EXPECT_EQ(vmk_raw_read(reader, ten, 10), 91);
    vmk_close_file_reader(reader);
    // The address of ten serves as a marker that is compared but not used as a writer. It shows
    // that a failed open leaves the caller's handle as it was.
    writer = reinterpret_cast<vmk_file_writer_struct*>(&ten);
    EXPECT_EQ(vmk_open_file_writer((dir_ / "missing/x.data").c_str(), &writer), 92);
    EXPECT_EQ(writer, reinterpret_cast<vmk_file_writer_struct*>(&ten)) << "no handle is stored";
    EXPECT_EQ(vmk_open_file_reader((dir_ / "missing.data").c_str(), &reader), 91);
    EXPECT_EQ(vmk_open_file_reader(nullptr, &reader), 13);
    EXPECT_EQ(vmk_open_file_writer(nullptr, &writer), 13);
    EXPECT_EQ(vmk_open_file_writer(small.c_str(), nullptr), 11);
    vmk_close_file_reader(nullptr);
    vmk_close_file_writer(nullptr);

    // The context comes first in the group calls.
    vmk_settings_type settings = vmk_get_default_settings();
    vmk_context_struct* plain = nullptr;
    ASSERT_EQ(vmk_initialize_context(settings, &plain), 0);
    // The writer is null here too, yet the code is 98 and not the 11 that the comparing context
    // gave above, so the context's settings are checked before the writer.
    EXPECT_EQ(vmk_write_gallery_group_to_writer(plain, nullptr, group_), 98);
}

// A context that tracks: the flag is set on the comparing context's own record, since a context made with
// tracking needs detection models this binary does not have.
void enable_tracking(vmk_context_struct* context, bool on) {
    // Relies on the public handle being the address of an sdk_context_t. The change takes effect
    // for the calls that follow on the same context.
    reinterpret_cast<sdk_context_t*>(context)->settings.tracking_enabled = on ? 1 : 0;
}

TEST_F(Flat_Data, TrackListsFromPythonAndBack) {
    std::string const face = dir_ / "face.data";
    write_bytes(face, face_bytes());
    std::string const path = dir_ / "tracks.data";
    ASSERT_EQ(python("track_list " + face + " " + path), 0);
    bytes_t bytes = file_bytes(path);

    // Starts with 5 tracks so that the -1 checked below must come from the refused call.
    vmk_track_list_type list{5, nullptr, {0, nullptr}, 0, 0, nullptr};
    EXPECT_EQ(vmk_unflatten_track_list(context_, over(bytes), &list), 96) << "tracking is required";
    EXPECT_EQ(list.num_tracks, -1);
    enable_tracking(context_, true);
    ASSERT_EQ(vmk_unflatten_track_list(context_, over(bytes), &list), 0);
    ASSERT_EQ(list.num_tracks, 2);
    EXPECT_EQ(list.start_frame, 3);
    ASSERT_EQ(list.num_frames, 7);
    EXPECT_EQ(list.source_name.length, 0);
    // The 7 frames are 3 to 9. The first track's 3 faces lie in frames 3 to 5 and the second's 5
    // faces in 5 to 9, so only frame 5 has two. The counts add up to 8, the same as 3 + 5.
    std::vector<int> per_frame;
    for (int k = 0; k < list.num_frames; ++k)
        per_frame.push_back(list.faces_per_frame[k].length);
    EXPECT_EQ(per_frame, (std::vector<int>{1, 1, 2, 1, 1, 1, 1}));
    // Frame 5 holds the last face of the first track and the first of the second, the tracks' own records.
    ASSERT_EQ(list.tracks[0].tracked_faces.length, 3);
    ASSERT_EQ(list.tracks[1].tracked_faces.length, 5);
    // Index 2 is frame 5, counted from start_frame 3. The comparison is between pointers: the
    // per-frame lists refer to the same faces as the tracks and hold no copies.
    EXPECT_EQ(list.faces_per_frame[2].faces[0], list.tracks[0].tracked_faces.faces[2]);
    EXPECT_EQ(list.faces_per_frame[2].faces[1], list.tracks[1].tracked_faces.faces[0]);
    EXPECT_EQ(list.tracks[1].summary.stop_frame_number, 9);
    ASSERT_EQ(list.tracks[0].num_visual_instances, 1);
    vmk_raw_image_type const& image = list.tracks[0].visual_instances[0].image;
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    ASSERT_NE(image.data, nullptr);
    // The image is 3 by 2 with one byte per pixel, which makes 6 bytes.
    EXPECT_EQ(bytes_t(image.data, image.data + 6), (bytes_t{0, 1, 2, 3, 4, 5}));

    // Flattened again, the list decodes in Python with its keys, and a second round gives the same bytes.
    vmk_flat_data_type flat{-1, nullptr};
    EXPECT_EQ(vmk_flatten_track_list(nullptr, list, nullptr), 11);
    ASSERT_EQ(vmk_flatten_track_list(context_, list, &flat), 0);
    bytes_t const first = bytes_of(flat);
    vmk_free_flat_data(flat);
    write_bytes(path, first);
    EXPECT_EQ(python("check track_list " + path), 0);
    // Left unset, as the call fills it. The comparison is between the library's own first and
    // second output; the bytes Python wrote are not part of it.
    vmk_track_list_type again;
    bytes_t copy = first;
    ASSERT_EQ(vmk_unflatten_track_list(context_, over(copy), &again), 0);
    ASSERT_EQ(vmk_flatten_track_list(context_, again, &flat), 0);
    EXPECT_EQ(bytes_of(flat), first);
    vmk_free_flat_data(flat);
    vmk_free_track_list(again);
    enable_tracking(context_, false);
    // Flattening needs tracking just as unflattening does. The record still has the length of the
    // round before, so the 0 checked next shows that the refusal resets it.
    EXPECT_EQ(vmk_flatten_track_list(context_, list, &flat), 96);
    EXPECT_EQ(flat.length, 0);
    vmk_free_track_list(list);

    // Cuts of the bytes are refused, and flipped bytes are refused or read; nothing crashes or leaks. Every
    // byte of the head and tail (the counts and lengths of the list itself) and places spread between.
    enable_tracking(context_, true);
    // Tracking has to be on again for these loops. With it off, the calls would be refused with 96
    // whatever the bytes were, and the cuts would prove nothing.
    std::size_t const stride = std::max<std::size_t>(1, first.size() / 150);
    for (std::size_t cut = 1; cut < first.size();
         cut += (cut < 64 || cut + 64 >= first.size()) ? 1 : stride) {
        bytes_t shorter(first.begin(), first.begin() + std::ptrdiff_t(cut));
        vmk_track_list_type cut_list;
        EXPECT_NE(vmk_unflatten_track_list(context_, over(shorter), &cut_list), 0) << "cut at " << cut;
        // The list was not set before the call, so a refusal itself must write the -1.
        EXPECT_EQ(cut_list.num_tracks, -1);
    }
    for (std::size_t at = 0; at < first.size(); at += (at < 64 || at + 64 >= first.size()) ? 1 : stride) {
        bytes_t flipped = first;
        flipped[at] ^= 0xff;
        vmk_track_list_type result;
        // Either outcome is accepted for a flipped byte. A list is freed only when it was read.
        if (vmk_unflatten_track_list(context_, over(flipped), &result) == 0) vmk_free_track_list(result);
    }

    // No tracks: an empty list.
    ASSERT_EQ(python("track_list - " + path), 0);
    bytes_t none = file_bytes(path);
    ASSERT_EQ(vmk_unflatten_track_list(context_, over(none), &list), 0);
    // An empty list has 0 tracks and null arrays, which keeps it apart from the -1 of a refused
    // one.
    EXPECT_EQ(list.num_tracks, 0);
    EXPECT_EQ(list.tracks, nullptr);
    EXPECT_EQ(list.num_frames, 0);
    EXPECT_EQ(list.faces_per_frame, nullptr);
    vmk_free_track_list(list);
}

TEST_F(Flat_Data, InconsistentStoredTrackListsAreRefused) {
    enable_tracking(context_, true);
    std::string const face = dir_ / "face.data";
    write_bytes(face, face_bytes());
    std::string const path = dir_ / "tracks.data";
    ASSERT_EQ(python("track_list " + face + " " + path), 0);
    bytes_t const good = file_bytes(path);

    // The stored per-frame counts are the last INT_ARRAY before "sdk_version": 7 counts of 4 bytes.
    std::string const key = "faces_per_frame";
    // Finds the first place where the key's text occurs. Its 15 characters are followed by a
    // 4-byte type code and the 4-byte array count, hence the 8 added below to reach the first
    // frame's count.
    auto const at = std::search(good.begin(), good.end(), key.begin(), key.end());
    ASSERT_NE(at, good.end());
    std::size_t const counts = std::size_t(at - good.begin()) + key.size() + 8; // type code, count
    struct case_t {
        char const* what;
        std::size_t offset;
        unsigned char value;
    };
    // Each row changes one byte of a little-endian number. Offset 0 turns the first frame's 1 into
    // 2, so the frames claim 9 faces where the tracks have 8; offset 8 turns the third frame's 2
    // into 1, leaving 7. Offset 3 is the top byte of the first count, giving 0x7f000001 or, with
    // 0xff, -16777215. Offset -1 is the top byte of the array's own count, where 7 becomes
    // 0x7f000007.
    case_t const cases[] = {
        {"one face more in a frame", counts + 0, 2},
        {"one face fewer in a frame", counts + 8, 1},
        {"a huge count", counts + 3, 0x7f},
        {"a negative count", counts + 3, 0xff},
        {"the array claims 2^31 - 1 counts", counts - 1, 0x7f},
    };
    for (case_t const& c : cases) {
        bytes_t bad = good;
        bad[c.offset] = c.value;
        vmk_track_list_type list;
        vmk_error_type const code = vmk_unflatten_track_list(context_, over(bad), &list);
        // Either code counts as a refusal. What is fixed is that the list comes back with -1
        // tracks.
        EXPECT_TRUE(code == 80 || code == 81) << c.what << ": " << code;
        EXPECT_EQ(list.num_tracks, -1) << c.what;
    }
}

} // namespace
