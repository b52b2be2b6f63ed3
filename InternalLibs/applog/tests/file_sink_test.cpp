/*
 * Checks the sink that writes log lines to dated files: how files are named, when a new one is
 * started, which old ones are deleted, and what is on disk after a drain, an error line or an
 * abort. A typical test fixes the clock with set_fake_local, makes a sink on a temporary
 * directory, hands it to track and logs through log_text or APPLOG. Lines may wait in a queue, so
 * the current file is normally read back after drain. File names carry UTC while the lines and the
 * day change follow local time, and the fixture's zone keeps the two apart.
 */
#include "applog/assert.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace file_sink_test_cases {
namespace {

using namespace applog_test;
using applog::log_level;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// The caller has built the text before this runs, so the helper cannot show whether a rejected
// level skips formatting; tests of that stream into APPLOG directly.
void log_text(log_level level, const std::string& text) {
    APPLOG(level) << text;
}

// The temporary stream closes at the end of the statement, so the file is complete on return. An
// existing file of that name is truncated.
void touch(const fs::path& p, const std::string& content = "old\n") {
    std::ofstream(p) << content;
}

// A final newline adds no empty element: "a\n--\n" gives "a" and "--". The result therefore does
// not tell whether the last line was terminated; tests that care compare the whole file text.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "vle" + UTC time of a local date and time + ".log".
std::string name_at(int year, int month, int day, int hour, int minute, int second) {
    // The fields go in as local time and come out as UTC. In the fixture's zone 01:11:49 on the
    // 16th becomes 22:11:49 on the 15th, so the date in a name can be a day behind the lines in
    // the file.
    std::time_t t = local_time_t(year, month, day, hour, minute, second);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // With a four-digit year the name takes 3 + 8 + 1 + 6 + 4 = 22 characters and a terminator,
    // which fits.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "vle%Y%m%dT%H%M%S.log", &tm);
    return buffer;
}

// Runs in a zone three hours east of UTC, so that local days and UTC names differ.
class ApplogFileSinkTest : public logging_test {
  protected:
    void SetUp() override {
        logging_test::SetUp();
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        if (const char* tz = std::getenv("TZ")) m_old_tz = tz;
        // POSIX zone strings give what is added to local time to reach UTC, so -3 means local time
        // is UTC plus three hours. There is no daylight saving rule, so the offset holds for all
        // dates in the tests.
        setenv("TZ", "XYZ-3", 1);
        tzset();
    }
    // The base class cleans up first, while the test's zone is still set; the old zone comes back
    // after that.
    void TearDown() override {
        logging_test::TearDown();
        if (m_old_tz)
            setenv("TZ", m_old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    temp_dir m_dir;
    // Empty when TZ was not set, in which case TearDown unsets it instead of setting it to some
    // value.
    std::optional<std::string> m_old_tz;
};

} // namespace

TEST_F(ApplogFileSinkTest, NamesAndFirstFile) {
    // The last microsecond of the second: the line below must show 49.999, cut and not rounded up
    // to 50.000.
    set_fake_local(2026, 12, 16, 1, 11, 49, 999999);
    EXPECT_EQ(name_at(2026, 12, 16, 1, 11, 49), "vle20261215T221149.log");
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    // The file has its name as soon as the sink is made, before a line is logged.
    EXPECT_EQ(sink->current_file(), "vle20261215T221149.log");
    EXPECT_THAT(sink->earlier_files(), IsEmpty());
    EXPECT_EQ(sink->directory(), m_dir.path());

    log_text(log_level::info, "first line");
    log_text(log_level::debug, "not written");
    // Every line is on disk once the sink is drained.
    sink->drain();
    // The date notice comes before the first line, the DEBUG text is absent, and there is no
    // closing "--" because the sink still has the file open.
    EXPECT_EQ(read_file(m_dir.path() / sink->current_file()),
              "- Wed, 16 Dec 2026\n- 01:11:49.999 MAIN     INFO: first line\n");
}

TEST_F(ApplogFileSinkTest, RotatesAfterLocalMidnight) {
    set_fake_local(2026, 12, 15, 23, 59, 58);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    const std::string first = sink->current_file();
    log_text(log_level::info, "late");

    set_fake_local(2026, 12, 16, 0, 0, 1);
    // The day check runs even for a level the sink rejects. If it waited for an accepted line,
    // current_file would still give the first name below.
    log_text(log_level::debug, "rejected, yet it rotates");
    const std::string second = sink->current_file();
    EXPECT_EQ(second, name_at(2026, 12, 16, 0, 0, 1));
    // Both names carry the 15th: the files start at 20:59:58 and 21:00:01 UTC, three seconds apart
    // on either side of local midnight.
    EXPECT_EQ(second, "vle20261215T210001.log");
    EXPECT_THAT(sink->earlier_files(), ElementsAre(first));
    log_text(log_level::info, "early");
    sink->drain();

    EXPECT_THAT(split_lines(read_file(m_dir.path() / first)),
                ElementsAre("- Tue, 15 Dec 2026", "- 23:59:58.000 MAIN     INFO: late", "--"));
    EXPECT_THAT(split_lines(read_file(m_dir.path() / second)),
                ElementsAre("- Wed, 16 Dec 2026", "- 00:00:01.000 MAIN     INFO: early"));

    // Releasing the sink closes its file with "--".
    applog::remove_sink(sink);
    // The registry, the fixture's list and the local pointer each keep the sink alive. The file is
    // closed when the last of them lets go, so all three must be released before the "--" can be
    // expected.
    m_sinks.clear();
    sink.reset();
    EXPECT_THAT(split_lines(read_file(m_dir.path() / second)).back(), "--");
}

TEST_F(ApplogFileSinkTest, KeepsTheNewestTenAcrossManyDays) {
    for (int day = 1; day <= 11; ++day)
        touch(m_dir.path() / name_at(2026, 11, day, 12, 0, 0));
    // The limit of 10 counts the new file too: 11 + 1 - 10 = 2 files to delete, those of 1 and 2
    // November.
    set_fake_local(2026, 12, 1, 12, 0, 0);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    // 11 old files plus the new one: the two oldest went.
    auto files = sink->list_files("vle");
    EXPECT_EQ(files.size(), 10u);
    EXPECT_FALSE(files.count(name_at(2026, 11, 1, 12, 0, 0)));
    EXPECT_FALSE(files.count(name_at(2026, 11, 2, 12, 0, 0)));
    EXPECT_TRUE(files.count(name_at(2026, 11, 3, 12, 0, 0)));
    EXPECT_TRUE(files.count(sink->current_file()));
    log_text(log_level::info, "day 1"); // the first notice: no rotation

    // Each new day rotates on its first line and pushes out the oldest file. Five rotations remove
    // 3 to 7 November, which leaves four November files, 1 December and the five made here.
    for (int day = 2; day <= 6; ++day) {
        set_fake_local(2026, 12, day, 0, 0, 5);
        log_text(log_level::info, "day " + std::to_string(day));
    }
    files = sink->list_files("vle");
    std::vector<std::string> expected;
    for (int day = 8; day <= 11; ++day)
        expected.push_back(name_at(2026, 11, day, 12, 0, 0));
    expected.push_back(name_at(2026, 12, 1, 12, 0, 0));
    for (int day = 2; day <= 6; ++day)
        expected.push_back(name_at(2026, 12, day, 0, 0, 5));
    // Names sort by UTC time, the order list_files gives. Local 2 December 00:00:05 is
    // 20261201T210005, which still comes after 20261201T090000 for noon on the 1st.
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(files, ElementsAreArray(expected));
    // Files this sink has finished, 1 to 5 December. The November files were not written by it,
    // and 6 December is still current.
    EXPECT_EQ(sink->earlier_files().size(), 5u);

    // Every file this sink left ends with "--" and starts with its date notice.
    for (const auto& name : sink->earlier_files()) {
        // Read without a drain: a file that rotation has left must already be complete.
        auto lines = split_lines(read_file(m_dir.path() / name));
        ASSERT_GE(lines.size(), 2u) << name;
        EXPECT_EQ(lines.front().substr(0, 2), "- ") << name;
        EXPECT_EQ(lines.back(), "--") << name;
    }
}

TEST_F(ApplogFileSinkTest, PrunesOnlyLogFilesOfThePrefix) {
    // Near misses that must survive: other letter case, other extension, other prefix, and ".log"
    // that is not at the end.
    const std::vector<std::string> kept = {"VLE20261215T221149.log", "vle20261215T221149.txt", "other.log",
                                           "vle20261215T221149.log.bak"};
    for (const auto& n : kept)
        touch(m_dir.path() / n);
    // The name matches and sorts before the dated files, yet a directory must be neither deleted
    // nor counted towards the limit.
    fs::create_directory(m_dir.path() / "vle20000101T000000.log");
    touch(m_dir.path() / "vle.log");
    touch(m_dir.path() / "vle-old.log");
    touch(m_dir.path() / "vle20260101T000000.log");

    set_fake_local(2026, 12, 16, 12, 0, 0);
    // Three old files match and the new one makes four, so a limit of 2 removes two. In byte order
    // '-' and '.' come before '2', so "vle-old.log" and "vle.log" count as oldest.
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 2, log_level::info);
    track(sink);
    for (const auto& n : kept)
        EXPECT_TRUE(fs::exists(m_dir.path() / n)) << n;
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "vle20000101T000000.log"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "vle.log"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "vle-old.log"));
    EXPECT_THAT(sink->list_files("vle"), ElementsAre("vle20260101T000000.log", sink->current_file()));

    EXPECT_THAT(sink->list_files("nothing"), IsEmpty());
    // Byte order again: 'V' sorts before 'o', and 'o' before 'v'. The ".txt" and ".bak" files and
    // the directory stay out of the list.
    EXPECT_THAT(sink->list_files(""), ElementsAre("VLE20261215T221149.log", "other.log",
                                                  "vle20260101T000000.log", sink->current_file()));
}

