// The face view of the interface on a library of 50,000 faces on 5,000 photos (a tenth of them not
// present) and 500 persons: three tenths person faces, a tenth manual tags, three tenths suggested faces
// with their confidence and three tenths unknown faces, most of them in clusters of varied sizes.
// "getFaceDetails" with "Details" 3, "Order" ["type", "-confidence", "cluster"] and a "ClusterLock" on a
// local session, against the same rows read through the SQLite C API: one JSON object per face holding
// the columns read, kept and sorted in C++ by the same rules (kind, then confidence descending, then
// locked clusters in their places, larger clusters, cluster id and face id) with the same lock kept from
// one iteration to the next. Items are faces listed.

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
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int photos = 5000;
constexpr int persons = 500;
constexpr int clusters = 2000;
constexpr int faces = 50000;

// Every row made by SQL in one transaction. Face i is on photo (i - 1) / 10 + 1; its last digit chooses
// its kind. An unknown face joins a cluster through a quadratic residue, which leaves the clusters of
// unequal sizes (some of one face, some empty) and a few faces without a cluster.
std::string const fill_sql =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(photos) +
    ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
    " present, manipulations) SELECT i, 1, 'h' || i, 4000, 3000, printf('2020%02d%02dT000000', i % 12 + 1,"
    " i % 28 + 1), '20200101T000000', i % 10 != 0, CASE WHEN i % 4 = 0 THEN '[{\"rotate\":90}]' ELSE '[]'"
    " END FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(persons) +
    ") INSERT INTO persons(personid, first_name, last_name, thumb_auto) SELECT i, 'first', 'last ' || i, 1"
    " FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(clusters) +
    ") INSERT INTO face_clusters(clusterid) SELECT i FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(faces) +
    ") INSERT INTO faces(faceid, imageid, personid, suspectid, suspect_conf, clusterid, bbox_x, bbox_y,"
    " bbox_w, bbox_h, bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y, face_width,"
    " face_height, dirty_sem, serial_number) SELECT i, (i - 1) / 10 + 1,"
    " CASE WHEN i % 10 < 4 THEN i * 7 % " +
    std::to_string(persons) +
    " + 1 END,"
    " CASE WHEN i % 10 BETWEEN 4 AND 6 THEN i * 13 % " +
    std::to_string(persons) +
    " + 1 END,"
    " CASE WHEN i % 10 BETWEEN 4 AND 6 THEN (i * 37 % 1000) / 100.0 END,"
    " CASE WHEN i % 10 > 6 AND i * 7919 % 4001 < 3600 THEN (i * 7919 % 4001) * (i * 7919 % 4001) % " +
    std::to_string(clusters) +
    " + 1 END,"
    " 300 + (i % 10) * 300, 500, 200, 240, 7.5, 300 + (i % 10) * 300 - 40.5, 470.5,"
    " 300 + (i % 10) * 300 + 40.5, 468.25, 100, 120, CASE WHEN i % 10 = 3 THEN NULL ELSE 1 END, 0"
    " FROM n;";

struct library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;
    boost::shared_ptr<Logic::LocalUI> session;
    // The faces the view lists: those on present photos, and person faces on missing ones.
    std::size_t listed = 0;

    library() {
        lib = library_bench::make_library(dir.path);
        dba::unique_transaction t(*lib);
        t.read_handle().exec(fill_sql);
        t.commit();
        dba::db_sqlite const db(*lib);
        dba::shared_transaction r(db);
        sqlite3* h = sqlite::detail::sqlite3(r.read_handle().db);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h,
                           "SELECT count(*) FROM faces f JOIN images i ON i.imageid = f.imageid WHERE"
                           " f._df IS NULL AND (i.present OR (f.personid IS NOT NULL AND f.dirty_sem IS NOT"
                           " NULL))",
                           -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) listed = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }
};

library& lib() {
    static library l;
    return l;
}

void BM_face_details_handler(benchmark::State& state) {
    std::string const args =
        R"({"Details":3,"Order":["type","-confidence","cluster"],"ClusterLock":"bench"})";
    library& l = lib(); // the library is built outside the timed part
    std::size_t n = 0;
    for (auto _ : state) {
        json::value const reply = bench_session::call(*l.session, "getFaceDetails", args);
        n = reply.get<json::array>().size();
        benchmark::DoNotOptimize(n);
    }
    if (n != l.listed) state.SkipWithError("wrong number of faces");
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(n));
}
BENCHMARK(BM_face_details_handler)->Unit(benchmark::kMillisecond);

// One face while it is ordered, as the hand-written reader keeps it.
struct raw_face {
    std::uint32_t type = 0;
    long long faceid = 0;
    float confidence = 0;
    std::int32_t lock_position = 0;
    long long cluster = -1;
    std::uint32_t* count = nullptr;
    json::object details;
};

char const* const raw_select =
    "SELECT f.faceid, f.imageid, f.personid, i.present, i.image_date, f.left_eye_x, f.left_eye_y,"
    " f.right_eye_x, f.right_eye_y, f.serial_number, i.image_width, i.image_height, i.manipulations,"
    " f.tag_x, f.tag_y, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h, f.bbox_rotate, f.face_width, f.face_height,"
    " f.suspectid, f.clusterid, f.suspect_conf, f.dirty_sem FROM faces f JOIN images i ON i.imageid ="
    " f.imageid WHERE f._df IS NULL AND (i.present OR (f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL))";

