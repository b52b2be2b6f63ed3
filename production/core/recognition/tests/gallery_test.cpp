// The gallery: edit sequences as a table with the whole state afterwards (faces in order with their
// internal ids, subjects with their faces newest first and strings, marks, both flags), the errors with
// the functions they name, the printed form, and clustering's reuse of its levels.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/gallery.hpp"
#include "core/recognition/recognizer.hpp"

namespace {

// A recognizer of a comparing type without models: every pair stays at the default score.
Recognizer const& bare_recognizer() {
    // Galleries are given this object's address, so it is a static that is built on the first call
    // and outlives every gallery in the tests.
    static Recognizer const r(
        Recognition_Model_Group(Array<Recognition_Model const*>(0), TEMPLATE_TYPE_MULTI_POSE4), 0, false);
    return r;
}

// Writes one line that the tests compare as text. "faces 10:0 12:2 next 3 | 1=12,10,#ann | diffs
// 1-4" means face 10 with internal id 0 and face 12 with internal id 2, the next internal id 3,
// subject 1 with faces 12 and 10 and the string "ann", and one mark between 1 and 4.
std::string state(Gallery const& g) {
    std::ostringstream os;
    os << "faces";
    for (int p = 0; p < g.object_count(); ++p)
        os << " " << g.object_id_at(p) << ":" << g.object_at(p).id;
    os << " next " << g.next_internal_id() << " |";
    // Subjects stay in the order the gallery returns them, unsorted, so the expected texts also
    // fix that order: a renamed subject, for example, keeps its place in the list.
    for (int s : g.get_subject_id_list()) {
        os << " " << s << "=";
        for (int f : g.get_object_ids_for_subject(s))
            os << f << ",";
        os << "#" << g.get_subject_string(s);
    }
    // The marks' own order is the hash index's: sorted here.
    std::vector<std::pair<int, int>> pairs;
    for (auto const& p : g.subject_diffs().get_diff_pairs())
        pairs.push_back(p);
    std::sort(pairs.begin(), pairs.end());
    os << " | diffs";
    for (auto const& [a, b] : pairs)
        os << " " << a << "-" << b;
    return os.str();
}

// Applies one edit written as words ("add SUBJECT FACE", "remove FACE", "remove_subject S", "merge K M",
// "rename OLD NEW", "move FACE S", "diff A B", "undiff A B", "undiffs S", "undiff_all", "string S TEXT").
void apply_edit(Gallery& g, std::string const& edit) {
    // Numbers that the edit leaves out stay 0. An unknown word is recorded by FAIL, which returns
    // from this function only, so the caller carries on with its next step.
    std::istringstream words(edit);
    std::string op;
    int a = 0, b = 0;
    words >> op >> a >> b;
    if (op == "add")
        g.add_object(Object(), a, b);
    else if (op == "remove")
        g.remove_object(a);
    else if (op == "remove_subject")
        g.remove_subject(a);
    else if (op == "merge")
        g.merge_subjects(a, b);
    else if (op == "rename")
        g.change_subject_id(a, b);
    else if (op == "move")
        g.change_subject_id_for_object(a, b);
    else if (op == "diff")
        g.set_subject_diff(a, b);
    else if (op == "undiff")
        g.clear_subject_diff(a, b);
    else if (op == "undiffs")
        g.clear_subject_diffs(a);
    else if (op == "undiff_all")
        g.clear_all_subject_diffs();
    else if (op == "string") {
        // The text is not a number, so the numeric read above cannot take it and the words are
        // read again. A word from a stream is never empty, which is why "-" stands for the empty
        // string.
        std::istringstream again(edit);
        std::string text;
        again >> op >> a >> text;
        g.set_subject_string(a, text == "-" ? "" : text);
    } else
        FAIL() << "unknown edit " << edit;
}

TEST(Gallery, EditsAsATable) {
    struct case_t {
        char const* what;
        std::vector<char const*> setup;
        char const* edit;
        // Compared with the caught code, where 0 means that nothing was thrown.
        int error;            // 0: the edit succeeds
        // This is the function that raises the error, which may be one called by the edit: merging
        // a missing subject names check_subject_exists. It is null for an edit that succeeds.
        char const* function; // the function the error names
        // False also for edits that succeed without counting as a change: renaming or merging a
        // subject to itself, and setting a subject string. A self mark does count, although
        // nothing is stored.
        bool marks;           // a successful edit sets both flags
        char const* after;    // the state after the edit
    };
    // In each row with an error the state afterwards equals that of the setup, so a refused edit
    // may change nothing, not even the next internal id. Strings behave as if tied to one face:
    // "ann", set when face 3 is the newest, passes to face 2 when 3 is removed and is still found
    // there after face 4 arrives. Moving face 2 to subject 8 puts it before the later face 3,
    // while a move within its own subject keeps the order 2,1. Moving a subject's only face to
    // that same subject clears its marks and string, as the subject loses its last face on the
    // way.
    case_t const cases[] = {
        {"a face id twice",
         {"add 1 7"},
         "add 2 7",
         ERR_REQUIRES_UNIQ_ID,
         "add_object",
         false,
         "faces 7:0 next 1 | 1=7,# | diffs"},
        {"internal ids rise and are never reused",
         {"add 1 10", "add 1 11", "add 1 12", "remove 11"},
         "add 1 13",
         0,
         nullptr,
         true,
         "faces 10:0 12:2 13:3 next 4 | 1=13,12,10,# | diffs"},
        {"faces of a subject newest first",
         {"add 5 1", "add 5 2"},
         "add 5 3",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 next 3 | 5=3,2,1,# | diffs"},
        {"the last face takes its subject and its marks",
         {"add 5 1", "add 6 2", "add 7 3", "diff 5 6", "diff 7 5", "diff 6 7"},
         "remove 1",
         0,
         nullptr,
         true,
         "faces 2:1 3:2 next 3 | 6=2,# 7=3,# | diffs 6-7"},
        {"a removed face's string passes to the newer remaining face",
         {"add 5 1", "add 5 2", "add 5 3", "string 5 ann"},
         "remove 3",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 next 3 | 5=2,1,#ann | diffs"},
        {"a string on an older face stays where it is",
         {"add 5 1", "add 5 2", "add 5 3", "string 5 ann", "remove 3", "remove 1"},
         "add 5 4",
         0,
         nullptr,
         true,
         "faces 2:1 4:3 next 4 | 5=4,2,#ann | diffs"},
        {"moving the face with the string leaves the old subject without it",
         {"add 5 1", "add 5 2", "string 5 ann", "add 8 3", "string 8 bob"},
         "move 2 8",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 next 3 | 5=1,# 8=2,3,#bob | diffs"},
        {"renaming onto an existing subject",
         {"add 5 1", "add 9 2"},
         "rename 5 9",
         ERR_REQUIRES_UNIQ_ID,
         "change_subject_id",
         false,
         "faces 1:0 2:1 next 2 | 5=1,# 9=2,# | diffs"},
        {"renaming to itself",
         {"add 5 1", "string 5 ann"},
         "rename 5 5",
         0,
         nullptr,
         false,
         "faces 1:0 next 1 | 5=1,#ann | diffs"},
        {"renaming empties the string, keeps the place and moves the marks",
         {"add 3 1", "add 5 2", "add 4 3", "string 5 ann", "diff 5 3", "diff 4 5"},
         "rename 5 9",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 next 3 | 3=1,# 9=2,# 4=3,# | diffs 3-9 4-9"},
        {"merging drops the mark between the two and keeps the kept string",
         {"add 4 1", "add 5 2", "add 5 3", "add 6 4", "string 4 ann", "string 5 bob", "diff 4 5", "diff 5 6"},
         "merge 4 5",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 4:3 next 4 | 4=3,2,1,#ann 6=4,# | diffs 4-6"},
        {"merging a subject into itself",
         {"add 4 1"},
         "merge 4 4",
         0,
         nullptr,
         false,
         "faces 1:0 next 1 | 4=1,# | diffs"},
        {"merging a missing subject",
         {"add 4 1"},
         "merge 4 6",
         ERR_SUBJECT_ID_NOT_FOUND,
         "check_subject_exists",
         false,
         "faces 1:0 next 1 | 4=1,# | diffs"},
        {"moving the only face to its own subject clears its marks and text",
         {"add 5 1", "add 6 2", "string 5 ann", "diff 5 6"},
         "move 1 5",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 next 2 | 5=1,# 6=2,# | diffs"},
        {"moving one of several faces within its subject keeps the marks",
         {"add 5 1", "add 5 2", "add 6 3", "diff 5 6"},
         "move 1 5",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 next 3 | 5=2,1,# 6=3,# | diffs 5-6"},
        {"moving a face to a new subject",
         {"add 5 1", "add 5 2"},
         "move 2 7",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 next 2 | 5=1,# 7=2,# | diffs"},
        {"a self mark is not stored but the flags are set",
         {"add 3 1"},
         "diff 3 3",
         0,
         nullptr,
         true,
         "faces 1:0 next 1 | 3=1,# | diffs"},
        {"a mark needs both subjects",
         {"add 3 1"},
         "diff 3 4",
         ERR_SUBJECT_ID_NOT_FOUND,
         "check_subject_exists",
         false,
         "faces 1:0 next 1 | 3=1,# | diffs"},
        {"clearing one mark",
         {"add 3 1", "add 4 2", "add 5 3", "diff 3 4", "diff 3 5"},
         "undiff 4 3",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 next 3 | 3=1,# 4=2,# 5=3,# | diffs 3-5"},
        {"clearing a subject's marks",
         {"add 3 1", "add 4 2", "add 5 3", "diff 3 4", "diff 4 5"},
         "undiffs 4",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 3:2 next 3 | 3=1,# 4=2,# 5=3,# | diffs"},
        {"clearing every mark",
         {"add 3 1", "add 4 2", "diff 3 4"},
         "undiff_all",
         0,
         nullptr,
         true,
         "faces 1:0 2:1 next 2 | 3=1,# 4=2,# | diffs"},
        {"removing a subject removes its faces and marks",
         {"add 3 1", "add 4 2", "add 3 3", "add 5 4", "diff 3 4", "diff 4 5"},
         "remove_subject 3",
         0,
         nullptr,
         true,
         "faces 2:1 4:3 next 4 | 4=2,# 5=4,# | diffs 4-5"},
        {"removing a missing subject",
         {"add 3 1"},
         "remove_subject 4",
         ERR_SUBJECT_ID_NOT_FOUND,
         "check_subject_exists",
         false,
         "faces 1:0 next 1 | 3=1,# | diffs"},
        {"removing a missing face",
         {"add 3 1"},
         "remove 2",
         ERR_OBJECT_ID_NOT_FOUND,
         "remove_object",
         false,
         "faces 1:0 next 1 | 3=1,# | diffs"},
        {"moving a missing face",
         {"add 3 1"},
         "move 2 3",
         ERR_OBJECT_ID_NOT_FOUND,
         "change_subject_id_for_object",
         false,
         "faces 1:0 next 1 | 3=1,# | diffs"},
        {"a subject string is no edit",
         {"add 3 1", "add 3 2", "string 3 ann"},
         "string 3 bob",
         0,
         nullptr,
         false,
         "faces 1:0 2:1 next 2 | 3=2,1,#bob | diffs"},
        {"a string for a missing subject",
         {"add 3 1"},
         "string 4 bob",
         ERR_SUBJECT_ID_NOT_FOUND,
         "check_subject_exists",
         false,
         "faces 1:0 next 1 | 3=1,# | diffs"},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty gallery, so internal ids begin at 0 again and rows cannot
        // affect one another.
        Gallery g(&bare_recognizer());
        for (char const* edit : c.setup)
            apply_edit(g, edit);
        // Both flags the other way round, so that the edit shows whether it sets them.
        g.cluster(1);
        // The setup edits have set this flag, and clustering is followed by an explicit reset
        // here, so anything seen after the edit comes from the edit.
        g.set_multi_gallery_clustering_dirty(false);
        // Without this starting state, the flag checks below could pass for an edit that never
        // touched the flags.
        ASSERT_TRUE(g.clusters_current());
        int code = 0;
        std::string message;
        try {
            apply_edit(g, c.edit);
        } catch (Exception const& e) {
            code = e.code();
            message = e.what();
        }
        EXPECT_EQ(code, c.error) << message;
        // The search includes the word "function" and the brackets, so "object" does not match a
        // message that names remove_object.
        if (c.function) {
            EXPECT_NE(message.find(std::string("function ") + c.function + "()"), std::string::npos)
                << message;
        }
        EXPECT_EQ(state(g), c.after);
        // The two flags have opposite senses: an edit that counts as a change makes
        // clusters_current false and multi_gallery_clustering_dirty true.
        EXPECT_EQ(g.clusters_current(), !c.marks);
        EXPECT_EQ(g.multi_gallery_clustering_dirty(), c.marks);
    }
}

// This test only produces a log, two lines per step: the edit, then the error code, the flag and
// the state. The Python script judges the log, so a change to the text of state() or to the edit
// words has to be matched there.
TEST(Gallery, RandomEditsFollowThePythonModel) {
    // Small id ranges, so that many edits name a face or subject that is missing or already there.
    std::mt19937 rng(4949);
    Gallery g(&bare_recognizer());
    std::ostringstream log;
    // "add" and "diff" are listed twice and so are drawn twice as often as the others, which keeps
    // faces and marks present for the removing edits.
    char const* const kinds[] = {"add",  "add",  "remove", "remove_subject", "merge",   "rename",
                                 "move", "diff", "diff",   "undiff",         "undiffs", "string"};
    char const* const texts[] = {"ann", "bob", "-"};
    for (int n = 0; n < 3000; ++n) {
        // Clearing all marks is kept out of the random draw and comes at steps 499, 999 and so on
        // up to 2999, six times in all, so marks can build up in between.
        std::string const kind = n % 500 == 499 ? "undiff_all" : kinds[rng() % std::size(kinds)];
        // All three numbers are drawn whatever the edit needs, subjects from 0 to 7 and faces from
        // 0 to 23. As face ids are unique, the gallery never holds more than 24 faces.
        int const a = int(rng() % 8), b = int(rng() % 8), f = int(rng() % 24);
        std::ostringstream edit;
        edit << kind;
        if (kind == "add")
            edit << " " << a << " " << f;
        else if (kind == "remove")
            edit << " " << f;
        else if (kind == "move")
            edit << " " << f << " " << a;
        else if (kind == "string")
            edit << " " << a << " " << texts[rng() % 3];
        else if (kind == "remove_subject" || kind == "undiffs")
            edit << " " << a;
        else if (kind != "undiff_all")
            edit << " " << a << " " << b;
        // Reset before each step, so the logged flag tells what this one edit did and not what
        // earlier ones left behind.
        g.set_multi_gallery_clustering_dirty(false);
        int code = 0;
        try {
            apply_edit(g, edit.str());
        } catch (Exception const& e) {
            // Failing edits are expected here and are logged with their code, followed by the
            // state, which shows whether the refused edit changed anything.
            code = e.code();
        }
        log << edit.str() << "\n"
            << "result " << code << " " << g.multi_gallery_clustering_dirty() << " " << state(g) << "\n";
    }
    std::string const path = std::string(VL_BINARY_DIR) + "/gallery_edits.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script opens it.
    std::ofstream(path) << log.str();
    std::string const call =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/gallery_edits_model.py " + path;
    // Anything but a plain zero exit fails the test, including an interpreter or script that
    // cannot be started. The log stays in the build directory, and the printed command repeats the
    // check by hand.
    EXPECT_EQ(std::system(call.c_str()), 0) << call;
}

TEST(Gallery, LookupsAndTheirErrors) {
    Gallery g(&bare_recognizer());
    Object face;
    face.string = "kept";
    // The arguments are the subject, 5, and then the face, 1. The internal id is a third number,
    // given by the gallery, and is 0 for this first face.
    g.add_object(face, 5, 1);
    // The gallery keeps its own copy, with its internal id; the caller's record is untouched.
    EXPECT_EQ(face.id, -1);
    EXPECT_EQ(g.object(1)->string, "kept");
    EXPECT_EQ(g.object(1)->id, 0);
    EXPECT_EQ(g.object_copy(1).string, "kept");
    EXPECT_NE(g.object(1), &face);
    EXPECT_EQ(g.get_subject_id(1), 5);
    EXPECT_TRUE(g.subject_exists(5));
    EXPECT_FALSE(g.subject_exists(6));

    struct error_case_t {
        char const* function;
        int code;
        std::function<void()> call;
    };
    // The named function is the one that raises the error, not always the one called: object_copy
    // reports "object", and object_index reports "get_index" with ERR_KEY_NOT_FOUND instead of the
    // face error. Subjects and faces in use are 5 and 1, so 6 and 2 are missing.
    error_case_t const errors[] = {
        {"object", ERR_OBJECT_ID_NOT_FOUND, [&] { g.object(2); }},
        {"object", ERR_OBJECT_ID_NOT_FOUND, [&] { g.object_copy(2); }},
        {"get_subject_id", ERR_OBJECT_ID_NOT_FOUND, [&] { g.get_subject_id(2); }},
        {"check_subject_exists", ERR_SUBJECT_ID_NOT_FOUND, [&] { g.check_subject_exists(6); }},
        {"check_subject_exists", ERR_SUBJECT_ID_NOT_FOUND, [&] { g.get_subject_diffs(6); }},
        {"check_subject_exists", ERR_SUBJECT_ID_NOT_FOUND, [&] { g.get_subject_string(6); }},
        {"check_subject_exists", ERR_SUBJECT_ID_NOT_FOUND, [&] { g.get_object_ids_for_subject(6); }},
        {"get_index", ERR_KEY_NOT_FOUND, [&] { g.object_index(2); }},
    };
    for (error_case_t const& e : errors) {
        SCOPED_TRACE(e.function);
        try {
            e.call();
            // Reached only when the call returned without throwing. It does not end the test, so
            // the remaining lookups are still tried.
            ADD_FAILURE() << "no error";
        } catch (Exception const& x) {
            EXPECT_EQ(x.code(), e.code) << x.what();
            EXPECT_NE(std::string(x.what()).find(std::string("function ") + e.function + "()"),
                      std::string::npos)
                << x.what();
        }
    }
    // Removing the only face of subject 5 makes it unknown.
    g.remove_object(1);
    EXPECT_FALSE(g.subject_exists(5));
    EXPECT_THROW(g.get_subject_diffs(5), Exception);
}

TEST(Gallery, PrintedForm) {
    Gallery g(&bare_recognizer());
    std::ostringstream empty;
    empty << g;
    // Both headings are printed even when there is nothing to list under them.
    EXPECT_EQ(empty.str(), "Gallery:\n  subject list: \nsubject diffs: \n\n");
    // Faces of subject 4 print newest first, each followed by two spaces, and the mark given as 9
    // and 4 prints with the smaller id first.
    for (char const* edit : {"add 4 1", "add 4 2", "add 9 3", "diff 9 4"})
        apply_edit(g, edit);
    std::ostringstream os;
    os << g;
    EXPECT_EQ(os.str(),
              "Gallery:\n  subject list: \n    4 => 2  1  \n    9 => 3  \nsubject diffs: \n[4,9]\n\n");
}

TEST(Gallery, GalleryStringChangesNoFlag) {
    Gallery g(&bare_recognizer());
    apply_edit(g, "add 1 1");
    // Adding the face has set both flags, so they are brought to their unset state first; only
    // then can the assignment below be seen to leave them alone.
    g.cluster(2);
    g.set_multi_gallery_clustering_dirty(false);
    g.string = "album";
    EXPECT_TRUE(g.clusters_current());
    EXPECT_FALSE(g.multi_gallery_clustering_dirty());
}

} // namespace
