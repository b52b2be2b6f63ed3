// The stored forms of galleries and similarity matrices: round trips through the "DATA" bytes, the key
// shapes as an independent Python reader sees them, and the reading of damaged dictionaries (each also cut
// at every byte of its "DATA" form).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/similarity_matrix.hpp"
#include "core/recognition/tests/recognition_fixture.hpp"

namespace stored_forms_test_cases {

namespace {

using namespace recognition_fixture;

// Built on first use and kept until the program ends. Galleries and matrices are handed its
// address, so the reference has to stay valid for as long as a test's objects live.
Recognizer const& lookup_recognizer() {
    static Recognizer const r(models().group, 2, false);
    return r;
}

// Has no models at all, only a template type that differs from the lookup recognizer's. That is
// enough to make the reading of a matrix written for the other type fail with code 25.
Recognizer const& frontal_recognizer() {
    static Recognizer const r(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_FRONTAL_22_B), 0, false);
    return r;
}

// The template type is set even when the templates are empty, so a face without templates still
// carries the same type as the others.
Object face_with(Recognizer::face_templates_t const& templates) {
    Object o;
    o.templates = templates;
    o.template_type = TEMPLATE_TYPE_MULTI_POSE4;
    return o;
}

// Goes through the same writer as a stored file would, but in memory. The bytes are copied out
// because the writer's buffer belongs to w, which ends with this function.
std::vector<unsigned char> bytes_of(Data_Dictionary const& d) {
    Memory_Writer w(true);
    write_dictionary(d, w);
    return {w.buffer(), w.buffer() + w.size()};
}

// The inverse of bytes_of. Exceptions of read_dictionary pass through to the caller, which the cut
// tests depend on; an empty vector is a legal argument and stands for a cut at byte 0.
Data_Dictionary from_bytes(std::vector<unsigned char> const& bytes) {
    Memory_Reader r(bytes.data(), int(bytes.size()));
    Data_Dictionary d;
    read_dictionary(d, r);
    return d;
}

// A std::vector gives EXPECT_EQ an element by element comparison, order and length included, and a
// readable print on failure.
std::vector<int> ints(Array<int> const& a) {
    return {a.begin(), a.end()};
}

// "<code> <function>" of the exception the call raises, or "none".
std::string failure(std::function<void()> const& call) {
    // Only Exception is turned into text. An exception of another type leaves this helper and so
    // cannot pass for an expected failure.
    try {
        call();
    } catch (Exception const& e) {
        std::string const what = e.what();
        // Takes the word after "function ", which is 9 characters long, up to the first "()". A
        // text containing "function read_raw()" with code 13 gives "13 read_raw". Without the
        // marker the function becomes "?", and without "()" the rest of the text is kept whole.
        std::size_t const at = what.find("function ");
        std::string function = at == std::string::npos ? "?" : what.substr(at + 9);
        function = function.substr(0, function.find("()"));
        return std::to_string(e.code()) + " " + function;
    }
    return "none";
}

// Writes the dictionary to a temporary file, lets a Python script print one line per key, and
// returns that output. The process id in the path keeps test programs running side by side apart,
// and name separates the calls within one process. If the script cannot be started the result is
// empty, so a comparison with expected text fails.
std::string python_shape(Data_Dictionary const& d, std::string const& name) {
    std::string const path = "/tmp/i50_" + name + "_" + std::to_string(::getpid()) + ".data";
    d.write(path);
    std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/stored_shape.py " + path;
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        // Reads until the script closes its output. The pipe has to be drained before pclose,
        // which waits for the script to end; a script still writing could otherwise block or be
        // cut short.
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        // The status is 0 only for a normal exit with code 0. EXPECT rather than ASSERT lets the
        // function go on to remove the file.
        EXPECT_EQ(::pclose(p), 0) << command;
    }
    std::remove(path.c_str());
    return out;
}