json::value column_value(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
        return json::value(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT:
        return json::value(sqlite3_column_double(s, i));
    case SQLITE_TEXT:
        return json::value(std::string(reinterpret_cast<char const*>(sqlite3_column_text(s, i)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(s, i))));
    default:
        return json::value();
    }
}

// The same rules as the handler: the kind's rank, confidence descending (a suggestion's confidence is
// negated, a person face's is -1000), then the cluster key with its lock positions.
bool raw_less(raw_face const& a, raw_face const& b) {
    if (a.type != b.type) return a.type < b.type;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    if (a.lock_position != b.lock_position) return a.lock_position < b.lock_position;
    std::uint32_t const size_a = a.count ? *a.count : 0;
    std::uint32_t const size_b = b.count ? *b.count : 0;
    if (size_a != size_b) return size_a > size_b;
    if (a.cluster != b.cluster) return a.cluster < b.cluster;
    return a.faceid < b.faceid;
}

json::array raw_face_details(sqlite3* db, std::map<long long, std::int32_t>& positions) {
    static json::string const keys[] = {
        json::string("FaceId"),     json::string("ImageId"),    json::string("PersonId"),
        json::string("Present"),    json::string("ImageDate"),  json::string("LeftEyeX"),
        json::string("LeftEyeY"),   json::string("RightEyeX"),  json::string("RightEyeY"),
        json::string("SN"),         json::string("ImageWidth"), json::string("ImageHeight"),
        json::string("Edits"),      json::string("TagX"),       json::string("TagY"),
        json::string("BoxX"),       json::string("BoxY"),       json::string("BoxW"),
        json::string("BoxH"),       json::string("BoxRotate"),  json::string("FaceWidth"),
        json::string("FaceHeight"), json::string("SuspectIds"), json::string("ClusterId")};
    constexpr int detail_columns = 22;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, raw_select, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    std::vector<raw_face> records;
    std::map<long long, std::uint32_t> cluster_counts;
    while (sqlite3_step(s) == SQLITE_ROW) {
        raw_face d;
        d.faceid = sqlite3_column_int64(s, 0);
        for (int c = 0; c < detail_columns; ++c)
            d.details[keys[c]] = column_value(s, c);
        bool const has_person = sqlite3_column_type(s, 2) != SQLITE_NULL;
        bool const detected = sqlite3_column_type(s, 25) != SQLITE_NULL;
        if (has_person) {
            d.type = detected ? 3 : 4;
            d.confidence = -1000.0f;
        } else if (sqlite3_column_type(s, 22) != SQLITE_NULL) {
            d.type = 2;
            d.confidence = -static_cast<float>(sqlite3_column_double(s, 24));
            d.details[keys[22]] = json::value(json::array{column_value(s, 22)});
        } else {
            d.type = 1;
            d.details[keys[22]] = json::value(json::array());
            if (sqlite3_column_type(s, 23) != SQLITE_NULL) {
                d.cluster = sqlite3_column_int64(s, 23);
                d.details[keys[23]] = json::value(d.cluster);
                if (auto const it = positions.find(d.cluster); it != positions.end())
                    d.lock_position = it->second;
            }
        }
        records.push_back(std::move(d));
    }
    sqlite3_finalize(s);
    // The counters are taken once every record is in place.
    for (raw_face const& d : records)
        if (d.cluster >= 0) ++cluster_counts[d.cluster];
    std::vector<raw_face*> ordered;
    ordered.reserve(records.size());
    for (raw_face& d : records) {
        if (d.cluster >= 0) d.count = &cluster_counts[d.cluster];
        ordered.push_back(&d);
    }
    std::sort(ordered.begin(), ordered.end(),
              [](raw_face const* a, raw_face const* b) { return raw_less(*a, *b); });

    std::size_t const n = ordered.size();
    std::size_t lock_point = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t* const count = ordered[i]->count;
        if (!count) continue;
        if (*count <= 1)
            *count = 2;
        else
            lock_point = i + 1;
    }
    for (std::size_t i = lock_point; i < n; ++i)
        if (ordered[i]->count) *ordered[i]->count = 0;
    for (std::size_t i = 0; i < lock_point; ++i)
        if (ordered[i]->cluster >= 0)
            positions.emplace(ordered[i]->cluster, static_cast<std::int32_t>(static_cast<long long>(i) -
                                                                             static_cast<long long>(n)));

    json::array reply;
    reply.reserve(n);
    for (raw_face* d : ordered) {
        if (d->count && *d->count <= 1) d->details.erase(keys[23]);
        reply.push_back(json::value(std::move(d->details)));
    }
    return reply;
}

void BM_face_details_raw_sql(benchmark::State& state) {
    library& l = lib();
    // The library's own connection, reached as a hand-written reader would use it: its sqlite3 handle.
    dba::db_sqlite const db(*l.lib);
    std::map<long long, std::int32_t> positions;
    std::size_t n = 0;
    for (auto _ : state) {
        dba::shared_transaction t(db);
        json::array const reply = raw_face_details(sqlite::detail::sqlite3(t.read_handle().db), positions);
        n = reply.size();
        benchmark::DoNotOptimize(n);
    }
    if (n != l.listed) state.SkipWithError("wrong number of faces");
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(n));
}
BENCHMARK(BM_face_details_raw_sql)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("getFaceDetails, 50,000 faces, details 3, locked clusters", "BM_face_details_handler",
             "BM_face_details_raw_sql", "time", "within 3");

BENCHMARK_MAIN();