TEST_F(ApplogFileSinkTest, LogFileNames) {
    struct name_case {
        std::string name, prefix;
        bool log_file;
    };
    // The name's text alone decides here, as none of these files exist. "a.log" starts with "a.l"
    // and ends with ".log", but its 5 characters are fewer than the 3 + 4 that both parts need
    // side by side.
    const std::vector<name_case> cases = {
        {"vle20261215T221149.log", "vle", true},
        {"vle.log", "vle", true},
        {"vle-old.log", "vle", true},
        {"VLE20261215T221149.log", "vle", false},
        {"vle.LOG", "vle", false},
        {"vle2026.txt", "vle", false},
        {"a.log", "a.l", false}, // prefix and suffix would overlap
        {"a.l.log", "a.l", true},
        {".log", "", true},
        {"log", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(applog::file_sink::is_log_file(c.name, c.prefix), c.log_file) << c.name;
}

TEST_F(ApplogFileSinkTest, SameSecondKeepsTheEarlierLines) {
    set_fake_local(2026, 12, 16, 12, 0, 0);
    const std::string name = name_at(2026, 12, 16, 12, 0, 0);
    // Stands for a run that ended within the same second, so the new sink arrives at a name
    // already in use.
    touch(m_dir.path() / name, "- Wed, 16 Dec 2026\nearlier run\n--\n");
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    EXPECT_EQ(sink->current_file(), name);
    log_text(log_level::info, "this run");
    sink->drain();
    // The sink appends, so the earlier text stays in front. A new sink writes its own date notice
    // even for the same day, and a "--" in mid-file then marks where the previous run ended.
    EXPECT_THAT(split_lines(read_file(m_dir.path() / name)),
                ElementsAre("- Wed, 16 Dec 2026", "earlier run", "--", "- Wed, 16 Dec 2026",
                            "- 12:00:00.000 MAIN     INFO: this run"));
}

TEST_F(ApplogFileSinkTest, ClockSetBackKeepsTheFileBeingWritten) {
    for (int day = 1; day <= 10; ++day)
        touch(m_dir.path() / name_at(2030, 1, day, 12, 0, 0));
    // With the clock years behind the existing files, the new name sorts as the oldest of the 11.
    // Pruning by name alone would delete the file just opened; the oldest of the others, 1 January
    // 2030, must go instead.
    set_fake_local(2026, 12, 16, 12, 0, 0);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    auto files = sink->list_files("vle");
    EXPECT_EQ(files.size(), 10u);
    EXPECT_TRUE(files.count(sink->current_file()));
    EXPECT_FALSE(files.count(name_at(2030, 1, 1, 12, 0, 0)));
    log_text(log_level::info, "kept");
    sink->drain();
    // Reading back by name matters: on POSIX a deleted file can still be written through its open
    // descriptor, so a successful write alone would prove nothing.
    EXPECT_THAT(read_file(m_dir.path() / sink->current_file()), HasSubstr("INFO: kept\n"));
}

TEST_F(ApplogFileSinkTest, MissingDirectoryThrowsAndRegistersNothing) {
    set_fake_local(2026, 12, 16, 12, 0, 0);
    EXPECT_THROW(applog::make_file_sink(m_dir.path() / "missing", "vle", 10, log_level::info),
                 fs::filesystem_error);
    // A logger is true when some sink takes its level, so a false one at FATAL shows that the
    // failed call left no sink behind.
    EXPECT_FALSE(applog::logger(log_level::fatal));
}

TEST_F(ApplogFileSinkTest, FileThatCannotBeOpenedLosesLinesQuietly) {
    set_fake_local(2026, 12, 16, 12, 0, 0);
    // A directory in the way of the file's name: the open fails, whoever runs the test.
    fs::create_directory(m_dir.path() / name_at(2026, 12, 16, 12, 0, 0));
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    EXPECT_NO_THROW(log_text(log_level::info, "lost"));
    // The next day brings a new name that nothing blocks, so rotation brings the sink back to
    // work. The new file starts with its date notice as usual, and the lost line does not turn up
    // in it.
    set_fake_local(2026, 12, 17, 12, 0, 0);
    log_text(log_level::info, "found");
    sink->drain();
    EXPECT_EQ(read_file(m_dir.path() / sink->current_file()),
              "- Thu, 17 Dec 2026\n- 12:00:00.000 MAIN     INFO: found\n");
    EXPECT_TRUE(fs::is_directory(m_dir.path() / name_at(2026, 12, 16, 12, 0, 0)));
}

TEST_F(ApplogFileSinkTest, LinesOfManyThreadsStayWholeAcrossRotation) {
    set_fake_local(2026, 12, 15, 23, 59, 59);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Puts the thread's name in the line's thread column. The guard may log lines of its
            // own, which is why the count below looks for "INFO: line".
            applog::module_guard g(applog::module("T" + std::to_string(t), applog::module::thread),
                                   log_level::info);
            for (int i = 0; i < 200; ++i)
                log_text(log_level::info, "line");
        });
    // Gives the threads a chance to log on both sides of midnight. The result does not depend on
    // it, since lines are counted over both files.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    set_fake_local(2026, 12, 16, 0, 0, 0);
    for (auto& t : threads)
        t.join();
    // Logged after the clock has moved for sure, so a line of the new day exists even if the
    // threads had finished before midnight.
    log_text(log_level::info, "after");
    sink->drain();

    std::size_t lines = 0;
    for (const auto& name : sink->list_files("vle")) {
        auto content = split_lines(read_file(m_dir.path() / name));
        for (std::size_t i = 0; i < content.size(); ++i) {
            const auto& l = content[i];
            if (l == "--") {
                EXPECT_EQ(i + 1, content.size()) << "\"--\" ends a file";
            } else if (l.find("INFO: line") != std::string::npos) {
                ++lines;
                // T0 to T3 are equally long and the text is fixed, so whole lines have one length;
                // a torn line or two run together would differ.
                EXPECT_EQ(l.size(), std::string("- 00:00:00.000 T0       INFO: line").size()) << l;
            }
        }
    }
    EXPECT_EQ(lines, 800u);
}

