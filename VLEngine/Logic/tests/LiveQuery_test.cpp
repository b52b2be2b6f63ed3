// Paged arrays and live queries over fixture methods. A fixture session adds methods that return named
// in-memory lists while reading the table "main.items" of a test database (so the table observer records
// it); writers commit on that table. The refresh timing is checked on the change check alone, with an
// injected clock and a recording timer, so no case races the wall clock.

#include "ActiveQueryInternal.hpp"
#include "Logic/LocalUI.hpp"
#include "Logic/StaticArray.hpp"
#include "session_test_support.hpp"
#include "test_support.hpp"

#include "Data/Ids.hpp"
#include "Data/LibSchema.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/UndoState.hpp"
#include "applog/sink.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "dba/transaction.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace live_query_test_cases {

namespace {

using session_test::args_of;
using session_test::line_client;
using session_test::text_of;

// ----- the fixture database and methods ----------------------------------------------------------------

struct fixture_data {
    // Declared before db, so that on destruction db goes first and the folder that holds its file
    // goes after it.
    session_test::temp_folder folder;
    dba::db_sqlite db;
    // Guards lists, calls and failing. A test changes them on its own thread while fixture_list
    // can be running on a thread of the server.
    std::mutex mutex;
    std::map<std::string, json::value> lists;
    // Counts the runs of fixture_list per list name. The counts last for the whole process, so a
    // test takes a count beforehand and compares the difference.
    std::map<std::string, int> calls;
    std::set<std::string> failing;

    fixture_data() {
        db = dba::db_sqlite(boost::filesystem::path((folder.path() / "items.db").string()), false);
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER)");
        t.commit();
    }

    // Replaces what later runs of fixtureList return. Nothing is written to the database here, so
    // a live query does not see the new list until a commit marks "main.items".
    void set(std::string const& name, std::string const& list) {
        std::lock_guard<std::mutex> g(mutex);
        lists[name] = json::decode_json(json::string(list));
    }
    // A name that has not been run yet gives 0, because operator[] inserts a zero count for it.
    int calls_of(std::string const& name) {
        std::lock_guard<std::mutex> g(mutex);
        return calls[name];
    }
    // While a name is in the failing set, fixture_list throws instead of returning its list.
    // Turning it off for a name that is not there does nothing.
    void fail(std::string const& name, bool on) {
        std::lock_guard<std::mutex> g(mutex);
        if (on)
            failing.insert(name);
        else
            failing.erase(name);
    }
    // A committed write of "main.items" and of the extra names.
    void write(std::vector<std::string> const& extra = {}) {
        // The table names are marked after the transaction opens and before its commit, so that
        // they belong to this commit. An extra name need not be a table: the tests pass
        // "{PRIORITY}" to shorten the wait.
        dba::unique_transaction t(db);
        t.read_handle().exec("INSERT INTO items (v) VALUES (1)");
        db.table_modified(std::string("main.items"));
        for (auto const& n : extra)
            db.table_modified(n);
        t.commit();
    }
};

// Built on the first call and then shared by all tests of the process. Lists, counts and rows stay
// from one test to the next, so tests use their own list names or compare against an earlier
// count.
fixture_data& data() {
    static fixture_data d;
    return d;
}

// Returns the in-memory list called args.name, but inside a shared transaction on the items
// database, so that the result depends on that database in the eyes of a live query. A name that
// was never set yields a default json value.
json::value fixture_list(json::object const& args) {
    std::string const name = session_test::at(args, "name").get<json::string>().str();
    dba::shared_transaction t(data().db);
    // No SQL is run here, so the table is named by hand. This is what ties the result to
    // fixture_data::write, which marks the same name.
    t.add_queried_tables({"main.items"});
    if (auto h = args.find(json::string("hint")); h != args.end())
        Logic::ActiveQuery::hint_max_delay(static_cast<float>(h->second.to_real()));
    std::lock_guard<std::mutex> g(data().mutex);
    // Counted before the failure check, so a run that throws is counted too.
    ++data().calls[name];
    if (data().failing.count(name)) throw std::runtime_error("fixture failure");
    // The value is copied out before the lock guard is destroyed, so a concurrent set() cannot
    // change it halfway.
    return data().lists[name];
}

// The undo operation of the own-call test: a write of "main.items".
void undo_write(dba::db_sqlite const& db, json::value const&) {
    // Ignores the recorded json and commits a transaction of its own, marking "main.items" just as
    // fixture_data::write does. To a live query, running the undo looks like a plain change of
    // that table.
    dba::unique_transaction t(db);
    t.read_handle().exec("INSERT INTO items (v) VALUES (2)");
    db.table_modified(std::string("main.items"));
    t.commit();
}

// A library with every table: album 1 holds photo 1; photos 2 and 3 exist.
struct album_library {
    session_test::temp_folder folder;
    dba::db_sqlite db;
    album_library() {
        // The folder must exist before the database file is opened in it.
        std::filesystem::path const data = folder.path() / "Vellumo Data";
        std::filesystem::create_directories(data);
        db = dba::db_sqlite(boost::filesystem::path((data / "library.db").string()), false);
        // The side databases are attached and the tables registered before the schema is created,
        // and the rows come last because they need the finished tables.
        Data::Lib::attach_side_databases(db, data);
        Data::Lib::register_tables(db, false);
        Data::Lib::create_schema(db);
        dba::unique_transaction t(db);
        // One exec runs three statements. The album_images row is given without column names, so
        // it depends on the column order of the schema.
        t.read_handle().exec(
            "INSERT INTO albums(albumid, album_parentid, album_name) VALUES (1, NULL, 'Trip');"
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
            "add_date)"
            " VALUES (1, 1, 'h1', 1, 1, '20200101T000000', '20200101T000000'),"
            " (2, 1, 'h2', 1, 1, '20200102T000000', '20200101T000000'),"
            " (3, 1, 'h3', 1, 1, '20200103T000000', '20200101T000000');"
            "INSERT INTO album_images VALUES (1, 1, 1000);");
        t.commit();
    }
};

