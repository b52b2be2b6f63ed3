// The started monitor on real folders: each scenario acts on the library folder and lists the items the
// queue receives, in order. After every step a marker file is written in the deepest folder of the
// tree; folders are rescanned parents first and in the order of their first event, so whatever the
// step causes reaches the queue before the marker does.

#include "fsmon/monitor.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace fsmon_test;

// Six levels, deeper than the folders the scenarios touch, because parents are rescanned first. A
// scenario with deeper folders needs a longer chain here, or its items could arrive after the
// marker.
std::string const marker_folder = "m/m/m/m/m/m";

fsmon::notifier_settings quick() {
    fsmon::notifier_settings s;
    // Long enough that each step's changes, a command's included, fall into one batch on a busy machine.
    s.latency = std::chrono::milliseconds(400);
    s.empty_file_pause = std::chrono::milliseconds(10);
    s.empty_file_attempts = 3;
    return s;
}

struct context {
    fs::path root;    // the watched library folder
    fs::path outside; // a folder beside it
};

// The files below `folder` (relative to `root`), in the order a walk lists them.
std::vector<std::string> walk_order(fs::path const& root, fs::path const& folder) {
    // The order of directory entries is unspecified, so the expected list is read from the disk
    // instead of being written down. It holds as long as the monitor iterates the same way, a
    // folder's content coming where the folder is met.
    std::vector<std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(root / folder))
        if (e.is_regular_file()) out.push_back("CREATE_FILE " + fs::relative(e.path(), root).string());
    return out;
}

// The steps of one scenario share a running monitor and its folder, so a later step builds on what
// an earlier one left.
struct step {
    // Acts and returns the items expected from it.
    std::function<std::vector<std::string>(context const&)> act;
};

// Filled by position. The last two members have defaults, so a scenario may end after its steps;
// one that needs logged alone passes {} for prepare, and the test skips an empty function.
struct scenario {
    char const* name;
    std::vector<std::string> initial; // tree below the root, as for make_tree
    std::vector<step> steps;
    std::function<void(context const&)> prepare = {}; // before the monitor starts
    std::vector<std::string> logged = {};             // texts some log line must hold
};

using items = std::vector<std::string>;