// Matches a whole line, not a part of one. The newline put before text lets the first line match
// too, so "/string STRING" is found at the start but not inside "/subjects[0]/string STRING". The
// last line matches only if text ends with a newline.
bool has_line(std::string const& text, std::string const& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A clustered, updated gallery with strings, marks, a face without templates and transitive data.
struct stored_gallery {
    similarity_case_t pool = similarity_case(501, 14, 14, true, true);
    Gallery gallery{&lookup_recognizer()};

    // Face i goes to subject 10 + i % 4 with object id 100 + 3 * i. The default 12 faces give
    // subjects 10 to 13 with three faces each and ids 100 to 133. Face 4, the one without
    // templates, is object 112 of subject 10.
    explicit stored_gallery(int faces = 12) {
        for (int i = 0; i < faces; ++i)
            gallery.add_object(i == 4 ? face_with(Recognizer::face_templates_t()) : face_with(pool.query[i]),
                               10 + i % 4, 100 + 3 * i);
        // Subjects 11 and 13 get no string, so the round trip covers both the set and the unset
        // case.
        gallery.set_subject_string(10, "ann");
        gallery.set_subject_string(12, "bo");
        gallery.string = "family";
        // From 8 faces on, subjects 11 and 13 both exist and have at least two faces each (i = 1,
        // 5 and i = 3, 7).
        if (faces >= 8) gallery.set_subject_diff(11, 13);
        // Switched on ahead of cluster(), since the round trip later requires has_trans_data on
        // the reloaded matrix.
        gallery.self_similarity_matrix().set_use_trans_matching(true);
        gallery.cluster(5);
        // An empty gallery stores this flag as true. Clearing it here means that a false after
        // reading comes from the stored value and not from a default.
        gallery.set_multi_gallery_clustering_dirty(false);
    }
};

} // namespace

// Compares the reloaded gallery with the original through their getters, then asks both for
// clusters, and last checks the work counters to show that the reloaded one answered from stored
// data alone.
TEST(Stored_Gallery, RoundTripThroughTheDataBytes) {
    stored_gallery s;
    Gallery const& g = s.gallery;
    // Goes through the bytes and not straight from dictionary to gallery, so the byte encoding is
    // tested together with the keys.
    Gallery back(from_bytes(bytes_of(g.to_data_dictionary())), &lookup_recognizer());

    EXPECT_EQ(ints(back.get_object_id_list()), ints(g.get_object_id_list()));
    EXPECT_EQ(ints(back.get_internal_id_list()), ints(g.get_internal_id_list()));
    EXPECT_EQ(back.next_internal_id(), g.next_internal_id());
    EXPECT_EQ(ints(back.get_subject_id_list()), ints(g.get_subject_id_list()));
    for (int subject : g.get_subject_id_list()) {
        EXPECT_EQ(ints(back.get_object_ids_for_subject(subject)), ints(g.get_object_ids_for_subject(subject)))
            << "subject " << subject;
        EXPECT_EQ(back.get_subject_string(subject), g.get_subject_string(subject));
    }
    EXPECT_EQ(back.string, "family");
    // The one difference set between 11 and 13 has to be visible from both subjects.
    EXPECT_EQ(back.get_subject_diffs(11).size(), 1);
    EXPECT_EQ(back.get_subject_diffs(13).size(), 1);
    EXPECT_TRUE(back.clusters_current());
    EXPECT_FALSE(back.multi_gallery_clustering_dirty());
    // Includes face 4, whose count of zero must survive as well.
    for (int i = 0; i < g.object_count(); ++i)
        EXPECT_EQ(back.object_at(i).templates.count(), g.object_at(i).templates.count());

    // Scores, transitive scores and the 30.0 diagonals come back; nothing needs computing.
    Similarity_Matrix const& m = g.self_similarity_matrix();
    Similarity_Matrix& bm = back.self_similarity_matrix();
    // These two stop the test on failure, because the exact comparisons below mean nothing for a
    // matrix that is stale or lacks transitive data.
    ASSERT_TRUE(bm.is_current());
    ASSERT_TRUE(bm.has_trans_data());
    for (int r = 0; r < g.object_count(); ++r)
        for (int c = 0; c < g.object_count(); ++c) {
            // Scores are compared for exact equality, without a tolerance: storing must not change
            // a float.
            EXPECT_EQ(bm.score_matrix().get_value(r, c), m.score_matrix().get_value(r, c)) << r << "," << c;
            EXPECT_EQ(bm.trans_score_matrix().get_value(r, c), m.trans_score_matrix().get_value(r, c));
            // The calls above address cells by position, these by object id, so the mapping from
            // ids to rows and columns is checked as well.
            int const q = g.object_id_at(r), t = g.object_id_at(c);
            EXPECT_EQ(bm.get_object_similarity_score(q, t), m.get_object_similarity_score(q, t));
        }
    for (int i = 0; i < g.object_count(); ++i) {
        EXPECT_EQ(bm.score_matrix().get_value(i, i), 30.0f);
        EXPECT_EQ(bm.trans_score_matrix().get_value(i, i), 30.0f);
    }
    for (int subject : g.get_subject_id_list()) {
        Array<int> ids, back_ids;
        Array<float> scores, back_scores;
        m.get_ranked_subject_list(subject, 10, -100.0f, ids, scores);
        bm.get_ranked_subject_list(subject, 10, -100.0f, back_ids, back_scores);
        EXPECT_EQ(ints(back_ids), ints(ids));
        // The copies into vectors make order and length count, not just the set of scores.
        EXPECT_EQ(std::vector<float>(back_scores.begin(), back_scores.end()),
                  std::vector<float>(scores.begin(), scores.end()));
    }

    // cluster() needs a gallery that is not const, and g is a const reference to the same object.
    Gallery& original = s.gallery;
    // The stored gallery was clustered with 5 only. Asking for 1 and 10 as well checks that the
    // stored levels serve other values of aggressiveness without a new run.
    for (int a : {1, 5, 10}) {
        Array<Array<int>> const want = original.cluster(a), got = back.cluster(a);
        // Must stop on a mismatch, since the loop below indexes both results with the same k.
        ASSERT_EQ(got.size(), want.size()) << "aggressiveness " << a;
        for (int k = 0; k < want.size(); ++k)
            EXPECT_EQ(ints(got[k]), ints(want[k]));
    }
    // Has to come after the ranked lists and the cluster calls above: zeros here prove that none
    // of them compared faces or ran the clusterer again on the reloaded matrix.
    EXPECT_EQ(bm.compared_cells(), 0);
    EXPECT_EQ(bm.cluster_runs(), 0);
}