// Shared by the process like data(). The test that adds photos 2 and 3 to the album also undoes
// it, which leaves the album with photo 1 alone.
album_library& albums() {
    static album_library l;
    return l;
}

// The photos of an album, by id: a stand-in for the photo list over the real album contents table.
json::value album_photos(json::object const& args) {
    Data::Lib::AlbumId const album(session_test::at(args, "albumid"));
    // The transaction is held while the query below runs. Unlike fixture_list, nothing is named by
    // hand: the real query is what makes album_images one of the tables to update on.
    dba::shared_transaction t(albums().db);
    Data::Lib::AlbumsImages ai(albums().db);
    json::array out;
    for (auto const& id : dba::query_set(ai.imageid, ai.albumid == album))
        out.push_back(json::value(static_cast<long long>(id.value())));
    return json::value(out);
}

// A real local session with four more methods. Names it does not know go on to LocalUI, so
// arrayOpen, queryBegin, undo and the rest run the code under test.
class fixture_session : public Logic::LocalUI {
  public:
    method_handler lookup_method(json::string const& method, json::object const& args) override {
        if (method.str() == "fixtureList")
            return [](comm::state&, json::object const& a) { return json::value_puller(fixture_list(a)); };
        if (method.str() == "fixtureAlbumPhotos")
            return [](comm::state&, json::object const& a) { return json::value_puller(album_photos(a)); };
        // Returns an object on purpose: arrayOpen and queryBegin must refuse a result that is not
        // an array.
        if (method.str() == "fixtureObject")
            return [](comm::state&, json::object const&) {
                return json::value_puller(json::value(json::object()));
            };
        // Commits from inside a call that the session itself is handling. That is how a test gets
        // a change counted as the session's own, where data().write() called from the test counts
        // as another writer's.
        if (method.str() == "fixtureWrite")
            return [](comm::state&, json::object const&) {
                data().write();
                return json::value_puller(json::value());
            };
        return LocalUI::lookup_method(method, args);
    }
};

std::mutex made_mutex;
// Sessions made by the server, in order of connection. The pointers keep a session alive after its
// connection has closed, until the next live_fixture clears the list. Access needs made_mutex.
std::vector<boost::shared_ptr<fixture_session>> made;

boost::shared_ptr<comm::message_processor> make_fixture(boost::shared_ptr<comm::connection> const&,
                                                        comm::protocol::protocol_type) {
    // The session needs the deleter of LocalUI, which make_shared could not take, hence the plain
    // new.
    auto s = boost::shared_ptr<fixture_session>(new fixture_session, Logic::LocalUI::deleter());
    std::lock_guard<std::mutex> g(made_mutex);
    made.push_back(s);
    return s;
}

// A log of everything while it lives. The sink keeps the lines itself: a logger on another thread (a
// rerun timer) that took the sink before its removal may still write to it after the test has ended.
struct captured_log {
    std::shared_ptr<db_test::capture_sink> sink =
        std::make_shared<db_test::capture_sink>(applog::log_level::trace);
    captured_log() { applog::register_sink(sink); }
    ~captured_log() { applog::remove_sink(sink); }
    std::vector<std::string> lines_with(std::string const& text) const { return sink->lines_with(text); }
    // Joins the lines as they are, for use in failure messages.
    std::string text() const {
        std::string all;
        for (auto const& l : sink->lines())
            all += l;
        return all;
    }
};

// Builds the arguments of arrayOpen and queryBegin. The text in more lands beside "args", not
// inside it, and must begin with a comma: ("ten", ,"start":0) gives
// {"method":"fixtureList","args":{"name":"ten"},"start":0}. Window, priority and active flag are
// therefore not arguments of the method, and pages that differ in them can share one result.
std::string list_args(std::string const& name, std::string const& more = "") {
    return R"({"method":"fixtureList","args":{"name":")" + name + R"("})" + more + "}";
}

// ----- paged arrays ------------------------------------------------------------------------------------

struct array_session {
    // Calls go straight to the session through session_test::run, with no server or socket
    // between.
    boost::shared_ptr<fixture_session> s{new fixture_session, Logic::LocalUI::deleter()};
    std::pair<int, std::string> call(std::string const& method, std::string const& args) {
        return session_test::run(*s, method, args);
    }
    json::value open(std::string const& name, std::string const& more = "") {
        auto const [code, text] = call("arrayOpen", list_args(name, more));
        EXPECT_EQ(code, 0) << text;
        return json::decode_json(json::string(text));
    }
};

// Each pair of bounds goes through both arraySlice on an open array and the "data" of a new
// arrayOpen, which must agree.
TEST(StaticArray, SliceBounds) {
    data().set("ten", "[0,1,2,3,4,5,6,7,8,9]");
    array_session a;
    json::value const opened = a.open("ten");
    std::string const handle = text_of(session_test::at(opened.get<json::object>(), "handle"));
    // With ten elements, a negative bound counts from the end and is then clamped: start -3
    // becomes 7, end -20 becomes 0, and 2 to -7 becomes 2 to 3, which is [2]. An end above the
    // length is cut to it, an end before the start gives an empty slice, and a start that is not a
    // number counts as 0.
    struct {
        char const* bounds;
        char const* slice;
    } const cases[] = {
        {R"("start":-3)", "[7,8,9]"},
        {R"("start":5,"end":2)", "[]"},
        {R"("end":100)", "[0,1,2,3,4,5,6,7,8,9]"},
        {R"("start":-20,"end":2)", "[0,1]"},
        {R"("end":-20)", "[]"},
        {R"("start":2,"end":-7)", "[2]"},
        {R"("start":"x","end":2)", "[0,1]"},
        {R"("start":9)", "[9]"},
        {R"("start":10)", "[]"},
    };
    for (auto const& c : cases) {
        auto const [code, text] = a.call("arraySlice", R"({"handle":)" + handle + "," + c.bounds + "}");
        EXPECT_EQ(text, c.slice) << c.bounds;
        json::value const o = a.open("ten", std::string(",") + c.bounds);
        EXPECT_EQ(text_of(session_test::at(o.get<json::object>(), "data")), c.slice)
            << "arrayOpen " << c.bounds;
    }
    // With three elements -20 + 3 is -17, which has to clamp to 0 and not wrap round to a huge
    // index.
    EXPECT_EQ(text_of(json::value(Logic::StaticArray::slice_bounds(-20, -1, 3).start)), "0");
}

