// A gallery's subject table: the worked string and order examples, and a few thousand random edits
// replayed by a Python model of the same rules, state by state.

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recognition/src/subject_table.hpp"

namespace {

std::string state(subject_table const& t) {
    std::ostringstream os;
    bool first = true;
    for (int s : t.subject_ids()) {
        os << (first ? "" : "|") << s << ":";
        first = false;
        bool first_face = true;
        std::vector<int> const faces = t.object_ids(s);
        for (int f : faces) {
            os << (first_face ? "" : ",") << f << "=";
            first_face = false;
        }
        os << "#" << t.get_string(s);
    }
    return os.str();
}

TEST(Subject_Table, Examples) {
    subject_table t;
    for (int f : {1, 2, 3})
        t.add(5, f);
    EXPECT_EQ(t.object_ids(5), (std::vector<int>{3, 2, 1}));

    // A string on face 3's entry passes to the newer of the remaining faces.
    t.set_string(5, "ann");
    EXPECT_FALSE(t.remove_object(3));
    EXPECT_EQ(t.get_string(5), "ann");
    EXPECT_EQ(t.object_ids(5), (std::vector<int>{2, 1}));

    // Moving the face that carries the string leaves the old subject without one.
    t.move_object(2, 7);
    EXPECT_EQ(t.get_string(5), "");
    EXPECT_EQ(t.get_string(7), "");
    EXPECT_EQ(t.subject_ids(), (std::vector<int>{5, 7}));

    // Renaming keeps the place and empties the string.
    t.set_string(5, "bob");
    t.rename(5, 9);
    EXPECT_EQ(t.subject_ids(), (std::vector<int>{9, 7}));
    EXPECT_EQ(t.get_string(9), "");
    EXPECT_FALSE(t.subject_exists(5));
    EXPECT_EQ(t.subject_of(1), 9);

    // Merging: the merged faces first, the kept string stays, the merged subject is gone.
    t.add(7, 4);
    t.set_string(7, "cy");
    t.set_string(9, "dee");
    t.merge(9, 7);
    EXPECT_EQ(t.object_ids(9), (std::vector<int>{4, 2, 1}));
    EXPECT_EQ(t.get_string(9), "dee");
    EXPECT_EQ(t.subject_ids(), (std::vector<int>{9}));

    // Moving within the same subject keeps the place and drops the entry's text.
    t.set_string(9, "eve");
    t.move_object(1, 9);
    EXPECT_EQ(t.object_ids(9), (std::vector<int>{4, 2, 1}));

    // The last face takes its subject with it.
    EXPECT_EQ(t.remove_subject(9), (std::vector<int>{4, 2, 1}));
    EXPECT_TRUE(t.subject_ids().empty());
    EXPECT_FALSE(t.has_object(4));
    t.add(3, 8);
    EXPECT_TRUE(t.remove_object(8));
    EXPECT_FALSE(t.subject_exists(3));
}

TEST(Subject_Table, RandomEditsFollowThePythonModel) {
    std::mt19937 rng(49);
    subject_table t;
    std::ostringstream log;
    int next_face = 0;
    char const* texts[] = {"ann", "bob", "-", "cy"};
    auto pick = [&](std::vector<int> const& v) { return v[rng() % v.size()]; };
    std::vector<int> faces;
    int edits = 0;
    while (edits < 3000) {
        std::vector<int> const subjects = t.subject_ids();
        int const op = int(rng() % 8);
        int const s = int(rng() % 12);
        std::ostringstream line;
        if (op <= 1 || subjects.empty()) {
            t.add(s, next_face);
            faces.push_back(next_face);
            line << "add " << s << " " << next_face++;
        } else if (op == 2 && !faces.empty()) {
            int const f = pick(faces);
            t.remove_object(f);
            std::erase(faces, f);
            line << "remove " << f;
        } else if (op == 3 && rng() % 3 == 0) {
            int const victim = pick(subjects);
            for (int f : t.remove_subject(victim))
                std::erase(faces, f);
            line << "remove_subject " << victim;
        } else if (op == 4) {
            int const kept = pick(subjects), merged = pick(subjects);
            if (kept == merged) continue;
            t.merge(kept, merged);
            line << "merge " << kept << " " << merged;
        } else if (op == 5) {
            int const old_id = pick(subjects);
            if (t.subject_exists(s)) continue;
            t.rename(old_id, s);
            line << "rename " << old_id << " " << s;
        } else if (op == 6 && !faces.empty()) {
            int const f = pick(faces);
            t.move_object(f, s);
            line << "move " << f << " " << s;
        } else {
            int const subject = pick(subjects);
            std::string const text = texts[rng() % 4];
            t.set_string(subject, text == "-" ? "" : text);
            line << "string " << subject << " " << text;
        }
        log << line.str() << "\n"
            << "state " << state(t) << "\n";
        ++edits;
    }
    std::string const path = std::string(VL_BINARY_DIR) + "/subject_table_edits.txt";
    std::ofstream(path) << log.str();
    std::string const call = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/gallery_model.py " + path;
    EXPECT_EQ(std::system(call.c_str()), 0) << call;
}

} // namespace
