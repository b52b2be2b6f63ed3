// The person list of the interface on a library of 2,000 persons and 100,000 faces on 10,000 photos (a
// tenth of them not present): "people" with "requestedDetails" 3 and "Order" ["-count", "lastname"] on a
// local session, against the same answer built from hand-written SQL through the SQLite C API: the persons
// in last-name order, their external ids, three grouped counts (confirmed, manual and suggested faces)
// and a stable sort by total in C++. Items are persons listed.

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "Logic/LocalUI.hpp"
#include "bench_rows.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "session_call.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

#include <boost/pointer_cast.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Ids in each table run from 1 to these numbers without gaps, so a random pick between 1 and the
// constant always names an existing row.
constexpr int persons = 2000;
constexpr int photos = 10000;
constexpr int faces = 100000;

// Mixed upper and lower case makes the case-blind ordering matter: byte order would put "Clark"
// before "baker". The ten entries match pick(0, 9) in the constructor.
char const* const names[] = {"Adams", "baker", "Clark", "davis", "Evans",
                             "frost", "Green", "hill",  "Irwin", "jones"};

// Members are destroyed in reverse order, so the session and the library pointer are released
// before the directory object goes.
struct library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;
    boost::shared_ptr<Logic::LocalUI> session;

    library() {
        lib = library_bench::make_library(dir.path);
        // The fixed seed gives repeated runs of one build the same rows, which keeps their times
        // comparable.
        std::mt19937 rng(73);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // One string collects a multi-row INSERT per table; the first row of each goes without the
        // leading comma. Photos and persons come before the external ids and faces that refer to
        // them.
        std::string sql =
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
            " add_date, present) VALUES ";
        // Every tenth photo (10, 20, ... 10000) gets present 0, which makes 1,000 absent photos.
        for (int i = 1; i <= photos; ++i)
            sql += (i > 1 ? ",(" : "(") + std::to_string(i) + ",1,'h" + std::to_string(i) +
                   "',100,100,'20200101T000000','20200101T000000'," + (i % 10 ? "1)" : "0)");
        sql += ";INSERT INTO persons(personid, first_name, last_name, thumb_auto) VALUES ";
        for (int p = 1; p <= persons; ++p)
            sql += (p > 1 ? ",(" : "(") + std::to_string(p) + ",'first " + std::to_string(pick(0, 99999)) +
                   "','" + names[pick(0, 9)] + " " + std::to_string(pick(0, 99)) + "',1)";
        sql += ";INSERT INTO external_persons(externalid, personid, local_flag) VALUES ";
        // Each person has a "vl:" id and every third one a "facebook:" id too: person 3 gets
        // "vl:3" and "facebook:3", person 4 only "vl:4".
        for (int p = 1; p <= persons; ++p) {
            sql += (p > 1 ? ",('vl:" : "('vl:") + std::to_string(p) + "'," + std::to_string(p) + ",1)";
            if (p % 3 == 0) sql += ",('facebook:" + std::to_string(p) + "'," + std::to_string(p) + ",0)";
        }
        sql += ";INSERT INTO faces(faceid, imageid, personid, suspectid, dirty_sem) VALUES ";
        for (int f = 1; f <= faces; ++f) {
            // Ten equally likely kinds set the mix: 0 to 4 give about 50,000 confirmed faces, 5
            // about 10,000 manual, 6 to 8 about 30,000 suggested, and 9 about 10,000 with no
            // person at all.
            int const kind = pick(0, 9);
            std::string const person = std::to_string(pick(1, persons));
            std::string row;
            if (kind < 5) // confirmed
                row = person + ",NULL,0";
            else if (kind == 5) // manual
                row = person + ",NULL,NULL";
            else if (kind < 9) // suggested
                row = "NULL," + person + ",0";
            else
                row = "NULL,NULL,0";
            sql += (f > 1 ? ",(" : "(") + std::to_string(f) + "," + std::to_string(pick(1, photos)) + "," +
                   row + ")";
        }
        // All rows go in under one transaction, and the session is created only after the commit.
        dba::unique_transaction t(*lib);
        t.read_handle().exec(sql + ";");
        t.commit();
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }

    json::value call(std::string const& method, std::string const& args) {
        return bench_session::call(*session, method, args);
    }
};