// The empty gallery is compared as one complete text, so an added, missing or retyped key fails.
// The filled one is checked only for chosen lines.
TEST(Stored_Gallery, KeysAsAnIndependentReaderSeesThem) {
    Gallery const empty(&lookup_recognizer());
    // The empty gallery: every key, with their types and nesting (a wire contract, hence the full list).
    EXPECT_EQ(python_shape(empty.to_data_dictionary(), "empty"),
              "/clusters DICTIONARY\n"
              "/clusters/log_levels[0] DICTIONARY_ARRAY\n"
              "/clusters_current INT\n"
              "/multi_gallery_clustering_dirty INT\n"
              "/next_internal_id INT\n"
              "/object_ids INT_ARRAY\n"
              "/object_list DICTIONARY\n"
              "/object_list/objects[0] DICTIONARY_ARRAY\n"
              "/self_similarity_matrix DICTIONARY\n"
              "/self_similarity_matrix/clusterer_min_cost FLOAT\n"
              "/self_similarity_matrix/clusterer_n_log_levels INT\n"
              "/self_similarity_matrix/has_trans_data INT\n"
              "/self_similarity_matrix/query_row_internal_id_list INT_ARRAY\n"
              "/self_similarity_matrix/recognizer_name STRING\n"
              "/self_similarity_matrix/score_matrix DICTIONARY\n"
              "/self_similarity_matrix/self_similarity_matrix INT\n"
              "/self_similarity_matrix/use_trans_matching INT\n"
              "/string STRING\n"
              "/subject_diffs DICTIONARY\n"
              "/subject_diffs/diffs INT_ARRAY\n"
              "/subjects[0] DICTIONARY_ARRAY\n");
    // The two flags come back as false and true, the opposite of what the filled gallery stores,
    // so between them the tests see both values of each.
    Gallery const empty_back(empty.to_data_dictionary(), &lookup_recognizer());
    EXPECT_EQ(empty_back.object_count(), 0);
    EXPECT_EQ(empty_back.next_internal_id(), 0);
    EXPECT_FALSE(empty_back.clusters_current());
    EXPECT_TRUE(empty_back.multi_gallery_clustering_dirty());

    // A clustered gallery with transitive data: the level list in the clusterer's nesting, the transitive
    // scores, still no target list.
    stored_gallery s;
    std::string const shape = python_shape(s.gallery.to_data_dictionary(), "full");
    // At the end of a path the bracket gives the array's length: objects[12] for 12 faces,
    // subjects[4] for 4 subjects. Inside a path it is the index of the element whose keys follow,
    // as in subjects[0]/string.
    for (char const* line :
         {"/clusters/log_levels[10] DICTIONARY_ARRAY", "/clusters/log_levels[0]/partitions DICTIONARY",
          "/clusters/log_levels[0]/partitions/partitions[3] DICTIONARY_ARRAY",
          "/clusters/log_levels[0]/partitions/partitions[0]/subject_ids INT_ARRAY",
          "/self_similarity_matrix/trans_score_matrix DICTIONARY",
          "/object_list/objects[12] DICTIONARY_ARRAY", "/subjects[4] DICTIONARY_ARRAY",
          "/subjects[0]/object_ids INT_ARRAY", "/subjects[0]/string STRING", "/subjects[0]/subject_id INT"})
        EXPECT_TRUE(has_line(shape, line)) << line << " missing from\n" << shape;
    // Rows and columns of a self matrix are the same faces, so the list for the rows serves both.
    EXPECT_FALSE(has_line(shape, "/self_similarity_matrix/target_col_internal_id_list INT_ARRAY")) << shape;
}

