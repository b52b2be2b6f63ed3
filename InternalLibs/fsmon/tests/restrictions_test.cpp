// The restriction rules, the walk of a folder and the comparison of a folder with a known state, on real
// folders in a temporary directory.

#include "fsmon/monitor.hpp"
#include "fsmon/restrictions.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace fsmon_test;

// An older-layout package "Old", a newer-layout one "New", one with the markers of both, a plain folder
// whose names only look like a package's, and the entries every walk leaves out.
class restriction_tree : public ::testing::Test {
  protected:
    // The variants differ by few entries: NoModified lacks just the Modified folder of the older
    // layout, and Both has no Previews, which the newer layout does not demand. The picture a.jpg
    // has an edited copy in Old and in New, b.jpg has none.
    void SetUp() override {
        make_tree(root(), {"Old/iPhoto.ipspot",
                           "Old/AlbumData.xml",
                           "Old/Data/",
                           "Old/Originals/2010/a.jpg",
                           "Old/Originals/2010/b.jpg",
                           "Old/Modified/2010/a.jpg",
                           "New/iPhoto.ipspot",
                           "New/AlbumData.xml",
                           "New/Database/",
                           "New/Masters/x/a.jpg",
                           "New/Masters/x/b.jpg",
                           "New/Previews/x/a.jpg",
                           "Both/iPhoto.ipspot",
                           "Both/AlbumData.xml",
                           "Both/Data/",
                           "Both/Originals/",
                           "Both/Modified/",
                           "Both/Database/",
                           "Both/Masters/",
                           "NoModified/iPhoto.ipspot",
                           "NoModified/AlbumData.xml",
                           "NoModified/Data/",
                           "NoModified/Originals/",
                           "plain/Originals/c.jpg",
                           ".hidden/h.jpg",
                           "top.jpg"});
        // A relative target is resolved from the folder of the link, here the root, so both links
        // lead to existing entries.
        fs::create_symlink("top.jpg", root() / "link.jpg");
        fs::create_directory_symlink("plain", root() / "linkdir");
    }
    fs::path const& root() const { return dir_.path(); }

  private:
    temp_dir dir_;
};