// 8 threads log 100,000 numbered lines while the local day changes half way through: every line is in
// one of the two files, whole, each thread's lines in the order it wrote them, the old file's lines
// all before the new file's, and the files end and start as rotation leaves them.
TEST_F(ApplogFileSinkTest, BatchedLinesOfManyThreadsKeepTheirOrderAcrossRotation) {
    constexpr int thread_count = 8;
    constexpr int per_thread = 12500;
    set_fake_local(2026, 12, 15, 23, 59, 59);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    log_text(log_level::info, "start");
    const std::string first = sink->current_file();

    // fetch_add returns the count before its own step, so exactly one thread sees 50000 and the
    // clock moves once.
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([t, &written] {
            applog::module_guard g(applog::module("W" + std::to_string(t), applog::module::thread),
                                   log_level::info);
            for (int i = 0; i < per_thread; ++i) {
                APPLOG(log_level::info) << "n " << i;
                // The first thread moves the clock past midnight once half of all lines are logged,
                // while the others go on logging.
                if (written.fetch_add(1) == thread_count * per_thread / 2) set_fake_local(2026, 12, 16, 0, 0, 0);
            }
        });
    for (auto& t : threads)
        t.join();
    sink->drain();
    const std::string second = sink->current_file();
    // The two names differ by one second, 205959 and 210000 UTC; a single name would mean that no
    // rotation took place.
    ASSERT_NE(first, second);
    ASSERT_THAT(sink->earlier_files(), ElementsAre(first));

    const auto old_lines = split_lines(read_file(m_dir.path() / first));
    const auto new_lines = split_lines(read_file(m_dir.path() / second));
    ASSERT_GE(old_lines.size(), 3u);
    ASSERT_GE(new_lines.size(), 1u);
    EXPECT_EQ(old_lines.front(), "- Tue, 15 Dec 2026");
    EXPECT_EQ(old_lines.back(), "--");
    EXPECT_EQ(new_lines.front(), "- Wed, 16 Dec 2026");

    // next[t] is the number due from thread t. It carries over from the old file to the new one,
    // so a lost, doubled or swapped line shows up even where the files meet.
    std::vector<int> next(thread_count, 0);
    std::size_t in_old = 0;
    auto check = [&](const std::vector<std::string>& lines, std::size_t from, std::size_t to, bool old_file) {
        for (std::size_t k = from; k < to; ++k) {
            const std::string& l = lines[k];
            // Skips the line logged before the threads began and the lines that tell of threads
            // entering and leaving.
            if (l.find("INFO: start") != std::string::npos || l.find("INFO: thread ") != std::string::npos)
                continue;
            // "- HH:MM:SS.mmm Wt       INFO: n i"
            int t = -1, i = -1;
            // The starred fields are read but not stored or counted, so a full match returns 2.
            // ASSERT leaves only this lambda, not the test.
            ASSERT_EQ(std::sscanf(l.c_str(), "- %*2d:%*2d:%*2d.%*3d W%d INFO: n %d", &t, &i), 2) << l;
            ASSERT_TRUE(t >= 0 && t < thread_count) << l;
            EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t << " in line " << l;
            // Set from the line and not just incremented, so one gap gives one failure instead of
            // one for each later line.
            next[static_cast<std::size_t>(t)] = i + 1;
            if (old_file) ++in_old;
        }
    };
    // Leaves out the date notice and the closing "--". The new file is still open and has no "--",
    // so it is checked to its end.
    check(old_lines, 1, old_lines.size() - 1, true);
    check(new_lines, 1, new_lines.size(), false);
    for (int t = 0; t < thread_count; ++t)
        EXPECT_EQ(next[static_cast<std::size_t>(t)], per_thread) << "lines of thread " << t;
    // Both files must hold worker lines, or the order across the rotation would not have been
    // tested.
    EXPECT_GT(in_old, 0u);
    EXPECT_LT(in_old, static_cast<std::size_t>(thread_count * per_thread));
}