namespace {

using edit_t = std::function<void(Data_Dictionary&)>;

// Edits a nested dictionary in place.
void nested(Data_Dictionary& d, char const* key, std::function<void(Data_Dictionary&)> const& edit) {
    // The edit works on inner, and the result is put back under the key. A missing key makes get
    // raise code 11, so the key has to exist.
    Data_Dictionary inner;
    d.get(key, inner);
    edit(inner);
    d.remove(key);
    d.set(key, inner);
}

// Replaces a list or adds a new one. The query-target case below uses it to add a target list that
// a self matrix does not have, so remove must accept an absent key. Empty values store an empty
// array, which is different from no key.
void set_ints(Data_Dictionary& d, char const* key, std::vector<int> const& values) {
    Array<int> a(int(values.size()));
    std::copy(values.begin(), values.end(), a.begin());
    d.remove(key);
    d.set(key, a);
}

// index is the place in the stored subject array, not a subject id. In the small gallery 0 is
// subject 10 and 1 is subject 11.
void edit_subject(Data_Dictionary& d, int index, std::function<void(Data_Dictionary&)> const& edit) {
    Array<Data_Dictionary> subjects;
    d.get("subjects", subjects);
    Array<Data_Dictionary> copy(subjects.size());
    for (int k = 0; k < subjects.size(); ++k)
        copy[k] = subjects[k];
    edit(copy[index]);
    d.remove("subjects");
    d.set("subjects", copy);
}

// One way to damage the small gallery. edit is applied to a deep copy of it, and failure is the
// text the helper of that name must return when a Gallery is built from the result.
struct damaged_case_t {
    char const* name;
    edit_t edit;
    char const* failure;
};

std::vector<damaged_case_t> damaged_cases() {
    std::vector<damaged_case_t> cases;
    // These are all ten top-level keys of a stored gallery; none of them is optional. The lambda
    // copies the pointer key, which stays valid after the loop because it points to a string
    // literal.
    for (char const* key :
         {"object_list", "object_ids", "next_internal_id", "subjects", "subject_diffs", "string",
          "self_similarity_matrix", "clusters", "clusters_current", "multi_gallery_clustering_dirty"})
        cases.push_back({key, [key](Data_Dictionary& d) { d.remove(key); }, "11 get"});
    // The key is present but holds a string instead of an int, which gives code 13 where a missing
    // key gives 11.
    cases.push_back({"wrong type",
                     [](Data_Dictionary& d) {
                         d.remove("next_internal_id");
                         d.set("next_internal_id", std::string("7"));
                     },
                     "13 get"});
    // Three ids still match the three faces, so the count is right and the repeated 100 is what
    // gets refused.
    cases.push_back({"repeated face id",
                     [](Data_Dictionary& d) {
                         set_ints(d, "object_ids", {100, 103, 100});
                     },
                     "12 append"});
    // Two ids for three faces; the next case has four. Both directions of the mismatch are refused
    // by the constructor itself.
    cases.push_back({"short object_ids",
                     [](Data_Dictionary& d) {
                         set_ints(d, "object_ids", {100, 103});
                     },
                     "13 Gallery"});
    cases.push_back({"long object_ids",
                     [](Data_Dictionary& d) {
                         set_ints(d, "object_ids", {100, 103, 106, 7});
                     },
                     "13 Gallery"});
    // Index 1 is subject 11, whose only face is 103.
    cases.push_back({"subject without faces",
                     [](Data_Dictionary& d) {
                         edit_subject(d, 1, [](Data_Dictionary& s) { set_ints(s, "object_ids", {}); });
                     },
                     "15 check_subject_exists"});
    // The differences are kept as pairs in one flat list, so three numbers leave one without a
    // partner.
    cases.push_back(
        {"odd diffs",
         [](Data_Dictionary& d) {
             nested(d, "subject_diffs", [](Data_Dictionary& s) { set_ints(s, "diffs", {10, 11, 12}); });
         },
         "13 Diff_List"});
    cases.push_back({"another recognizer type",
                     [](Data_Dictionary& d) {
                         nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                             m.remove("recognizer_name");
                             m.set("recognizer_name", std::string("frontal_22_b"));
                         });
                     },
                     "25 read_raw"});
    // Nine levels and, in the next case, 65 are both refused, so the accepted numbers lie between
    // them. The filled gallery above stores ten.
    cases.push_back({"nine levels",
                     [](Data_Dictionary& d) {
                         nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                             m.remove("clusterer_n_log_levels");
                             m.set("clusterer_n_log_levels", 9);
                         });
                     },
                     "13 read_raw"});
    cases.push_back({"65 levels",
                     [](Data_Dictionary& d) {
                         nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                             m.remove("clusterer_n_log_levels");
                             m.set("clusterer_n_log_levels", 65);
                         });
                     },
                     "13 read_raw"});
    // Internal ids 0 to 2 belong to the three faces; the fourth id has no row in the 3 by 3
    // scores.
    cases.push_back({"id list longer than the scores",
                     [](Data_Dictionary& d) {
                         nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                             set_ints(m, "query_row_internal_id_list", {0, 1, 2, 3});
                         });
                     },
                     "13 read_raw"});
    // The ranges include both ends: {0, 1} makes a 2 by 2 matrix, while three faces need {0, 2}.
    cases.push_back(
        {"scores of another size",
         [](Data_Dictionary& d) {
             nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                 m.remove("score_matrix");
                 m.set("score_matrix",
                       Sparse_Matrix({0, 1}, {0, 1}, true, -1.5001f, -1.4999f, -1.5f).to_data_dictionary());
             });
         },
         "13 read_raw"});
    // The size is right this time, 3 by 3. Only the symmetric argument differs, so the refusal is
    // about symmetry.
    cases.push_back(
        {"scores not symmetric",
         [](Data_Dictionary& d) {
             nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                 m.remove("score_matrix");
                 m.set("score_matrix",
                       Sparse_Matrix({0, 2}, {0, 2}, false, -1.5001f, -1.4999f, -1.5f).to_data_dictionary());
             });
         },
         "13 read_raw"});
    // The small gallery is made without transitive matching, so the flag has to be set along with
    // the matrix. {0, 3} gives 4 by 4 against three faces.
    cases.push_back(
        {"transitive scores of another size",
         [](Data_Dictionary& d) {
             nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                 m.remove("has_trans_data");
                 m.set("has_trans_data", 1);
                 m.set("trans_score_matrix",
                       Sparse_Matrix({0, 3}, {0, 3}, true, -1.5001f, -1.4999f, -1.5f).to_data_dictionary());
             });
         },
         "13 read_raw"});
    // With the flag set to 1 the reader asks for trans_score_matrix, which the small gallery does
    // not store, hence the code of a missing key.
    cases.push_back({"transitive data announced, not stored",
                     [](Data_Dictionary& d) {
                         nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                             m.remove("has_trans_data");
                             m.set("has_trans_data", 1);
                         });
                     },
                     "11 get"});
    // Flag, target list and scores are changed together so that they agree as a query-target
    // matrix. The matrix then reads without error and the refusal comes from the gallery, which
    // accepts only a self matrix. Changing the flag alone would not isolate that check.
    cases.push_back(
        {"matrix stored as query-target",
         [](Data_Dictionary& d) {
             nested(d, "self_similarity_matrix", [](Data_Dictionary& m) {
                 m.remove("self_similarity_matrix");
                 m.set("self_similarity_matrix", 0);
                 set_ints(m, "target_col_internal_id_list", {0, 1, 2});
                 m.remove("score_matrix");
                 m.set("score_matrix",
                       Sparse_Matrix({0, 2}, {0, 2}, false, -1.5001f, -1.4999f, -1.5f).to_data_dictionary());
             });
         },
         "18 Gallery"});
    return cases;
}

} // namespace