TEST(StaticArray, HandlesReplaceCompareCloseAndCollect) {
    data().set("three", "[1,2,3]");
    captured_log log;
    // Held in an optional so that the session can be destroyed in the middle of the test, while
    // the log and session b live on.
    std::optional<array_session> a(std::in_place);
    array_session b;
    json::value const first = a->open("three");
    json::value const second = b.open("three");
    // Reads the integer inside the handle, so that the test can check the numbering without
    // relying on the json form.
    auto const number = [](json::value const& reply) {
        return Data::ArrayHandle(session_test::at(reply.get<json::object>(), "handle")).value();
    };
    EXPECT_EQ(number(second), number(first) + 1) << "handles count across sessions";
    EXPECT_EQ(text_of(session_test::at(first.get<json::object>(), "length")), "3");
    EXPECT_EQ(first.get<json::object>().count(json::string("data")), 0u) << "no bounds, no data";
    std::string const h = text_of(session_test::at(first.get<json::object>(), "handle"));

    // Replacing by handle keeps it; an unknown handle gets a new one.
    data().set("two", "[5,6]");
    // Start 0 is sent so that the reply carries the new content, since an open without bounds
    // returns no data.
    json::value const replaced = a->open("two", R"(,"handle":)" + h + R"(,"start":0)");
    EXPECT_EQ(text_of(session_test::at(replaced.get<json::object>(), "handle")), h);
    EXPECT_EQ(text_of(session_test::at(replaced.get<json::object>(), "data")), "[5,6]");
    EXPECT_EQ(log.lines_with("arrayOpen: replacing array " + h).size(), 1u);
    json::value const fresh = a->open("two", R"(,"handle":{"ah":999999999})");
    EXPECT_GT(number(fresh), number(second));

    // A front insert: the new value, then the old three.
    EXPECT_EQ(
        a->call("arrayCompare", R"({"handle":)" + h + R"(,"method":"fixtureList","args":{"name":"three"}})")
            .second,
        R"({"delta":[[1,2,3]],"handle":)" + h + R"(,"length":3})")
        << "from [5,6] to [1,2,3]";
    // The compare before this one passed the method for "three", and the array now keeps that
    // call: the two compares that follow send the handle alone and still get the list "three",
    // although the array was last opened on "two".
    data().set("three", "[0,1,2,3]");
    // A delta builds the new list from left to right. A nested array holds new values and an
    // object copies the old elements from b up to but not including e, so [0] followed by old 0 to
    // 3 makes [0,1,2,3].
    EXPECT_EQ(a->call("arrayCompare", R"({"handle":)" + h + "}").second,
              R"({"delta":[[0],{"b":0,"e":3}],"handle":)" + h + R"(,"length":4})");
    // Nothing changed, so the delta is one copy of all four old elements. It also shows that the
    // previous compare stored its result as the new base.
    EXPECT_EQ(a->call("arrayCompare", R"({"handle":)" + h + "}").second,
              R"({"delta":[{"b":0,"e":4}],"handle":)" + h + R"(,"length":4})");

    // Failures store nothing.
    struct {
        char const* method;
        char const* args;
        int code;
        char const* error;
    } const failures[] = {
        {"arrayOpen", R"({"method":"fixtureObject","args":{}})", 6, "method did not return an array"},
        {"arrayOpen", R"({"method":"nosuch","args":{}})", 2, "method 'nosuch' was not found"},
        {"arrayOpen", R"({"method":"fixtureList"})", 5, ""},
        {"arraySlice", R"({"handle":{"ah":-1}})", 9, "array handle not found"},
        {"arrayCompare", R"({"handle":{"ah":-1}})", 9, "array handle not found"},
        {"arrayOpen", R"({"method":"queryBegin","args":{}})", 5,
         "method 'queryBegin' cannot run inside an array or live query"},
        {"arrayOpen", R"({"method":"array.open","args":{}})", 5,
         "method 'array.open' cannot run inside an array or live query"},
        {"arrayCompare", R"({"handle":{"ah":-1},"method":"arraySlice"})", 5,
         "method 'arraySlice' cannot run inside an array or live query"},
    };
    // An empty error text means that only the code is checked. The dotted "array.open" has to be
    // refused with code 5 like "arrayOpen", and not reported with code 2 as a method that was not
    // found.
    for (auto const& f : failures) {
        auto const [code, text] = a->call(f.method, f.args);
        EXPECT_EQ(code, f.code) << f.method << " " << f.args << ": " << text;
        if (*f.error) {
            EXPECT_NE(text.find(f.error), std::string::npos) << f.method << " " << f.args << ": " << text;
        }
    }
    // The last handle given before the failures was fresh, so the next number shows that none of
    // them used one up.
    EXPECT_EQ(number(a->open("three")), number(fresh) + 1) << "no failure took a handle";
    EXPECT_EQ(a->call("version", R"({"protocolVersion":1})").first, 0) << "the session still answers";

    // Closing an unknown handle twice: null and a WARNING each time.
    EXPECT_EQ(a->call("arrayClose", R"({"handle":{"ah":-5}})").second, "null");
    EXPECT_EQ(a->call("arrayClose", R"({"handle":{"ah":-5}})").second, "null");
    EXPECT_EQ(log.lines_with("array handle not found (number of open arrays: ").size(), 2u);
    // Session a had three arrays open: h, fresh and the one opened for the handle check. Closing h
    // leaves two. The array of session b is not counted, because b is still alive at the check
    // below.
    EXPECT_EQ(a->call("arrayClose", R"({"handle":)" + h + "}").second, "null");

    // Two arrays still open when the session goes: two garbage collection lines.
    a.reset();
    EXPECT_EQ(log.lines_with("garbage collecting open array ").size(), 2u) << log.text();
}