// An ERROR line, and every line queued before it, is in the file when the call that logged it returns.
TEST_F(ApplogFileSinkTest, ErrorLineIsOnDiskWhenItsCallReturns) {
    set_fake_local(2026, 12, 16, 12, 0, 0);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    for (int i = 0; i < 100; ++i)
        log_text(log_level::info, "queued " + std::to_string(i));
    log_text(log_level::error, "failed");
    // Deliberately no drain before this read: the ERROR call itself must have waited for the file.
    const auto lines = split_lines(read_file(m_dir.path() / sink->current_file()));
    // One date notice, 100 queued lines and the error make 102, so "queued i" stands at index i +
    // 1.
    ASSERT_EQ(lines.size(), 102u);
    EXPECT_EQ(lines[1], "- 12:00:00.000 MAIN     INFO: queued 0");
    EXPECT_EQ(lines[100], "- 12:00:00.000 MAIN     INFO: queued 99");
    EXPECT_EQ(lines[101], "- 12:00:00.000 MAIN     ERROR: failed");
}

// A level that no sink takes writes nothing and builds no text: the streamed expression never runs.
TEST_F(ApplogFileSinkTest, LevelThatNoSinkTakesWritesNothing) {
    set_fake_local(2026, 12, 16, 12, 0, 0);
    auto sink = applog::make_file_sink(m_dir.path(), "vle", 10, log_level::info);
    track(sink);
    int built = 0;
    auto text = [&built] {
        ++built;
        return std::string("built");
    };
    log_text(log_level::info, "taken");
    // The rounds repeat so that the same statement also runs again after it has turned a level
    // down. OFF is refused whatever the sinks take.
    for (log_level level : {log_level::debug, log_level::trace, log_level::off})
        for (int i = 0; i < 3; ++i)
            APPLOG(level) << text();
    EXPECT_EQ(built, 0);
    sink->drain();
    EXPECT_EQ(read_file(m_dir.path() / sink->current_file()),
              "- Wed, 16 Dec 2026\n- 12:00:00.000 MAIN     INFO: taken\n");
}

