// The folder monitor over a tree of 100,000 files in 2,000 folders: building the notifier's registry
// and snapshots, and diff_tree against a state that knows every file, side by side with
// `find . -printf '%i %s %T@\n'` over the same tree. All three read the status of every entry once.

#include "fsmon/change_notifier.hpp"
#include "fsmon/monitor.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int top_folders = 40;
constexpr int folders_per_top = 50;  // 2,000 folders of files
constexpr int files_per_folder = 50; // 100,000 files

std::string numbered(char const* prefix, int n, char const* suffix = "") {
    std::string s = prefix;
    s += std::to_string(n);
    s += suffix;
    return s;
}

// The tree, made once and removed at exit.
class bench_tree {
  public:
    bench_tree() {
        std::string pattern = (fs::temp_directory_path() / "fsmon_bench_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (int t = 0; t < top_folders; ++t) {
            for (int f = 0; f < folders_per_top; ++f) {
                fs::path const folder = root_ / numbered("t", t) / numbered("f", f);
                fs::create_directories(folder);
                for (int i = 0; i < files_per_folder; ++i) {
                    // One byte each: an empty file would look like one still being created.
                    std::ofstream(folder / numbered("IMG_", i, ".jpg")) << 'x';
                }
            }
        }
    }
    ~bench_tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path const& root() const { return root_; }

    // What the library would know of the tree: every file with its size and time.
    fsmon::tree_state complete_state() const {
        fsmon::tree_state state;
        for (auto const& e : fs::recursive_directory_iterator(root_)) {
            if (!e.is_regular_file()) continue;
            struct stat st;
            ::lstat(e.path().c_str(), &st);
            fs::path const rel = fs::relative(e.path(), root_);
            state[rel.parent_path()][rel.filename().string()] = {static_cast<std::uint64_t>(st.st_size),
                                                                 st.st_mtim.tv_sec};
        }
        return state;
    }

  private:
    fs::path root_;
};

bench_tree& tree() {
    static bench_tree t;
    return t;
}

void Find(benchmark::State& state) {
    std::string const root = tree().root().string();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"find", ".", "-printf", "%i %s %T@\n"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // find runs in the tree, as the command line above does.
        posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
        pid_t pid = 0;
        if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start find");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void NotifierScan(benchmark::State& state) {
    fs::path const& root = tree().root();
    for (auto _ : state) {
        auto notifier = fsmon::make_change_notifier(root, {"Vellumo Data"});
        benchmark::DoNotOptimize(notifier.get());
    }
}

void DiffTreeComplete(benchmark::State& state) {
    fs::path const& root = tree().root();
    fsmon::tree_state const complete = tree().complete_state();
    auto monitor = fsmon::monitor::construct(root, {"Vellumo Data"});
    fsmon::item_queue queue;
    for (auto _ : state) {
        state.PauseTiming();
        fsmon::tree_state known = complete;
        state.ResumeTiming();
        monitor->diff_tree(queue, known, {});
    }
    if (!queue.empty()) state.SkipWithError("diff_tree reported changes of an unchanged tree");
}

BENCHMARK(Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NotifierScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DiffTreeComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("notifier scan, 100,000 files", "NotifierScan", "Find", "time", "within 1.5");
VL_BENCH_ROW("diff_tree, complete state", "DiffTreeComplete", "Find", "time", "within 1.5");

BENCHMARK_MAIN();