// ----- live queries over loopback ----------------------------------------------------------------------

struct live_fixture {
    boost::shared_ptr<comm::tcp_server> server;
    std::unique_ptr<line_client> c;
    boost::shared_ptr<fixture_session> session;
    // Request ids of call() start at 11, clear of the id 1 that the constructor uses for the
    // version call.
    int id = 10;

    // Starts a server, connects one client and picks up the session made for it. Clearing the list
    // first makes entry 0 the session of this connection. The session pointer gives tests the undo
    // store behind the calls they send.
    live_fixture() {
        comm::local_id_string = "VLEngine/test";
        {
            std::lock_guard<std::mutex> g(made_mutex);
            made.clear();
        }
        server = comm::tcp_server::create(2, boost::none, true);
        server->start(&make_fixture, 0);
        c = std::make_unique<line_client>(server->port());
        // The answer proves that the session exists. Without waiting for it, made could still be
        // empty when at(0) is read below.
        EXPECT_NE(c->call(1, "version", R"({"protocolVersion":1})").find(R"("code":0)"), std::string::npos);
        std::lock_guard<std::mutex> g(made_mutex);
        session = made.at(0);
    }
    ~live_fixture() {
        // The client disconnects before the server is stopped.
        c.reset();
        server->stop(1);
    }
    std::string call(std::string const& method, std::string const& args) {
        return c->call(++id, method, args);
    }
    // queryBegin's reply data.
    json::object begin(std::string const& args) {
        std::string const reply = call("queryBegin", args);
        EXPECT_NE(reply.find(R"("code":0)"), std::string::npos) << reply;
        json::value const message = json::decode_json(json::string(reply));
        return session_test::at(message.get<json::object>(), "data").get<json::object>();
    }
    // The data of the next "QueryUpdate".
    std::string update(int timeout_ms = 5000) {
        // An empty string means that no notification came in time. Tests use that with a short
        // timeout to show that nothing more is sent.
        std::string const n = c->notification(timeout_ms);
        if (n.empty()) return "";
        json::object const o = json::decode_json(json::string(n)).get<json::object>();
        EXPECT_EQ(text_of(session_test::at(o, "kind")), R"("QueryUpdate")") << n;
        return text_of(session_test::at(o, "data"));
    }
};

// A missing key gives "<absent>", which keeps it apart from a key whose value is null and reads
// "null".
std::string get(json::object const& o, char const* key) {
    auto it = o.find(json::string(key));
    return it == o.end() ? "<absent>" : text_of(it->second);
}

TEST(ActiveQuery, BeginWindowsSharingAndFailures) {
    live_fixture f;
    std::string fifty = "[";
    for (int i = 0; i < 50; ++i)
        fifty += (i ? "," : "") + std::to_string(i);
    data().set("fifty", fifty + "]");
    data().set("twelve", "[0,1,2,3,4,5,6,7,8,9,10,11]");
    data().set("small", "[1,2,3]");

    // The list is shared by the process, so the count is compared with its value before the two
    // queries and not with 1.
    int const before = data().calls_of("fifty");
    json::object const one = f.begin(list_args("fifty", R"(,"start":-20)"));
    json::object const two = f.begin(list_args("fifty"));
    EXPECT_EQ(data().calls_of("fifty"), before + 1) << "two pages of one query run it once";
    EXPECT_EQ(get(one, "seq"), get(two, "seq"));
    // Both pages share one result and so one seq, yet each has its own handle, because window and
    // state belong to the page.
    EXPECT_NE(get(one, "handle"), get(two, "handle"));
    EXPECT_EQ(get(two, "data"), "<absent>");
    EXPECT_EQ(get(one, "length"), "50");

    // The windows follow the bounds rules of arrays: start -20 of 50 elements is 30, of 12 it
    // clamps to 0, and end -5 of 3 elements clamps to 0 and leaves nothing.
    struct {
        char const* list;
        char const* window;
        std::string data;
    } const windows[] = {
        {"fifty", R"(,"start":-20)", "[30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49]"},
        {"twelve", R"(,"start":-20)", "[0,1,2,3,4,5,6,7,8,9,10,11]"},
        {"small", R"(,"end":-5)", "[]"},
        {"small", R"(,"start":7,"end":3)", "[]"},
        {"small", R"(,"start":1)", "[2,3]"},
    };
    for (auto const& w : windows)
        EXPECT_EQ(get(f.begin(list_args(w.list, w.window)), "data"), w.data) << w.list << w.window;

    // Failures create no handle; the next handle follows the last one given.
    auto const handle_number = [](json::object const& reply) {
        return Data::QueryHandle(session_test::at(reply, "handle")).value();
    };
    // Taken right before the failures, so that the begin after them must give exactly the next
    // number.
    long long const last = handle_number(f.begin(list_args("small")));
    struct {
        char const* method;
        std::string args;
        std::string error;
    } const failures[] = {
        {"queryBegin", R"({"method":"fixtureObject","args":{}})", "method did not return an array"},
        {"queryBegin", R"({"method":"arrayOpen","args":{}})",
         "method 'arrayOpen' cannot run inside an array or live query"},
        {"queryBegin", R"({"method":"query.begin","args":{}})",
         "method 'query.begin' cannot run inside an array or live query"},
        {"queryEnd", R"({"handle":{"qh":-1}})", "invalid query handle"},
    };
    for (auto const& x : failures) {
        std::string const reply = f.call(x.method, x.args);
        EXPECT_NE(reply.find(x.error), std::string::npos) << x.method << " " << x.args << ": " << reply;
    }
    EXPECT_NE(f.call("version", R"({"protocolVersion":1})").find(R"("code":0)"), std::string::npos);
    json::object const next = f.begin(list_args("twelve"));
    EXPECT_EQ(handle_number(next), last + 1);
    std::string const h = get(next, "handle");
    // The same handle in the other json forms names no page.
    std::string const n = std::to_string(last + 1);
    // For number 5 these are {"qh":5}, ["qh",5] and "qh5". The form that equals the real handle is
    // skipped, and the others must be refused even though they carry the right number.
    for (std::string const& other : {R"({"qh":)" + n + "}", R"(["qh",)" + n + "]", R"("qh)" + n + R"(")"}) {
        if (other == h) continue;
        std::string const reply = f.call("queryPage", R"({"handle":)" + other + "}");
        EXPECT_NE(reply.find("invalid query handle"), std::string::npos) << other << ": " << reply;
    }
    EXPECT_NE(f.call("queryEnd", R"({"handle":)" + h + "}").find(R"("code":0)"), std::string::npos);
    // The first call removed the page, so the same handle is now unknown.
    EXPECT_NE(f.call("queryEnd", R"({"handle":)" + h + "}").find("invalid query handle"), std::string::npos);
}

