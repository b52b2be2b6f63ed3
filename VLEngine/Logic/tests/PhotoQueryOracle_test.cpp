// The photo list methods against an independent python3 reading of the query rules: the program
// generates a library and random queries that use every query key, the engine answers "photos",
// "isPhotoInSearch", "photoSummary", "photosByDate" and "photosCounts" for them, and the program,
// reading the closed library file with plain SELECT *, says where it disagrees.

#include "Logic/LocalUI.hpp"
#include "session_test_support.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "dba/transaction.hpp"
#include "json/encode.hpp"

#include <spawn.h>

#include <fstream>

namespace {

// Runs the program with its arguments and returns its exit status and standard output. posix_spawn,
// not fork: the test process has threads, and a forked child that allocates may wait forever on a lock
// that another thread held at the fork.
std::pair<int, std::string> spawn(std::vector<std::string> const& argv) {
    // Returns {-1, message} when the pipe or the spawn fails, {-1, output} when a signal ended the
    // program, and its exit status with the output otherwise. Standard error is not captured and
    // goes where the test's own goes.
    int fds[2];
    // Both ends close on exec, so the child does not inherit them. The copy that the file action
    // puts on descriptor 1 has no such flag and stays open as the child's standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The path is taken as it stands, with no search through PATH, so callers pass a full one. The
    // child gets the environment of the test process.
    int const rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The output is read to its end before the wait: a child with more to say than the pipe holds
    // would block in write while the parent waited for its exit. The end comes because the parent
    // has closed its own write end above.
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // With a failed spawn there is no child to wait for.
    if (rc != 0) return {-1, "spawn failed"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A failure that arrives as an exception is left to the caller; the query loop below stores its
// text in the entry.
json::value call(comm::state& s, char const* method, json::object const& args) {
    return s.dispatch_call(json::string(method), args, {}).to_value();
}

// A key given twice keeps its last value, since the members are assigned in order.
json::object object_of(std::initializer_list<std::pair<char const*, json::value>> members) {
    json::object o;
    for (auto const& [k, v] : members)
        o[json::string(k)] = v;
    return o;
}

TEST(PhotoQueryOracle, AgreesWithAnIndependentReading) {
    std::string const tool = std::string(VL_SOURCE_DIR) + "/tools/photo_query_oracle.py";
    auto const [gen_status, generated] = spawn({"/usr/bin/python3", tool, "gen", "7"});
    // Without a plan there is nothing to decode, so the test stops here.
    ASSERT_EQ(gen_status, 0);
    json::object const plan = json::decode_json(json::string(generated)).get<json::object>();

    comm::global_event_pool().pool().start_threads(1);
    session_test::temp_folder folder;
    std::filesystem::path const library = folder.path() / "Library";
    std::filesystem::create_directories(library);
    {
        auto lib = Data::LibDB::create(library);
        // The statements go straight to the database in one transaction. They bypass the Albums
        // class, so its cache is invalidated afterwards, or it could still describe the library as
        // it was before the inserts. The block ends both transactions before the session starts
        // its calls.
        dba::unique_transaction t(*lib);
        for (json::value const& sql : session_test::at(plan, "sql").get<json::array>())
            t.read_handle().exec(sql.get<json::string>().str());
        t.commit();
        dba::shared_transaction read(*lib);
        Data::Lib::Albums albums(*lib);
        albums.get_cache()->invalidate();
    }

    boost::shared_ptr<Logic::LocalUI> s(new Logic::LocalUI, Logic::LocalUI::deleter());
    json::array results;
    long long const bins[] = {0, 1, 7, 100};
    std::size_t index = 0;
    for (json::value const& query : session_test::at(plan, "queries").get<json::array>()) {
        json::object entry;
        entry[json::string("query")] = query;
        // If a method throws, the entry keeps the answers stored so far and gets an "error"
        // member. A failure in "photoSummary", for example, leaves "photos" and "in_search" in
        // place and "by_date" out.
        try {
            entry[json::string("photos")] =
                call(*s, "photos", object_of({{"requestedDetails", json::value(0)}, {"Query", query}}));
            json::array in_search;
            for (long long id : {1, 13, 50, 77, 350, 699, 703}) {
                // The ids go in as tagged integers, the local session's form for photos: photo 1
                // is 21 and photo 703 is 11253. The tagged id is stored beside its answer.
                json::value const tagged(id * 16 + 5);
                json::value const answer =
                    call(*s, "isPhotoInSearch", object_of({{"ImageId", tagged}, {"Query", query}}));
                in_search.push_back(json::value(json::array{tagged, answer}));
            }
            entry[json::string("in_search")] = json::value(in_search);
            // The cycles of four and five have no common factor, so any twenty queries in a row
            // meet every pair of bin settings. Query 6 gets 7 and 1. Both numbers are written to
            // the entry, so that the program can repeat the calculation.
            long long const num_bins = bins[index % 4];
            long long const date_bins = static_cast<long long>(index % 5);
            entry[json::string("num_bins")] = json::value(num_bins);
            entry[json::string("date_bins")] = json::value(date_bins);
            entry[json::string("summary")] = call(*s, "photoSummary",
                                                  object_of({{"Query", query},
                                                             {"NumBins", json::value(num_bins)},
                                                             {"DateBins", json::value(date_bins)}}));
            // Each query one of the twelve combinations of "Detail" and "Reverse", in turn.
            json::array by_date;
            // "Detail" changes with each query and "Reverse" after every third: query 4 gets 2 and
            // 1, query 11 gets 3 and 3, and query 12 starts again with 1 and 0.
            long long const detail = 1 + static_cast<long long>(index % 3);
            long long const reverse = static_cast<long long>((index / 3) % 4);
            by_date.push_back(json::value(json::array{json::value(detail), json::value(reverse),
                                                      call(*s, "photosByDate",
                                                           object_of({{"Query", query},
                                                                      {"Detail", json::value(detail)},
                                                                      {"Reverse", json::value(reverse)}}))}));
            entry[json::string("by_date")] = json::value(by_date);
        } catch (std::exception const& e) {
            entry[json::string("error")] = json::value(std::string(e.what()));
        }
        // "photosCounts" takes no query, so one round for the whole run is enough: with a null
        // "Hidden", then with true, then with false.
        if (index == 0) {
            json::array counts;
            for (json::value hidden : {json::value(), json::value(true), json::value(false)}) {
                json::array items{json::value("present"), json::value("files"), json::value("faces")};
                counts.push_back(json::value(json::array{
                    hidden, call(*s, "photosCounts",
                                 object_of({{"Items", json::value(items)}, {"Hidden", hidden}}))}));
            }
            entry[json::string("counts")] = json::value(counts);
        }
        results.push_back(json::value(entry));
        ++index;
    }
    // The program opens the library file on its own, so the engine closes it first.
    Data::LibDB::close();

    std::filesystem::path const out = folder.path() / "results.json";
    {
        // The block closes the stream, which writes out what it still buffers, before the program
        // reads the file.
        std::ofstream f(out);
        f << json::encode_json(json::value(results)).str();
    }
    auto const [status, report] = spawn({"/usr/bin/python3", tool, "check",
                                         (library / "Vellumo Data" / "library.db").string(), out.string()});
    EXPECT_EQ(status, 0) << report;
    // The space before the zero matters: without it, "10 disagreements" would pass as well.
    EXPECT_NE(report.find(" 0 disagreements"), std::string::npos) << report;
    // The random queries are not trivially empty.
    int queries = 0, nonempty = 0;
    // Both numbers must be read, or the comparison below would run on the zeros they start with.
    ASSERT_EQ(std::sscanf(report.c_str(), "%d queries, %d non-empty", &queries, &nonempty), 2) << report;
    // The division drops the remainder: of 100 queries, at least 34 must select something.
    EXPECT_GT(nonempty, queries / 3) << report;
}

} // namespace