// Built on the first call and then shared, so both benchmarks read the same rows.
library& lib() {
    static library l;
    return l;
}

void BM_people_handler(benchmark::State& state) {
    std::string const args = R"({"requestedDetails":3,"Order":["-count","lastname"]})";
    lib(); // the library is built outside the timed part
    std::size_t n = 0;
    for (auto _ : state) {
        // The reply is also destroyed inside the loop, so releasing it counts in the time, as it
        // does on the raw SQL side.
        json::value const reply = lib().call("people", args);
        n = reply.get<json::array>().size();
        benchmark::DoNotOptimize(n);
    }
    // Looks at the last reply only; a wrong count marks the run as an error, so a short answer
    // can't pass for a fast one.
    if (n != persons) state.SkipWithError("wrong number of persons");
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(n));
}
BENCHMARK(BM_people_handler)->Unit(benchmark::kMillisecond);

// The statement's rows as (id, count).
std::map<long long, long long> grouped_counts(sqlite3* db, char const* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    std::map<long long, long long> out;
    // Column 0 is the GROUP BY key, so an id comes up once and emplace never meets a duplicate.
    while (sqlite3_step(s) == SQLITE_ROW)
        out.emplace(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
    sqlite3_finalize(s);
    return out;
}

// SQL NULL becomes a JSON null, distinct from an empty string. The text is copied because SQLite's
// pointer is valid only until the statement moves on.
json::value text_column(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return json::value();
    return json::value(std::string(reinterpret_cast<char const*>(sqlite3_column_text(s, i)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
}

// Packs a row id and a tag into one number, the tag in the low four bits, so it must lie between 0
// and 15: id 3 with tag 7 gives 55. NULL stays null.
json::value id_column(sqlite3_stmt* s, int i, int tag) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return json::value();
    return json::value(sqlite3_column_int64(s, i) * 16 + tag);
}

// Reads the counts and external ids into maps first, then walks the persons once and looks each
// one up, and finally reorders the finished objects by total.
json::array raw_people(sqlite3* db) {
    // There is no test of present here, unlike in the two counts below: a confirmed face on absent
    // photo 10 still counts, a manual or suggested one there does not. A non-NULL dirty_sem
    // separates confirmed from manual.
    std::map<long long, long long> const confirmed = grouped_counts(
        db, "SELECT f.personid, COUNT(f.faceid) FROM faces f JOIN images i ON i.imageid = f.imageid WHERE "
            "f._df IS NULL AND f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL GROUP BY f.personid");
    std::map<long long, long long> const manual = grouped_counts(
        db,
        "SELECT f.personid, COUNT(f.faceid) FROM faces f JOIN images i ON i.imageid = f.imageid WHERE "
        "f._df IS NULL AND f.personid IS NOT NULL AND f.dirty_sem IS NULL AND i.present GROUP BY f.personid");
    std::map<long long, long long> const suggested = grouped_counts(
        db, "SELECT f.suspectid, COUNT(f.faceid) FROM faces f JOIN images i ON i.imageid = f.imageid WHERE "
            "f._df IS NULL AND f.suspectid IS NOT NULL AND i.present GROUP BY f.suspectid");

    // The second sort key puts each person's ids in text order, so "facebook:3" comes before
    // "vl:3" in the reply.
    std::map<long long, std::vector<std::string>> externals;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT personid, externalid FROM external_persons ORDER BY personid, externalid",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
        externals[sqlite3_column_int64(s, 0)].emplace_back(
            reinterpret_cast<char const*>(sqlite3_column_text(s, 1)));
    sqlite3_finalize(s);

    // The last-name order set here survives as the tie-break of the stable sort further down.
    sqlite3_prepare_v2(
        db,
        "SELECT personid, first_name, last_name, serial_number, thumbid, thumb_auto, "
        "thumb_jpeg IS NOT NULL FROM persons WHERE _df IS NULL ORDER BY last_name COLLATE NOCASE",
        -1, &s, nullptr);
    json::array reply;
    std::vector<long long> totals;
    // GROUP BY returns no row for a person without such faces, so a missing id means zero.
    auto const count_of = [](std::map<long long, long long> const& m, long long id) {
        auto it = m.find(id);
        return it == m.end() ? 0LL : it->second;
    };
    while (sqlite3_step(s) == SQLITE_ROW) {
        long long const id = sqlite3_column_int64(s, 0);
        json::object o;
        o[json::string("PersonId")] = json::value(id * 16 + 9);
        o[json::string("FirstName")] = text_column(s, 1);
        o[json::string("LastName")] = text_column(s, 2);
        o[json::string("SN")] = json::value(sqlite3_column_int64(s, 3));
        // True when either a thumbnail id or a stored JPEG exists; column 6 is the 0 or 1 of the
        // IS NOT NULL test.
        o[json::string("Thumbnail")] =
            json::value(sqlite3_column_type(s, 4) != SQLITE_NULL || sqlite3_column_int(s, 6));
        o[json::string("ThumbnailId")] = id_column(s, 4, 7);
        o[json::string("ThumbnailAuto")] = json::value(sqlite3_column_int(s, 5) != 0);
        json::array ids;
        json::value facebook;
        for (std::string const& e : externals[id]) {
            // Takes the first id with the nine-character prefix and cuts the prefix off:
            // "facebook:3" gives "3". Without one the value stays null.
            if (facebook.is_null() && e.compare(0, 9, "facebook:") == 0) facebook = json::value(e.substr(9));
            ids.push_back(json::value(e));
        }
        o[json::string("ExternalIds")] = json::value(std::move(ids));
        o[json::string("FacebookID")] = std::move(facebook);
        long long const c = count_of(confirmed, id), m = count_of(manual, id), g = count_of(suggested, id);
        o[json::string("ConfirmedCount")] = json::value(c);
        o[json::string("ManualCount")] = json::value(m);
        o[json::string("SuspectCount")] = json::value(g);
        o[json::string("PrimeSuspectCount")] = json::value(g);
        o[json::string("SecondarySuspectCount")] = json::value(0LL);
        // Suggested faces are left out of the sort key: 20 confirmed, 4 manual and 15 suggested
        // give 24. An entry is pushed here for each object pushed to reply, so both share an
        // index.
        totals.push_back(c + m);
        reply.push_back(json::value(std::move(o)));
    }
    sqlite3_finalize(s);
    std::vector<std::size_t> order(reply.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts indices, not objects, with the larger total first. Totals 3, 7, 3 give the order 1, 0,
    // 2: the equal ones keep their last-name order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return totals[b] < totals[a]; });
    json::array sorted;
    sorted.reserve(reply.size());
    // Each index occurs exactly once in order, so no object is moved from twice.
    for (std::size_t i : order)
        sorted.push_back(std::move(reply[i]));
    return sorted;
}

void BM_people_raw_sql(benchmark::State& state) {
    // The library's own connection, reached as a hand-written reader would use it: its sqlite3 handle.
    dba::db_sqlite const db(*lib().lib);
    std::size_t n = 0;
    for (auto _ : state) {
        // One shared transaction spans all five statements of an answer, and opening and ending it
        // is part of the time.
        dba::shared_transaction t(db);
        json::array const reply = raw_people(sqlite::detail::sqlite3(t.read_handle().db));
        n = reply.size();
        benchmark::DoNotOptimize(n);
    }
    if (n != persons) state.SkipWithError("wrong number of persons");
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(n));
}
BENCHMARK(BM_people_raw_sql)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("people, details 3, by count", "BM_people_handler", "BM_people_raw_sql", "time", "within 2");

BENCHMARK_MAIN();