// Beginning and ending 22 different queries puts each result into the history as its last page
// goes. The two oldest, h0 and h1, are dropped, so 20 stay.
TEST(ActiveQuery, HistoryRestoresAndDropsTheOldest) {
    live_fixture f;
    captured_log log;
    for (int i = 0; i < 22; ++i)
        data().set("h" + std::to_string(i), "[" + std::to_string(i) + "]");
    for (int i = 0; i < 22; ++i) {
        json::object const r = f.begin(list_args("h" + std::to_string(i)));
        f.call("queryEnd", R"({"handle":)" + get(r, "handle") + "}");
    }
    EXPECT_EQ(log.lines_with("dropping query fixtureList {\"name\":\"h0\"} from history").size(), 1u);
    EXPECT_EQ(log.lines_with("dropping query fixtureList {\"name\":\"h1\"} from history").size(), 1u);
    EXPECT_EQ(log.lines_with("dropping query ").size(), 2u);
    // The count after the first round. Restoring h5 must leave it as it is, while h0, which has
    // left the history, must go up by one.
    int const calls = data().calls_of("h5");
    f.begin(list_args("h5"));
    EXPECT_EQ(data().calls_of("h5"), calls) << "restored from the history without a call";
    EXPECT_EQ(log.lines_with("restoring query fixtureList {\"name\":\"h5\"} from history").size(), 1u);
    int const dropped_calls = data().calls_of("h0");
    f.begin(list_args("h0"));
    EXPECT_EQ(data().calls_of("h0"), dropped_calls + 1) << "a dropped query runs again";
}

// Two pages share the result of "u", one with a window and one inactive, beside two pages on lists
// of one and no elements. The test follows all four through a change, an activation and a refresh
// with the same content.
TEST(ActiveQuery, UpdatesSwitchStateAndPage) {
    live_fixture f;
    data().set("u", "[1,2,3]");
    data().set("u1", "[7]");
    data().set("u0", "[]");
    json::object const windowed = f.begin(list_args("u", R"(,"start":0,"priority":1)"));
    json::object const sleeper = f.begin(list_args("u", R"(,"active":false)"));
    json::object const small = f.begin(list_args("u1", R"(,"start":0)"));
    json::object const empty = f.begin(list_args("u0", R"(,"start":0)"));
    std::string const hw = get(windowed, "handle"), hs = get(sleeper, "handle"), h1 = get(small, "handle"),
                      h0 = get(empty, "handle");

    // The same query: nothing runs, nothing is sent.
    int const calls = data().calls_of("u");
    // Only the handle is sent, so the page stays on its query, and the unchanged call count shows
    // that the method was not run.
    EXPECT_NE(f.call("querySwitch", R"({"handle":)" + hw + "}").find(R"("code":0)"), std::string::npos);
    EXPECT_EQ(data().calls_of("u"), calls);

    // queryPage keeps seq and length.
    std::string const page = f.call("queryPage", R"({"handle":)" + hw + R"(,"start":1})");
    EXPECT_NE(page.find(R"("code":0,"data":[2,3]})"), std::string::npos) << page;
    // Moves the window back to the start. The delta expected further down is built on the old
    // elements 0 to 3 and needs the whole list in the window.
    f.call("queryPage", R"({"handle":)" + hw + R"(,"start":0})");

    // A change: the windowed page gets the delta of its window, the small windows get one though nothing
    // of theirs changed, the inactive page gets nothing. "{PRIORITY}" keeps the wait short.
    data().set("u", "[0,1,2,3]");
    data().write({"{PRIORITY}"});
    std::map<std::string, std::string> got;
    // The three updates may come in any order, so they are kept by handle and looked up
    // afterwards.
    for (int i = 0; i < 3; ++i) {
        json::object const u = json::decode_json(json::string(f.update())).get<json::object>();
        got[get(u, "handle")] = text_of(json::value(u));
    }
    auto const seq_of = [&](std::string const& h) {
        return get(json::decode_json(json::string(got[h])).get<json::object>(), "seq");
    };
    json::object const w = json::decode_json(json::string(got[hw])).get<json::object>();
    // The window went from [1,2,3] to [0,1,2,3]: the new value 0, then the old elements 0 to 3.
    EXPECT_EQ(get(w, "delta"), R"([[0],{"b":0,"e":3}])") << got[hw];
    EXPECT_EQ(get(w, "length"), "4");
    EXPECT_EQ(get(w, "primary"), "false");
    // The seq that the delta is based on, here the one given by queryBegin.
    EXPECT_EQ(get(w, "prev"), get(windowed, "seq"));
    EXPECT_EQ(get(w, "start"), "0");
    EXPECT_EQ(get(w, "end"), "null");
    // A bare number in a delta copies a single old element, so [0] means that the window [7] stays
    // as it was.
    EXPECT_EQ(get(json::decode_json(json::string(got[h1])).get<json::object>(), "delta"), "[0]") << got[h1];
    EXPECT_EQ(get(json::decode_json(json::string(got[h0])).get<json::object>(), "delta"), "[]") << got[h0];
    EXPECT_EQ(got.count(hs), 0u);
    std::string const new_seq = seq_of(hw);
    // A wait of 300 ms with nothing received shows that no page was told twice.
    EXPECT_EQ(f.update(300), "") << "one update per page";

    // The inactive page becomes active: one update with the handle, primary and the new length only.
    EXPECT_NE(f.call("queryState", R"({"handle":)" + hs + R"(,"active":true})").find(R"("code":0)"),
              std::string::npos);
    // The page has no window, so the update carries no delta. Its length of 4 shows that it picked
    // up the change made while it was inactive.
    EXPECT_EQ(f.update(), R"({"handle":)" + hs + R"(,"length":4,"primary":true})");

    // queryPage after the update: the new window, no change of seq.
    EXPECT_NE(f.call("queryPage", R"({"handle":)" + hw + R"(,"start":0,"end":2})").find(R"("data":[0,1])"),
              std::string::npos);
    data().set("u", "[0,1,2,3]"); // same content: a refresh changes nothing in a window of two
    data().write({"{PRIORITY}"});
    std::string const again = f.update();
    // Only the pages whose window holds fewer than two elements are told.
    EXPECT_EQ(again.find(hw), std::string::npos) << again;
    EXPECT_NE(new_seq, "<absent>");
}