std::vector<scenario> scenarios() {
    return {
        {"a file written, then written again",
         {},
         {{[](context const& c) {
              write_file(c.root / "a.jpg", "one");
              return items{"CREATE_FILE a.jpg"};
          }},
          {[](context const& c) {
              write_file(c.root / "a.jpg", "two!");
              return items{"MODIFY_FILE a.jpg"};
          }}}},
        {"a file renamed within its folder", {"d/x.jpg"}, {{[](context const& c) {
             fs::rename(c.root / "d/x.jpg", c.root / "d/y.jpg");
             return items{"RENAME_FILE d/x.jpg -> d/y.jpg"};
         }}}},
        {"a file moved to another watched folder", {"d1/x.jpg", "d2/"}, {{[](context const& c) {
             fs::rename(c.root / "d1/x.jpg", c.root / "d2/x.jpg");
             // A move between folders is not joined into a rename. The source comes first because
             // its folder has the earlier event.
             return items{"REMOVE_FILE d1/x.jpg", "CREATE_FILE d2/x.jpg"};
         }}}},
        {"a folder copied in with cp -r",
         {},
         {{[](context const& c) {
              // The source lies outside the watched root, so building it causes no items.
              make_tree(c.outside, {"src/a.jpg", "src/b.jpg", "src/sub/c.jpg", "src/sub/d.jpg"});
              EXPECT_EQ(run({"cp", "-r", (c.outside / "src").string(), (c.root / "new").string()}), 0);
              // One CREATE_DIR stands for the whole copy: new/sub gets no item of its own, while
              // its files do.
              items expected{"CREATE_DIR new"};
              for (auto& i : walk_order(c.root, "new"))
                  expected.push_back(i);
              return expected;
          }},
          {[](context const& c) {
              // Shows that the copied sub-folder is itself watched, although the queue got no item
              // for it.
              write_file(c.root / "new/sub/e.jpg", "e");
              return items{"CREATE_FILE new/sub/e.jpg"};
          }}}},
        {"a folder renamed, then a change below it",
         {"d/sub/x.jpg"},
         {{[](context const& c) {
              fs::rename(c.root / "d", c.root / "e");
              // Nothing is reported for d/sub or its file; the one item covers what lies below the
              // folder.
              return items{"RENAME_DIR d -> e"};
          }},
          {[](context const& c) {
              // The folder sub was not renamed itself, so its recorded path must have followed its
              // parent's: a stale one would give d/sub/y.jpg.
              write_file(c.root / "e/sub/y.jpg", "y");
              return items{"CREATE_FILE e/sub/y.jpg"};
          }}}},
        {"a folder removed with rm -r leaves the registry with its sub-folders",
         {"d/x.jpg", "d/sub/y.jpg"},
         {{[](context const& c) {
              EXPECT_EQ(run({"rm", "-r", (c.root / "d").string()}), 0);
              // One item covers the removed tree; its files and d/sub get none.
              return items{"REMOVE_DIR d"};
          }},
          {[](context const& c) {
              make_tree(c.outside, {"d/sub/z.jpg"});
              // Renaming a finished tree into place makes it appear at once, under names the
              // monitor has just dropped. It has to be reported as new again.
              fs::rename(c.outside / "d", c.root / "d");
              return items{"CREATE_DIR d", "CREATE_FILE d/sub/z.jpg"};
          }}},
         {},
         {"removed subdir d ", "removed subdir d/sub "}},
        {"hidden names, links and the data folder at any depth give nothing",
         {"d/", "Vellumo Data/"},
         {{[](context const& c) {
             make_tree(c.outside, {"target.jpg", "folder/f.jpg"});
             // The data folder at the top exists before the start, the one below d is created
             // while the monitor runs, so both ways of meeting an ignored folder are covered.
             make_tree(c.root,
                       {".x.jpg", ".h/x.jpg", "d/.y.jpg", "Vellumo Data/x.jpg", "Vellumo Data/sub/y.jpg",
                        "d/Vellumo Data/z.jpg", "d/Vellumo Data/deeper/w.jpg"});
             // Both links point to existing targets, so they are left out for being links and not
             // for being broken.
             fs::create_symlink(c.outside / "target.jpg", c.root / "l.jpg");
             fs::create_directory_symlink(c.outside / "folder", c.root / "d/ld");
             // No items means that the marker must be the first thing to reach the queue.
             return items{};
         }}}},
        {"a file created empty is looked at again, then its content is a change",
         {},
         {{[](context const& c) {
              // No content follows in this step, so the file has to be reported even though it
              // stays empty.
              write_file(c.root / "e.jpg", "");
              return items{"CREATE_FILE e.jpg"};
          }},
          {[](context const& c) {
              write_file(c.root / "e.jpg", "content");
              return items{"MODIFY_FILE e.jpg"};
          }}}},
        {"a file rewritten with the same size within the same second",
         {"t.jpg"},
         {{[](context const& c) {
             write_file(c.root / "t.jpg", "t.jp!"); // as long as the old content, "t.jpg"
             // As touch -d "@1700000000.75" does, without a process start between the two changes.
             timespec const times[2] = {{1700000000, 750000000}, {1700000000, 750000000}};
             // Old and new state agree in size, 5 bytes, and in the second, 1700000000; the
             // modification time differs in its fraction, .25 against .75. A comparison of size
             // and whole seconds would miss the rewrite.
             EXPECT_EQ(::utimensat(AT_FDCWD, (c.root / "t.jpg").c_str(), times, 0), 0);
             return items{"MODIFY_FILE t.jpg"};
         }}},
         [](context const& c) {
             // Runs before the monitor is constructed, so that its first listing meets the .25
             // time.
             EXPECT_EQ(run({"touch", "-d", "@1700000000.25", (c.root / "t.jpg").string()}), 0);
         }},
        {"a file renamed and rewritten before its folder is rescanned", {"d/x.jpg"}, {{[](context const& c) {
             fs::rename(c.root / "d/x.jpg", c.root / "d/y.jpg");
             write_file(c.root / "d/y.jpg", "rewritten in place");
             // The content changed along with the name, so no RENAME_FILE is expected. The new
             // name comes as a modified file although it was not announced before, and the old
             // name follows as removed.
             return items{"MODIFY_FILE d/y.jpg", "REMOVE_FILE d/x.jpg"};
         }}}},
        {"a folder replaced by another of the same name",
         {"d/x.jpg"},
         {{[](context const& c) {
              // Built while the old folder still exists, so the two cannot share an inode number
              // and the new one is distinguishable from the old.
              make_tree(c.outside, {"d/y.jpg"});
              EXPECT_EQ(run({"rm", "-r", (c.root / "d").string()}), 0);
              fs::rename(c.outside / "d", c.root / "d");
              return items{"REMOVE_DIR d", "CREATE_DIR d", "CREATE_FILE d/y.jpg"};
          }},
          {[](context const& c) {
              // A watch still tied to the removed folder would miss this file.
              write_file(c.root / "d/z.jpg", "z");
              return items{"CREATE_FILE d/z.jpg"};
          }}}},
    };
}