// The missing folder checks that a path that does not exist gives false and no exception.
TEST_F(restriction_tree, PackageLayouts) {
    struct case_t {
        char const* folder;
        bool older, newer;
    } const cases[] = {
        {"Old", true, false},         {"New", false, true},    {"Both", true, true},
        {"NoModified", false, false}, {"plain", false, false}, {"missing", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(fsmon::is_iphoto_library(root() / c.folder), c.older) << c.folder;
        EXPECT_EQ(fsmon::is_iphoto_library_new(root() / c.folder), c.newer) << c.folder;
    }
}

// The rule goes by name and parent and does not ask whether the entry is a folder, which is why
// Old/AlbumData.xml counts as restricted. The folder plain has an Originals too, but without the
// markers beside it the name means nothing.
TEST_F(restriction_tree, RestrictedFolders) {
    captured_log log;
    struct case_t {
        char const* rel;
        bool restricted;
    } const cases[] = {
        {"", false},
        {".hidden", true},
        {"plain/.x", true},
        {"Old/Data", true},
        {"Old/AlbumData.xml", true},
        {"Old/Originals", false},
        {"Old/Modified", false},
        {"Old/Originals/2010", false}, // only direct children of a package are judged
        {"New/Database", true},
        {"New/Masters", false},
        {"New/Previews", false},
        {"Both/Originals", true}, // passes the older layout, not the newer
        {"Both/Masters", true},   // passes the newer layout, not the older
        {"plain/Originals", false},
        {"top.jpg", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fsmon::is_restricted(root(), c.rel), c.restricted) << "'" << c.rel << "'";
    // One text per rule, so that a folder refused for the wrong reason shows up here.
    EXPECT_TRUE(log.sink->has({"is_restricted: (iphoto) \"Old/Data\""}));
    EXPECT_TRUE(log.sink->has({"is_restricted: (iphoto_new) \"New/Database\""}));
    EXPECT_TRUE(log.sink->has({"is_restricted: (hidden) \".hidden\""}));
}

// The two functions are checked side by side because their answers differ: an edited path is
// returned for b.jpg although no such file exists, and b.jpg is therefore not restricted. An empty
// edited means that the path lies in no package.
TEST_F(restriction_tree, RestrictedFilesAndEditedVersions) {
    struct case_t {
        char const* rel;
        bool restricted;
        char const* edited;
    } const cases[] = {
        {"", false, ""},
        {".x.jpg", true, ""},
        {"top.jpg", false, ""},
        {"link.jpg", true, ""},
        {"Old/Originals/2010/a.jpg", true, "Old/Modified/2010/a.jpg"},
        {"Old/Originals/2010/b.jpg", false, "Old/Modified/2010/b.jpg"}, // no edited version exists
        {"New/Masters/x/a.jpg", true, "New/Previews/x/a.jpg"},
        {"New/Masters/x/b.jpg", false, "New/Previews/x/b.jpg"},
        {"plain/Originals/c.jpg", false, ""},
        {"Originals", false, ""}, // the file name itself is never a package folder
    };
    for (auto const& c : cases) {
        EXPECT_EQ(fsmon::is_restricted_file(root(), c.rel), c.restricted) << "'" << c.rel << "'";
        EXPECT_EQ(fsmon::edited_version_path(root(), c.rel), fs::path(c.edited)) << "'" << c.rel << "'";
    }
}

// Takes what is queued now and does not wait. That suffices because walk_tree and diff_tree have
// pushed their items when they return. Testing for empty first matters, since a pop on an empty
// queue would block.
std::vector<std::string> drain(fsmon::item_queue& queue) {
    std::vector<std::string> out;
    while (!queue.empty()) {
        bool empty = false;
        out.push_back(text(queue.pop(empty)));
    }
    return out;
}

// Folder listings come in no fixed order, so both sides of a comparison are sorted.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The expected list shows the rules at work together. Old/Originals/2010/a.jpg is missing and
// Old/Modified/2010/a.jpg stands in for it, while b.jpg has no edit and comes from Originals.
// Links, hidden names and both data folders leave no trace.
TEST_F(restriction_tree, WalkSkipsWhatTheLibraryNeverLooksAt) {
    make_tree(root(), {"Vellumo Data/x.jpg", "plain/Vellumo Data/y.jpg", "plain/deep/z.jpg"});
    // The monitor is not started: walk_tree works on the calling thread.
    auto m = fsmon::monitor::construct(root(), {"Vellumo Data"});
    fsmon::item_queue queue;
    // An empty path names the root itself.
    m->walk_tree(queue, "");
    EXPECT_EQ(
        sorted(drain(queue)),
        // Files directly inside a package are no folders: the walk reports them.
        sorted({"CREATE_FILE Both/AlbumData.xml", "CREATE_FILE Both/iPhoto.ipspot",
                "CREATE_FILE New/AlbumData.xml", "CREATE_FILE New/iPhoto.ipspot",
                "CREATE_FILE NoModified/AlbumData.xml", "CREATE_FILE NoModified/iPhoto.ipspot",
                "CREATE_FILE Old/AlbumData.xml", "CREATE_FILE Old/iPhoto.ipspot",
                "CREATE_FILE Old/Originals/2010/b.jpg", "CREATE_FILE Old/Modified/2010/a.jpg",
                "CREATE_FILE New/Masters/x/b.jpg", "CREATE_FILE New/Previews/x/a.jpg",
                "CREATE_FILE plain/Originals/c.jpg", "CREATE_FILE plain/deep/z.jpg", "CREATE_FILE top.jpg"}));

    // A walk of a restricted folder reports nothing; every item names its monitor.
    m->walk_tree(queue, "Old/Data");
    EXPECT_TRUE(queue.empty());
    m->walk_tree(queue, "plain/deep");
    bool empty = false;
    auto walked = queue.pop(empty);
    // The item holds a weak reference, so it has to be locked before it can be compared.
    EXPECT_EQ(walked.monitor.lock(), m);
}

// Sizes and whole-second times of every file below `root`, as the library would have stored them.
fsmon::tree_state state_of(fs::path const& root, std::vector<std::string> const& files) {
    // The state maps a folder to its files and a file name to size and seconds: "d/e/f.jpg" goes
    // to state["d/e"]["f.jpg"], and "a.jpg" to state[""], because its parent path is empty.
    fsmon::tree_state state;
    for (auto const& f : files) {
        struct stat st;
        // A wrong name in a list throws here, which keeps an incomplete state from distorting a
        // later comparison.
        if (::lstat((root / f).c_str(), &st) != 0) throw std::runtime_error("lstat " + f);
        fs::path rel(f);
        state[rel.parent_path()][rel.filename().string()] = {static_cast<std::uint64_t>(st.st_size),
                                                             st.st_mtim.tv_sec};
    }
    return state;
}

// Compares one fixed tree on disk with a series of stored states. The cases leave the disk alone
// and alter the state instead, so an entry erased from the state plays a new file and an entry
// added to it plays a deleted one.
TEST(DiffTree, ReportsWhatChangedWhileNobodyWatched) {
    temp_dir dir;
    fs::path const root = dir.path();
    make_tree(root, {"a.jpg", "b.jpg", "d/c.jpg", "d/e/f.jpg", ".h.jpg", "Vellumo Data/x.jpg",
                     "d/Vellumo Data/y.jpg", "Pkg/iPhoto.ipspot", "Pkg/AlbumData.xml", "Pkg/Database/db.jpg",
                     "Pkg/Masters/m.jpg", "Pkg/Masters/n.jpg", "Pkg/Previews/m.jpg", "Old/iPhoto.ipspot",
                     "Old/AlbumData.xml", "Old/Data/data.jpg", "Old/Originals/o.jpg", "Old/Originals/p.jpg",
                     "Old/Modified/o.jpg"});
    fs::create_symlink("a.jpg", root / "link.jpg");
    fs::create_directory_symlink("d", root / "linkdir");
    // What the rules accept of the tree above. Pkg/Masters/m.jpg and Old/Originals/o.jpg are
    // absent because their edited copies exist, and so are the files in Database, Data and the
    // ignored folders. Adding a file to the tree means deciding whether it belongs here.
    std::vector<std::string> const files = {"a.jpg",
                                            "b.jpg",
                                            "d/c.jpg",
                                            "d/e/f.jpg",
                                            "Pkg/iPhoto.ipspot",
                                            "Pkg/AlbumData.xml",
                                            "Pkg/Masters/n.jpg",
                                            "Pkg/Previews/m.jpg",
                                            "Old/iPhoto.ipspot",
                                            "Old/AlbumData.xml",
                                            "Old/Originals/p.jpg",
                                            "Old/Modified/o.jpg"};
    // Builds a fresh state per call, so that a case can alter its own without touching the others.
    auto const complete = [&] { return state_of(root, files); };
    auto const everything = sorted(
        {"CREATE_FILE a.jpg", "CREATE_FILE b.jpg", "CREATE_FILE d/c.jpg", "CREATE_FILE d/e/f.jpg",
         "CREATE_FILE Pkg/iPhoto.ipspot", "CREATE_FILE Pkg/AlbumData.xml", "CREATE_FILE Pkg/Masters/n.jpg",
         "CREATE_FILE Pkg/Previews/m.jpg", "CREATE_FILE Old/iPhoto.ipspot", "CREATE_FILE Old/AlbumData.xml",
         "CREATE_FILE Old/Originals/p.jpg", "CREATE_FILE Old/Modified/o.jpg"});
    // Rejects files directly in d and nothing deeper: d/c.jpg has the parent "d", but d/e/f.jpg
    // has "d/e" and passes.
    auto const not_in_d = [](fs::path const& p) { return p.parent_path() != "d"; };

    struct case_t {
        char const* name;
        std::function<fsmon::tree_state()> state;
        // An empty function stands for no filter.
        fsmon::monitor::path_filter filter;
        std::vector<std::string> expected; // sorted
    } const cases[] = {
        {"empty state: every accepted file is new", [] { return fsmon::tree_state(); }, {}, everything},
        {"complete state: nothing", complete, {}, {}},
        {"a file the state does not know",
         [&] {
             auto s = complete();
             s[""].erase("b.jpg");
             return s;
         },
         {},
         {"CREATE_FILE b.jpg"}},
        {"a file gone from its folder",
         [&] {
             auto s = complete();
             // The file does not exist on disk, so the size 3 and the time 100 are not compared
             // with anything.
             s["d"]["old.jpg"] = {3, 100};
             return s;
         },
         {},
         {"REMOVE_FILE d/old.jpg"}},
        {"a folder gone",
         [&] {
             auto s = complete();
             // The folder does not exist either, and one REMOVE_DIR is expected in place of a
             // REMOVE_FILE for g.jpg.
             s["gone"]["g.jpg"] = {1, 1};
             return s;
         },
         {},
         {"REMOVE_DIR gone"}},
        {"a touched file (other time, same size)",
         [&] {
             auto s = complete();
             // In a stored entry, first is the size and second the time in seconds. Either one
             // differing is enough for a MODIFY_FILE, as this case and the next show.
             s["d/e"]["f.jpg"].second -= 1;
             return s;
         },
         {},
         {"MODIFY_FILE d/e/f.jpg"}},
        {"a rewritten file (same time, other size)",
         [&] {
             auto s = complete();
             s[""]["a.jpg"].first += 1;
             return s;
         },
         {},
         {"MODIFY_FILE a.jpg"}},
        {"the filter holds back new files only",
         [&] {
             // Two changes at once: c.jpg is unknown to the state and rejected by the filter, so
             // it gives nothing, while the altered size of f.jpg is reported.
             auto s = complete();
             s["d"].erase("c.jpg");
             s["d/e"]["f.jpg"].first += 1;
             return s;
         },
         not_in_d,
         {"MODIFY_FILE d/e/f.jpg"}},
        {"a file the filter rejects is still compared",
         [&] {
             auto s = complete();
             // The state knows c.jpg, so the filter has no say, although it would reject the path
             // as a new file.
             s["d"]["c.jpg"].first += 1;
             return s;
         },
         not_in_d,
         {"MODIFY_FILE d/c.jpg"}},
    };
    auto m = fsmon::monitor::construct(root, {"Vellumo Data"});
    for (auto const& c : cases) {
        fsmon::item_queue queue;
        // A named copy is needed because diff_tree changes the state it is given.
        auto state = c.state();
        m->diff_tree(queue, state, c.filter);
        // The expected list is not sorted here, so a case with several items has to supply them in
        // sorted order.
        EXPECT_EQ(sorted(drain(queue)), c.expected) << c.name;
    }
}

// Two files exist on disk, and the state names three folders that do not. It is filled in the
// order zz, d/gone, b to show that the removals follow the paths and not the insertion.
TEST(DiffTree, FoldersLeftInTheStateAreRemovedInPathOrderAfterEverythingElse) {
    temp_dir dir;
    make_tree(dir.path(), {"a.jpg", "d/c.jpg"});
    auto m = fsmon::monitor::construct(dir.path(), {});
    fsmon::tree_state state;
    state["zz"]["1.jpg"] = {1, 1};
    state["d/gone"]["2.jpg"] = {1, 1};
    state["b"]["3.jpg"] = {1, 1};
    // Size 0 and time 0 do not match the file, hence a MODIFY_FILE for a.jpg. The state has no
    // entry for d, so d/c.jpg comes as new.
    state[""]["a.jpg"] = {0, 0};
    fsmon::item_queue queue;
    captured_log log;
    m->diff_tree(queue, state, {});
    auto got = drain(queue);
    // A fatal check, since the lines after it index into got.
    ASSERT_EQ(got.size(), 5u);
    // These two come from listing the disk, so their order is left open; the removals after them
    // are compared in order.
    EXPECT_EQ(sorted({got[0], got[1]}), sorted({"CREATE_FILE d/c.jpg", "MODIFY_FILE a.jpg"}));
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()),
              (std::vector<std::string>{"REMOVE_DIR b", "REMOVE_DIR d/gone", "REMOVE_DIR zz"}));
    std::vector<fs::path> left;
    for (auto const& [folder, files] : state)
        left.push_back(folder);
    // The entry "" was there at the start and is gone now: a folder found on disk is taken out of
    // the state, and what remains is the source of the REMOVE_DIR items.
    EXPECT_EQ(left, (std::vector<fs::path>{"b", "d/gone", "zz"}))
        << "the state keeps exactly the folders gone";
    EXPECT_TRUE(log.sink->has({"monitor[", "] diff_tree start"}));
    EXPECT_TRUE(log.sink->has({"monitor[", "] diff_tree done"}));
}

TEST(DiffTree, FilesOfFourGibibytesMatchTheirStoredSize) {
    temp_dir dir;
    fs::path const big = dir.path() / "big.jpg";
    write_file(big, "");
    // 2^32 + 5 is 4294967301. Cut to 32 bits it would be 5, and a comparison with the stored
    // 64-bit size would report a change where there is none.
    fs::resize_file(big, (std::uint64_t(1) << 32) + 5); // sparse: takes no room
    auto state = state_of(dir.path(), {"big.jpg"});
    auto m = fsmon::monitor::construct(dir.path(), {});
    fsmon::item_queue queue;
    m->diff_tree(queue, state, {});
    EXPECT_EQ(drain(queue), std::vector<std::string>{});
}

// Constructing a monitor for a missing folder succeeds; the error appears when diff_tree reads the
// root. An exception is the right outcome, because an empty result would look like a tree without
// changes.
TEST(DiffTree, AMissingRootThrowsTheFileSystemError) {
    temp_dir dir;
    auto m = fsmon::monitor::construct(dir.path() / "missing", {});
    fsmon::item_queue queue;
    fsmon::tree_state state;
    EXPECT_THROW(m->diff_tree(queue, state, {}), std::filesystem::filesystem_error);
}

} // namespace