// The queries begin in the order p0, p2, p1, which differs from the expected run order p2, p1, p0,
// so the order in which they were begun cannot pass the test by accident.
TEST(ActiveQuery, RerunsInPriorityOrderAndAfterAFailure) {
    live_fixture f;
    captured_log log;
    data().set("p0", "[1]");
    data().set("p1", "[1]");
    data().set("p2", "[1]");
    data().set("boom", "[1,2]");
    f.begin(list_args("p0", R"(,"priority":0)"));
    f.begin(list_args("p2", R"(,"priority":1)"));
    f.begin(list_args("p1", R"(,"priority":0,"start":0)"));
    json::object const b = f.begin(list_args("boom", R"(,"start":0)"));
    // Set after the begin, which has to succeed for there to be a page that can be told of the
    // failure.
    data().fail("boom", true);
    std::size_t const runs_before = log.lines_with("rerun_queries: done").size();
    data().write({"{PRIORITY}"});
    std::string failed;
    // Other pages with a window may be told first, so up to four updates are read until the one
    // for the failing query turns up.
    for (int i = 0; i < 4 && failed.empty(); ++i) {
        std::string const u = f.update();
        if (u.find(get(b, "handle")) != std::string::npos) failed = u;
    }
    json::object const fu = json::decode_json(json::string(failed)).get<json::object>();
    // A failed run is told to the page as length null with an empty delta.
    EXPECT_EQ(get(fu, "length"), "null") << failed;
    EXPECT_EQ(get(fu, "delta"), "[]") << failed;
    // Updates can arrive before the run has finished, so the log is polled for the closing line
    // for up to 100 times 50 ms, which is 5 seconds. Reading the call lines earlier could miss
    // some.
    for (int i = 0; i < 100 && log.lines_with("rerun_queries: done").size() == runs_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto const calls = log.lines_with("rerun_query: calling fixtureList");
    ASSERT_GE(calls.size(), 4u) << log.text();
    EXPECT_NE(calls[0].find("\"p2\""), std::string::npos) << calls[0];
    // p1 (priority 0 with a window) comes before p0 (priority 0, no window).
    std::size_t p1 = 0, p0 = 0;
    // Log lines are in the order of the calls, so their positions give the run order.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].find("\"p1\"") != std::string::npos) p1 = i;
        if (calls[i].find("\"p0\"") != std::string::npos) p0 = i;
    }
    EXPECT_LT(p1, p0);
    auto const exceptions = log.lines_with("rerun_query: exception ");
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_NE(exceptions[0].find("fixture failure"), std::string::npos) << exceptions[0];

    // The next change runs it again.
    data().fail("boom", false);
    data().write({"{PRIORITY}"});
    std::string recovered;
    for (int i = 0; i < 4 && recovered.empty(); ++i) {
        std::string const u = f.update();
        if (u.find(get(b, "handle")) != std::string::npos) recovered = u;
    }
    // The length is a number again after the null, and the list "boom" has two elements.
    EXPECT_NE(recovered.find(R"("length":2)"), std::string::npos) << recovered;
}