// googletest finds this through the namespace of scenario, so it must stay beside that type;
// without it a failing case would be shown as raw bytes.
void PrintTo(scenario const& s, std::ostream* out) {
    *out << s.name;
}

// "a file written, then written again" -> "AFileWrittenThenWrittenAgain".
std::string test_name(::testing::TestParamInfo<scenario> const& info) {
    // googletest requires unique names of letters, digits and underscores, so two scenario names
    // that differ in punctuation alone would clash. "cp -r" becomes "CpR".
    std::string name;
    bool word_start = true;
    for (char const* p = info.param.name; *p; ++p) {
        // The casts matter here and below: passing a negative char to these functions is
        // undefined.
        if (!std::isalnum(static_cast<unsigned char>(*p))) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
        word_start = false;
    }
    return name;
}

class MonitorScenario : public ::testing::TestWithParam<scenario> {};

// The initial tree is complete before the monitor is constructed, so its content counts as known
// and gives no items. Each step is then closed by its own marker, and what arrives before that
// marker is compared with what the step returned.
TEST_P(MonitorScenario, QueueReceivesTheItemsInOrder) {
    scenario const& s = GetParam();
    temp_dir dir;
    // Both folders share one temporary parent, so a rename between them stays within one file
    // system.
    context c{dir.path() / "library", dir.path() / "outside"};
    fs::create_directories(c.outside);
    // Made before the start, so that a marker gives one CREATE_FILE and no CREATE_DIR.
    fs::create_directories(c.root / marker_folder);
    for (auto const& e : s.initial)
        make_tree(c.root, {e});
    if (s.prepare) s.prepare(c);

    captured_log log;
    // Declared before the monitor and therefore destroyed after it.
    fsmon::item_queue queue;
    auto m = fsmon::monitor::construct(c.root, {"Vellumo Data"}, quick());
    m->start(queue);
    int n = 0;
    for (auto const& st : s.steps) {
        auto expected = st.act(c);
        // A fresh number per step: writing an old marker again would be a MODIFY_FILE and not the
        // awaited CREATE_FILE.
        std::string const marker = marker_folder + "/mark" + std::to_string(++n);
        write_file(c.root / marker, "marker");
        EXPECT_EQ(pop_until(queue, "CREATE_FILE " + marker), expected) << "step " << n;
    }
    m->stop();
    // The blank at the end of a text such as "removed subdir d " keeps the line about d/sub from
    // passing for the one about d.
    for (auto const& text : s.logged)
        EXPECT_TRUE(log.sink->has({text})) << "no log line holds '" << text << "'";
}

// Building the table touches no files; the lambdas do so when a test calls them.
INSTANTIATE_TEST_SUITE_P(Monitor, MonitorScenario, ::testing::ValuesIn(scenarios()), test_name);