// Three faces without templates in two subjects, clustered: small enough to cut at every byte.
Data_Dictionary small_gallery() {
    Gallery g(&lookup_recognizer());
    // Gives faces 100 and 106 to subject 10 and face 103 to subject 11. The cases above rely on
    // these ids and on the count of three.
    for (int i = 0; i < 3; ++i)
        g.add_object(face_with(Recognizer::face_templates_t()), 10 + i % 2, 100 + 3 * i);
    g.set_subject_string(10, "ann");
    g.cluster(1);
    return g.to_data_dictionary();
}

// Checks each damaged dictionary for its exact code and function first, then cuts the bytes of the
// sound and the damaged forms and asks only that reading fails.
TEST(Stored_Gallery, DamagedDictionariesFailWithTheirCodes) {
    Data_Dictionary const good = small_gallery();
    // The sound dictionary has to load, or the failures below would say nothing about the edits.
    ASSERT_EQ(failure([&] { Gallery g(good, &lookup_recognizer()); }), "none");

    for (damaged_case_t const& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        Data_Dictionary d;
        // Each case edits a deep copy of its own, so no damage reaches good or the cases that
        // follow.
        d.deep_copy_from(good);
        c.edit(d);
        EXPECT_EQ(failure([&] { Gallery g(d, &lookup_recognizer()); }), c.failure);
    }
    // Cut stored forms fail cleanly: the sound dictionary at every byte, the damaged ones at a stride.
    auto cuts_fail = [](Data_Dictionary const& d, std::size_t stride) {
        std::vector<unsigned char> const bytes = bytes_of(d);
        // Starts with no bytes at all and stops before the full length, where the sound form would
        // load. With a stride of 53 the cuts are at 0, 53, 106 and so on.
        for (std::size_t n = 0; n < bytes.size(); n += stride) {
            std::vector<unsigned char> const cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
            // The failure may arise while the bytes are parsed or while the gallery is built,
            // depending on the cut, so any code is accepted.
            std::string const f = failure([&] { Gallery g(from_bytes(cut), &lookup_recognizer()); });
            // ASSERT inside the lambda ends only the lambda. One bad cut stops the cuts of that
            // dictionary, and the test goes on with the next.
            ASSERT_NE(f, "none") << "cut at " << n << " of " << bytes.size();
        }
    };
    cuts_fail(good, 1);
    for (damaged_case_t const& c : damaged_cases()) {
        SCOPED_TRACE(c.name);
        Data_Dictionary d;
        d.deep_copy_from(good);
        c.edit(d);
        cuts_fail(d, 53);
    }
}