// The ends of a process that std::abort or std::terminate cut short: a child logs queued INFO lines,
// then fails an assertion and aborts, or lets an exception escape; the lines are all on disk.
TEST_F(ApplogFileSinkTest, QueuedLinesReachTheFileWhenAChildProcessAborts) {
    enum class ending { assertion_then_abort, uncaught_exception };
    for (ending how : {ending::assertion_then_abort, ending::uncaught_exception}) {
        SCOPED_TRACE(how == ending::assertion_then_abort ? "assertion, then std::abort" : "std::terminate");
        // A directory for each ending, so the line counts below cannot mix.
        const fs::path dir = m_dir.path() / (how == ending::assertion_then_abort ? "abort" : "terminate");
        fs::create_directory(dir);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The sink is made in the child, so that it has a writer of its own and queues its lines.
            auto s = applog::make_file_sink(dir, "vle", 10, log_level::info);
            for (int i = 0; i < 1000; ++i)
                APPLOG(log_level::info) << "line " << i;
            if (how == ending::assertion_then_abort) {
                try {
                    // The false condition logs an ERROR line and throws. The exception is
                    // swallowed so that std::abort is what ends the child.
                    APPLOG_ASSERT(1 + 1 == 3);
                } catch (const applog::assertion_failure&) {
                }
                std::abort();
            }
            // An exception that leaves a thread's function calls std::terminate. Thrown in the
            // test body itself, it could be caught by the test framework.
            std::thread([] { throw std::runtime_error("escapes"); }).join();
            // Reached only if the child survives, and the parent then fails on WIFSIGNALED. Unlike
            // exit, _exit runs no exit handlers and flushes no stdio buffers copied from the
            // parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);

        std::vector<std::string> lines;
        // This test sets no time of its own, so it reads whatever file the directory holds instead
        // of working out a name.
        for (const auto& entry : fs::directory_iterator(dir))
            for (auto& l : split_lines(read_file(entry.path())))
                lines.push_back(l);
        // The date notice and 1000 lines, plus the assertion's line in the first case. No "--" is
        // counted, because the sink is not released before the process dies.
        const std::size_t expected = how == ending::assertion_then_abort ? 1002u : 1001u;
        ASSERT_EQ(lines.size(), expected);
        EXPECT_EQ(lines[0].substr(0, 2), "- ");
        for (int i = 0; i < 1000; ++i)
            ASSERT_THAT(lines[static_cast<std::size_t>(i) + 1], EndsWith(" INFO: line " + std::to_string(i)));
        if (how == ending::assertion_then_abort) {
            EXPECT_THAT(lines[1001], HasSubstr("ERROR: ASSERT FAILED ["));
        }
    }
}

} // namespace
} // namespace file_sink_test_cases