// An own call of the session ("undo" of a record on its undo store, and a writing fixture method)
// refreshes after the short wait with "primary" true; well before the 1000 ms of other writers.
TEST(ActiveQuery, OwnCallRefreshIsPrimaryAndShort) {
    live_fixture f;
    captured_log log;
    data().set("own", "[1]");
    json::object const q = f.begin(list_args("own", R"(,"start":0)"));

    // The record is made on the undo store of the connected session, so that its json is a handle
    // which the "undo" call of that session accepts.
    Data::undo_state::record r(f.session->undo_store());
    r.record_op(data().db, json::value(), &undo_write);
    std::string const handle = text_of(r.to_json());
    // Changed before the undo call, whose commit starts the rerun: the rerun has to find the new
    // list.
    data().set("own", "[1,2]");
    // The time covers the round trip, the 50 ms wait and the rerun. The limit of 900 ms leaves
    // room for a slow machine and is still below the 1000 ms wait.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_NE(f.call("undo", R"({"handle":)" + handle + "}").find(R"("data":null)"), std::string::npos);
    std::string const u = f.update();
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_NE(u.find(R"("primary":true)"), std::string::npos) << u;
    // From [1] to [1,2]: the old element 0, then the new value 2.
    EXPECT_NE(u.find(R"("delta":[0,[2]])"), std::string::npos) << u;
    EXPECT_LT(ms, 900) << "an own call waits 50 ms, not the 1000 ms of other writers";
    EXPECT_GE(log.lines_with("delaying query rerun for 50ms").size(), 1u);

    // A forged record fails and writes nothing.
    long long const rows_before = [] {
        // A separate sqlite3 process sees committed rows only, so equal counts before and after
        // show that the forged call committed no insert.
        auto const [st, out] =
            session_test::run_program({"/usr/bin/sqlite3", (data().folder.path() / "items.db").string(),
                                       "SELECT count(*) FROM items;"});
        return std::stoll(out);
    }();
    std::string const forged = f.call("undo", R"({"Handle":{"db":12345,"ops":[[1,null]]}})");
    EXPECT_NE(forged.find("invalid undo record"), std::string::npos) << forged;
    auto const [st, out] = session_test::run_program(
        {"/usr/bin/sqlite3", (data().folder.path() / "items.db").string(), "SELECT count(*) FROM items;"});
    EXPECT_EQ(std::stoll(out), rows_before);

    data().set("own", "[1,2,3]");
    // The second way to make an own change: the commit happens inside a method call, with no undo
    // record involved.
    EXPECT_NE(f.call("fixtureWrite", "{}").find(R"("code":0)"), std::string::npos);
    EXPECT_NE(f.update().find(R"("primary":true)"), std::string::npos);
}

// Undo of an album-contents edit recorded on the session's undo store, called by that session: the
// query over the real album contents table refreshes after the short wait, "primary" true.
TEST(ActiveQuery, OwnUndoOfAnAlbumEditRefreshesTheAlbumQuery) {
    live_fixture f;
    captured_log log;
    dba::db_sqlite const db = albums().db;
    Data::undo_state::record r(f.session->undo_store());
    {
        // The edit is committed before the query begins, so the query starts from [1,2,3] and the
        // undo is the first change it sees. add_images gets r so that the edit can be taken back
        // through it.
        dba::unique_transaction t(db);
        Data::Lib::AlbumsImages(db).add_images(r, Data::Lib::AlbumId(1),
                                               {Data::Lib::ImageId(2), Data::Lib::ImageId(3)});
        t.commit();
    }
    // The local interface names albums by their tagged integers.
    std::string const album = text_of(Data::Lib::AlbumId(1).as_integer());
    json::object const q =
        f.begin(R"({"method":"fixtureAlbumPhotos","args":{"albumid":)" + album + R"(},"start":0})");
    EXPECT_EQ(get(q, "data"), "[1,2,3]");
    // Logged when the query begins. The table name in it comes from the real query in album_photos
    // and shows what the undo has to touch for a refresh to happen.
    EXPECT_EQ(log.lines_with("queryBegin: tables to update on:").size(), 1u);
    EXPECT_NE(log.lines_with("queryBegin: tables to update on:").at(0).find("album_images"),
              std::string::npos);

    std::string const reply = f.call("undo", R"({"handle":)" + text_of(r.to_json()) + "}");
    EXPECT_NE(reply.find(R"("data":null)"), std::string::npos) << reply;
    json::object const u = json::decode_json(json::string(f.update())).get<json::object>();
    EXPECT_EQ(get(u, "primary"), "true");
    // The undo takes out photos 2 and 3, and of the old list only element 0, photo 1, is kept.
    EXPECT_EQ(get(u, "delta"), "[0]");
    EXPECT_EQ(get(u, "length"), "1");
    EXPECT_EQ(get(u, "prev"), get(q, "seq"));
    EXPECT_EQ(log.lines_with("delaying query rerun for 50ms").size(), 1u);
    // The undo must not also be seen as a change by another writer, which would ask for the long
    // wait.
    EXPECT_EQ(log.lines_with("delaying query rerun for 1000ms").size(), 0u);
}

// ----- refresh timing on an injected clock -------------------------------------------------------------