TEST(Stored_Gallery, LenientReadsAndDroppedClusters) {
    Data_Dictionary const good = small_gallery();

    // A subject reads back in its stored order (newest first); a face listed twice stays with the first.
    Data_Dictionary d;
    d.deep_copy_from(good);
    edit_subject(d, 0, [](Data_Dictionary& subject) { set_ints(subject, "object_ids", {106, 103, 100}); });
    // 103 has already gone to subject 10 by the edit above, so subject 11 keeps only 999. That id
    // is not among the gallery's object_ids, and it is still read as stored.
    edit_subject(d, 1, [](Data_Dictionary& subject) { set_ints(subject, "object_ids", {103, 999}); });
    // A key the gallery does not write itself; it must be ignored and not refused.
    d.set("sdk_version", std::string("5.2.2"));
    Gallery const g(d, &lookup_recognizer());
    EXPECT_EQ(ints(g.get_object_ids_for_subject(10)), (std::vector<int>{106, 103, 100}));
    EXPECT_EQ(ints(g.get_object_ids_for_subject(11)), (std::vector<int>{999}));
    EXPECT_EQ(g.get_subject_string(10), "ann");
    // The stored clusters still fit two subjects.
    EXPECT_TRUE(g.clusters_current());

    // Clusters that do not fit the subjects are dropped, the rest is read as stored.
    auto levels_with = [&](std::vector<std::vector<int>> const& partition, int count) {
        // Builds count levels that all hold the same partition. The inner numbers are positions in
        // the subject list, not subject ids: 0 stands for subject 10 and 1 for subject 11.
        Array<Clusterer::log_level_t> levels(count);
        for (int k = 0; k < count; ++k) {
            Clusterer::log_level_t level(int(partition.size()));
            for (std::size_t c = 0; c < partition.size(); ++c) {
                Clusterer::cluster_t cluster;
                for (int position : partition[c])
                    cluster.append(position);
                level[int(c)] = cluster;
            }
            levels[k] = level;
        }
        return Clusterer::to_data_dictionary(levels);
    };
    // With two subjects a level fits when positions 0 and 1 each occur exactly once. {{0, 1}, {1}}
    // uses 1 twice and {{0}} lacks it. The last case has a fitting partition, so its nine levels
    // alone cause the drop.
    struct clusters_case_t {
        char const* name;
        std::vector<std::vector<int>> partition;
        int levels;
        bool kept;
    } const cases[] = {
        {"fitting", {{0, 1}}, 10, true},
        {"a position beyond the subjects", {{0, 2}, {1}}, 10, false},
        {"a negative position", {{0, -1}, {1}}, 10, false},
        {"a subject missing", {{0}}, 10, false},
        {"a subject twice", {{0, 1}, {1}}, 10, false},
        {"fewer levels than the clusterer makes", {{0}, {1}}, 9, false},
    };
    for (clusters_case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        Data_Dictionary e;
        e.deep_copy_from(good);
        e.remove("clusters");
        e.set("clusters", levels_with(c.partition, c.levels));
        Gallery back(e, &lookup_recognizer());
        EXPECT_EQ(back.clusters_current(), c.kept);
        // Dropped clusters leave no levels at all, not a shortened or repaired list.
        EXPECT_EQ(back.clusters().levels().size(), c.kept ? c.levels : 0);
        EXPECT_EQ(back.object_count(), 3);
        EXPECT_EQ(back.get_subject_string(10), "ann");
        // Aggressiveness 10 reads the last level: from the stored one, or recomputed.
        EXPECT_NO_THROW(back.cluster(10));
        // Tells the two ways apart: 0 runs when the stored level was used, 1 when the clusters had
        // been dropped and cluster(10) had to compute them.
        EXPECT_EQ(back.self_similarity_matrix().cluster_runs(), c.kept ? 0 : 1);
    }
}