TEST(Monitor, RootRemovedOrMovedEndsTheThread) {
    struct case_t {
        char const* name;
        std::function<void(fs::path const& root)> act;
    } const cases[] = {
        {"deleted",
         [](fs::path const& root) {
             EXPECT_EQ(run({"rm", "-r", root.string()}), 0);
         }},
        {"moved", [](fs::path const& root) { fs::rename(root, root.parent_path() / "elsewhere"); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        fs::path const root = dir.path() / "library";
        make_tree(root, {"d/x.jpg"});
        captured_log log;
        fsmon::item_queue queue;
        auto m = fsmon::monitor::construct(root, {}, quick());
        m->start(queue);
        c.act(root);
        // REMOVE_ROOT has to come first: rm -r also deletes d and d/x.jpg, yet no items for them
        // may precede it.
        EXPECT_EQ(pop_until(queue, "REMOVE_ROOT"), items{});
        // The thread has to end without a stop(). The stop() further down then meets a monitor
        // that is no longer running and must simply return.
        EXPECT_TRUE(eventually([&] { return !m->running(); })) << "the thread did not end";
        EXPECT_TRUE(log.sink->has({"WARNING", "monitor[", "] root removed"}));
        EXPECT_TRUE(log.sink->has({"FSMON", "] thread terminated"}));
        m->stop();
    }
}

TEST(Monitor, StopEndsTheThreadAndAStoppedMonitorStartsAgain) {
    temp_dir dir;
    fs::path const root = dir.path();
    captured_log log;
    fsmon::item_queue queue;
    auto m = fsmon::monitor::construct(root, {}, quick());
    EXPECT_TRUE(log.sink->has({"INFO", "monitor[", "] constructed with 0 folders ignored"}));

    m->start(queue);
    EXPECT_TRUE(m->running());
    m->stop();
    EXPECT_FALSE(m->running());
    // These lines are checked without waiting, so they must have been logged by the time stop()
    // returns.
    for (char const* line :
         {"] stop request", "] change notifier shutdown", "] thread terminated", "] stopped"})
        EXPECT_TRUE(log.sink->has({"monitor[", line})) << line;

    m->start(queue);
    m->start(queue); // already running: only a warning
    EXPECT_TRUE(log.sink->has({"WARNING", "] start request while already running"}));
    EXPECT_TRUE(m->running());
    // Written after the second start, so its item proves that the restarted thread reports again;
    // the empty list shows that nothing else came first.
    write_file(root / "again.jpg", "x");
    EXPECT_EQ(pop_until(queue, "CREATE_FILE again.jpg"), items{});
    m->stop();
}

TEST(Monitor, AStoppedQueueEndsTheThread) {
    temp_dir dir;
    captured_log log;
    fsmon::item_queue queue;
    auto m = fsmon::monitor::construct(dir.path(), {}, quick());
    m->start(queue);
    // Stopping the queue alone gives the monitor nothing to push; the file written next causes an
    // item that the stopped queue refuses.
    queue.stop();
    write_file(dir.path() / "a.jpg", "a");
    EXPECT_TRUE(eventually([&] { return !m->running(); })) << "the thread did not end";
    EXPECT_TRUE(log.sink->has({"] queue shutdown"}));
    m->stop();
}

TEST(Monitor, TheMonitorOutlivesItsThread) {
    temp_dir dir;
    captured_log log;
    fsmon::item_queue queue;
    {
        auto m = fsmon::monitor::construct(dir.path(), {}, quick());
        m->start(queue);
        fs::remove_all(dir.path()); // the thread ends on its own and drops the last reference
        bool empty = false;
        // The pop waits until the thread has reported the root gone, so the test gives up its own
        // reference no sooner than that.
        EXPECT_EQ(text(queue.pop(empty)), "REMOVE_ROOT");
    }
    // The destructor may run on the monitor's thread after the block has ended, hence the waiting.
    EXPECT_TRUE(eventually([&] { return log.sink->has({"monitor[", "] destructed"}); }));
}

} // namespace