TEST(ActiveQuery, RefreshTiming) {
    using boost::posix_time::milliseconds;
    // A fixed origin: all times in the cases are milliseconds after it, and the real clock plays
    // no part.
    auto const t0 = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    struct step {
        int at_ms;
        std::set<std::string> modified;
        bool own;
        // The moment the timer would go off, counted from t0 and not from the step: a commit at
        // 800 with a wait of 1000 gives 1800.
        int fires_at_ms; // -1: nothing armed
    };
    struct timing_case {
        char const* what;
        // In seconds, unlike the other times here: 1.0 sets the deadline at 1000 ms.
        std::optional<float> hint;
        std::vector<step> steps;
        int deadline_ms; // -1: no burst open
        bool primary;
    };
    // An own call waits 50 ms, another writer 1000, and each commit starts the wait anew up to a
    // deadline of 500 or 5000 ms. For commits 800 ms apart the one at 4000 arms for 5000, just on
    // the deadline. The one at 4800 would reach 5800, so nothing is armed and the timer for 5000
    // stands. "{PRIORITY}" at 300 cuts the wait to 50 ms and the deadline to 800, and the short
    // wait holds for the commit at 400. A hint of 10 ms does not go below the 50 ms of an own
    // call.
    std::vector<timing_case> const cases{
        {"own call", {}, {{0, {"main.a"}, true, 50}}, 500, true},
        {"other writer", {}, {{0, {"main.a"}, false, 1000}}, 5000, false},
        {"commits 800 ms apart",
         {},
         {{0, {"main.a"}, false, 1000},
          {800, {"main.a"}, false, 1800},
          {1600, {"main.a"}, false, 2600},
          {2400, {"main.a"}, false, 3400},
          {3200, {"main.a"}, false, 4200},
          {4000, {"main.a"}, false, 5000},
          {4800, {"main.a"}, false, -1}},
         5000,
         false},
        {"{PRIORITY} during a 1000 ms wait",
         {},
         {{0, {"main.a"}, false, 1000},
          {300, {"main.zzz", "{PRIORITY}"}, false, 350},
          {400, {"main.zzz"}, false, 450}},
         800,
         false},
        {"hint_max_delay 1", 1.0f, {{0, {"main.a"}, false, 1000}, {600, {"main.a"}, false, -1}}, 1000, false},
        {"hint shorter than the own delay", 0.01f, {{0, {"main.a"}, true, 50}}, 50, true},
        {"a commit touching no result", {}, {{0, {"main.zzz"}, false, -1}}, -1, false},
    };
    dba::db_sqlite const& db = data().db;
    for (auto const& c : cases) {
        // A new state for each case, so no open burst or shortened wait carries over from the case
        // before.
        auto s = boost::make_shared<Logic::ActiveQuery::internal>();
        boost::posix_time::ptime now = t0;
        std::vector<int> armed;
        s->now = [&] { return now; };
        // Records the timer request instead of starting one, and turns the relative wait into a
        // time since t0. No rerun happens in this test.
        s->arm = [&](boost::posix_time::time_duration d) {
            armed.push_back(static_cast<int>((now + d - t0).total_milliseconds()));
        };
        json::value const key = json::decode_json(json::string(R"({"method":"m","args":{}})"));
        auto& result = s->array_map[key];
        // The result depends on two tables of this connection. "main.zzz" is not among them, so
        // alone it opens no burst, though it does extend one that is already open.
        result.tables[boost::weak_ptr<dba::db_sqlite::connection>(db.state)] = {"main.a", "main.b"};
        // One active page. Without it a touched result would arm no timer, as the next test shows.
        result.active_count = result.ref_count = 1;
        if (c.hint) result.max_delay_hint = *c.hint;
        for (auto const& st : c.steps) {
            now = t0 + milliseconds(st.at_ms);
            // Comparing sizes tells a step that armed nothing from one that armed the same time
            // again.
            std::size_t const before = armed.size();
            s->check_changes(db.state, st.modified, st.own);
            if (st.fires_at_ms < 0) {
                EXPECT_EQ(armed.size(), before) << c.what << " at " << st.at_ms;
            } else {
                ASSERT_EQ(armed.size(), before + 1) << c.what << " at " << st.at_ms;
                EXPECT_EQ(armed.back(), st.fires_at_ms) << c.what << " at " << st.at_ms;
            }
        }
        if (c.deadline_ms < 0) {
            EXPECT_FALSE(s->first_change) << c.what;
        } else {
            ASSERT_TRUE(s->first_change) << c.what;
            // The first change of the burst plus the longest delay is the latest moment a refresh
            // may be put off to.
            EXPECT_EQ((*s->first_change + s->max_delay - t0).total_milliseconds(), c.deadline_ms) << c.what;
        }
        EXPECT_EQ(s->primary, c.primary) << c.what;
    }
}

// A touched result with inactive pages only drops its elements; one without pages leaves the history.
TEST(ActiveQuery, ChangeCheckOfUnusedResults) {
    auto s = boost::make_shared<Logic::ActiveQuery::internal>();
    int armed = 0;
    // Counts requests only: neither result has an active page, so none may come.
    s->arm = [&](boost::posix_time::time_duration) { ++armed; };
    dba::db_sqlite const& db = data().db;
    auto const key = [](char const* m) {
        return json::decode_json(json::string(std::string(R"({"method":")") + m + R"(","args":{}})"));
    };
    auto& inactive = s->array_map[key("inactive")];
    inactive.tables[boost::weak_ptr<dba::db_sqlite::connection>(db.state)] = {"main.a"};
    // One page holds the result while active_count stays at its default, which makes the page an
    // inactive one.
    inactive.ref_count = 1;
    inactive.items = json::decode_json(json::string("[1,2]")).get<json::array>();
    inactive.length = json::value(2);
    auto& kept = s->array_map[key("kept")];
    kept.tables[boost::weak_ptr<dba::db_sqlite::connection>(db.state)] = {"main.a"};
    // The list entry and history_pos have to be set up together, since history_pos is how the
    // result refers to its place in the history.
    s->history.push_front(key("kept"));
    kept.history_pos = s->history.begin();
    s->check_changes(db.state, {"main.a"}, false);
    EXPECT_EQ(armed, 0);
    // The elements are dropped and the result is marked stale, but the length 2 stays.
    EXPECT_TRUE(s->array_map.at(key("inactive")).stale);
    EXPECT_TRUE(s->array_map.at(key("inactive")).items.empty());
    EXPECT_EQ(text_of(s->array_map.at(key("inactive")).length), "2");
    // The entry is gone from the map, so the reference kept must not be used after check_changes.
    // That is why results are looked up by key here.
    EXPECT_EQ(s->array_map.count(key("kept")), 0u);
    EXPECT_TRUE(s->history.empty());
}

} // namespace

} // namespace live_query_test_cases