// Covers a matrix between two different galleries: the round trip with both galleries inside, the
// errors of that form, and the form without galleries.
TEST(Stored_Similarity_Matrix, QueryTargetWithGalleriesRoundTrip) {
    similarity_case_t const pool = similarity_case(502, 9, 11, false, true);
    // The two sides share no ids: objects 0 to 8 in subjects 0 to 2 for the query, objects 50 to
    // 60 in subjects 20 to 23 for the target. Mixed up sides would therefore show.
    Gallery query(&lookup_recognizer()), target(&lookup_recognizer());
    for (int i = 0; i < 9; ++i)
        query.add_object(face_with(pool.query[i]), i % 3, i);
    for (int i = 0; i < 11; ++i)
        target.add_object(face_with(pool.target[i]), 20 + i % 4, 50 + i);
    Similarity_Matrix m(&lookup_recognizer(), &query, &target);
    m.set_use_trans_matching(true);
    // Brings the scores up to date before they are stored; the reloaded matrix must be current
    // without comparing any faces.
    m.update_similarity_scores();

    Data_Dictionary const stored = m.to_data_dictionary_with_galleries();
    std::string const shape = python_shape(stored, "qt");
    for (char const* line : {"/target_col_internal_id_list INT_ARRAY", "/trans_score_matrix DICTIONARY",
                             "/query_gallery DICTIONARY", "/target_gallery DICTIONARY"})
        EXPECT_TRUE(has_line(shape, line)) << line << " missing from\n" << shape;

    // The constructor fills these with the galleries it builds, and the matrix points to them
    // without owning them. They are declared before back so that they are destroyed after it.
    std::unique_ptr<Gallery> q, t;
    Similarity_Matrix back(from_bytes(bytes_of(stored)), &lookup_recognizer(), q, t);
    ASSERT_TRUE(q && t);
    EXPECT_EQ(back.query_gallery(), q.get());
    EXPECT_EQ(back.target_gallery(), t.get());
    ASSERT_TRUE(back.is_current());
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 11; ++j) {
            // Query object i is also row i, while target object 50 + j is column j.
            EXPECT_EQ(back.get_object_similarity_score(i, 50 + j), m.get_object_similarity_score(i, 50 + j));
            EXPECT_EQ(back.trans_score_matrix().get_value(i, j), m.trans_score_matrix().get_value(i, j));
        }
    for (int subject = 0; subject < 3; ++subject)
        for (int other = 20; other < 24; ++other)
            EXPECT_EQ(back.get_subject_similarity_matrix_score(subject, other),
                      m.get_subject_similarity_matrix_score(subject, other));
    // Checked after the object and subject scores were asked for, so those came from the stored
    // matrix.
    EXPECT_EQ(back.compared_cells(), 0);

    // Without transitive data no transitive entry is written.
    m.set_use_trans_matching(false);
    EXPECT_FALSE(has_line(python_shape(m.to_data_dictionary(), "plain"), "/trans_score_matrix DICTIONARY"));

    // Errors of the form with galleries; none hands out a gallery unless it was built.
    Gallery self_gallery(&lookup_recognizer());
    self_gallery.add_object(face_with(pool.query[0]), 1, 1);
    // make builds the damaged dictionary when the case runs. query_built says whether the query
    // gallery was already handed out when the constructor failed.
    struct case_t {
        char const* name;
        std::function<Data_Dictionary()> make;
        char const* failure;
        bool query_built;
    } const cases[] = {
        {"another recognizer type",
         [&] {
             Data_Dictionary d;
             d.deep_copy_from(stored);
             d.remove("recognizer_name");
             d.set("recognizer_name", std::string("frontal_22_b"));
             return d;
         },
         "25 read_raw", false},
        {"marked as a self matrix",
         [&] {
             // A self matrix with a query gallery added is still refused, with 19, because of how
             // it is marked.
             Data_Dictionary d = self_gallery.self_similarity_matrix().to_data_dictionary();
             d.set("query_gallery", self_gallery.to_data_dictionary());
             return d;
         },
         "19 Similarity_Matrix", false},
        {"no target gallery",
         [&] {
             Data_Dictionary d;
             d.deep_copy_from(stored);
             // The query gallery is read before the target, so it is already handed out when the
             // missing target raises the error. This is the one case with query_built true.
             d.remove("target_gallery");
             return d;
         },
         "21 Similarity_Matrix", true},
        {"a key missing inside the query gallery",
         [&] {
             Data_Dictionary d;
             d.deep_copy_from(stored);
             // The missing key is inside the gallery, yet the error is the matrix's own 21 and not
             // the "11 get" that reading the gallery by itself gives. The next case shows that a
             // wrong type is not converted: its "13 get" comes through unchanged.
             nested(d, "query_gallery", [](Data_Dictionary& g) { g.remove("string"); });
             return d;
         },
         "21 Similarity_Matrix", false},
        {"a query gallery of another type",
         [&] {
             Data_Dictionary d;
             d.deep_copy_from(stored);
             d.remove("query_gallery");
             d.set("query_gallery", 3);
             return d;
         },
         "13 get", false},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        // New pointers for each case, so a gallery built by an earlier one cannot be mistaken for
        // this one's.
        std::unique_ptr<Gallery> gq, gt;
        Data_Dictionary const d = c.make();
        EXPECT_EQ(failure([&] { Similarity_Matrix s(d, &lookup_recognizer(), gq, gt); }), c.failure);
        EXPECT_EQ(gq != nullptr, c.query_built);
        EXPECT_EQ(gt, nullptr);
    }
    // A dictionary written for the lookup type read with a frontal recognizer.
    std::unique_ptr<Gallery> gq, gt;
    // The type is checked before any gallery is built, so gq stays null here too.
    EXPECT_EQ(failure([&] { Similarity_Matrix s(stored, &frontal_recognizer(), gq, gt); }), "25 read_raw");
    EXPECT_EQ(gq, nullptr);
    // The form without galleries reads back detached: the same state, no galleries until a gallery attaches.
    Similarity_Matrix const detached(m.to_data_dictionary(), &lookup_recognizer());
    EXPECT_EQ(detached.query_gallery(), nullptr);
    EXPECT_FALSE(detached.is_self());
    EXPECT_EQ(ints(detached.query_row_internal_id_list()), ints(m.query_row_internal_id_list()));
    EXPECT_EQ(ints(detached.target_col_internal_id_list()), ints(m.target_col_internal_id_list()));
    // Scores can be read by position without any gallery attached.
    EXPECT_EQ(detached.score_matrix().get_value(2, 3), m.score_matrix().get_value(2, 3));
    EXPECT_EQ(detached.clusterer().n_log_levels(), m.clusterer().n_log_levels());
    EXPECT_EQ(detached.clusterer().min_cost(), m.clusterer().min_cost());
    // A missing recognizer gets the same code as one of another type.
    EXPECT_EQ(failure([&] { Similarity_Matrix s(m.to_data_dictionary(), nullptr); }), "25 read_raw");
    // Writing needs galleries, and the form with galleries a query-target matrix.
    EXPECT_EQ(failure([] { Similarity_Matrix().to_data_dictionary(); }), "21 check_galleries");
    // The same matrix can be written in the plain form, as the self matrix case above does; only
    // the form with galleries refuses it.
    EXPECT_EQ(failure([&] { self_gallery.self_similarity_matrix().to_data_dictionary_with_galleries(); }),
              "19 to_data_dictionary_with_galleries");
}

} // namespace stored_forms_test_cases
