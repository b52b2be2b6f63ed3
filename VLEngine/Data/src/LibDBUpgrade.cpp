// The schema upgrade that runs whenever a library database opens: a copy of the old file, the schema of
// every registered table brought up to date, the data steps that repair what older versions left, two
// invariants, the new version, and the clean-up, settings report and compaction of every open. All of
// it runs in one unique transaction, so a failure leaves the file as it was (the copy excepted).

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types_c.h>

#include "Data/ConfigKeys.hpp"
#include "Data/Identity.hpp"
#include "Data/Keys.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "applog/logger.hpp"
#include "comm/state.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "dba/undo_table.hpp"
#include "sqlite/db.hpp"
#include "json/json_decoder.hpp"

namespace Data {

using applog::log_level;
namespace fs = std::filesystem;

namespace {

// Libraries below this version need the data steps of the album and group refresh, which this engine
// does not run; such a library with content is refused before anything is written.
constexpr int oldest_upgradable_version = 21;
// The upgrade's step count is total_base - v; the "complete" values of the fixed steps are offsets from it.
constexpr int total_base = LibDB::version + 6;

struct upgrade_state {
    bool has_content = false;
    int from_version = 0;
    json::object progress;
};

void report(upgrade_state& s, int complete, char const* step) {
    s.progress[json::string(Keys::complete)] = json::value(static_cast<long long>(complete));
    s.progress[json::string(Keys::step)] = json::value(json::string(step));
    comm::state::send_call_status(json::value(s.progress));
}

// The step gate: a data step of version V runs on a library with content older than V.
bool upgrade_step(upgrade_state& s, int V, char const* text, bool condition = true) {
    if (!s.has_content || s.from_version >= V || !condition) return false;
    APPLOG(log_level::info) << "LibDB: " << text;
    report(s, V - s.from_version + 1, text);
    return true;
}

// The registered table of that qualified name; a missing one is a programming error.
dba::table& registered(dba::db_sqlite const& db, std::string const& name) {
    boost::shared_ptr<dba::table> t = db.find_table(name);
    if (!t) throw dba::logic_error("table " + name + " is not registered");
    return *t;
}

// Runs one write statement through the table's executor (logged like every table write) and records the
// table, and what its triggers change, as modified.
unsigned write(dba::db_sqlite const& db, std::string const& table_name, std::string const& sql) {
    unsigned const n = registered(db, table_name).exec(sql);
    std::set<std::string> visited;
    db.table_modified(table_name, visited);
    return n;
}

// Rows of a query on the current unique transaction's write handle.
template <class F> void for_each_row(dba::db_sqlite const& db, std::string const& sql, F&& f) {
    sqlite::stmt s = db.current_write_handle().prepare(sql);
    while (sqlite::step(s))
        f(s);
}

long long count_of(dba::db_sqlite const& db, std::string const& sql) {
    long long n = 0;
    for_each_row(db, sql, [&](sqlite::stmt const& s) { n = sqlite::column_int64(s, 0); });
    return n;
}

// The side tables whose absence sends a current library through the full path, which makes them again.
// Beyond the three the version check needs, the template table and the other photo-mail tables: a lost
// "templates.db" would otherwise come back empty and every face detection would fail on the missing
// table.
bool side_tables_exist(dba::db_sqlite const& db) {
    static std::pair<char const*, char const*> const tables[] = {
        {"faces", "face_extracted"},         {"images", "image_thumbnails"}, {"quiverly", "quiverly_emails"},
        {"templates", "face_templates"},     {"quiverly", "quiverly_files"}, {"quiverly", "quiverly_thumbs"},
        {"quiverly", "quiverly_email_files"}};
    // A stand-alone file has none of them registered and no side database attached to ask.
    for (auto const& [schema, name] : tables)
        if (!db.find_table(std::string(schema) + "." + name) || !db.table_exists(schema, name)) return false;
    return true;
}

void copy_old_library(upgrade_state& s, fs::path const& folder) {
    report(s, 0, "backup old database");
    fs::path const data = folder / Identity::library_data_folder;
    fs::path const copy = data / ("library-" + std::to_string(s.from_version) + ".db");
    // A copy left by an earlier, failed upgrade holds the file as it was before any attempt.
    if (fs::exists(copy)) return;
    APPLOG(log_level::info) << "LibDB: backing up old library to " << copy.string();
    fs::copy_file(data / Identity::library_db_file, copy, fs::copy_options::none);
}

// Data step of version 23: face boxes were stored by their top-left corner, and without the rotation
// of the photo's edits.
void face_boxes_from_corner_to_centre(dba::db_sqlite const& db) {
    write(db, "main.faces",
          "UPDATE main.faces SET bbox_x=bbox_x+bbox_w/2,bbox_y=bbox_y+bbox_h/2 WHERE bbox_w IS NOT NULL AND "
          "bbox_x IS NOT NULL AND bbox_y IS NOT NULL AND bbox_h IS NOT NULL;");
    struct turned {
        long long faceid;
        double rotate;
        long long w, h;
    };
    std::vector<turned> rows;
    for_each_row(
        db,
        "SELECT f.faceid,i.image_width,i.image_height,i.manipulations,f.bbox_w,f.bbox_h FROM main.faces "
        "f JOIN main.images i ON f.imageid=i.imageid WHERE f._df IS NULL AND i.manipulations<>'[]' AND "
        "f.bbox_x IS NOT NULL AND f.bbox_y IS NOT NULL AND f.bbox_w IS NOT NULL AND f.bbox_h IS NOT "
        "NULL ORDER BY f.faceid;",
        [&](sqlite::stmt const& s) {
            std::string text;
            sqlite::column_text(text, s, 3);
            json::array const list =
                text.empty() ? json::array() : json::decode_json(json::string(text)).get<json::array>();
            CvSize const size{sqlite::column_int(s, 1), sqlite::column_int(s, 2)};
            double r = total_rotation(size, list);
            turned t{sqlite::column_int64(s, 0), -r, sqlite::column_int64(s, 4), sqlite::column_int64(s, 5)};
            while (r < 0)
                r += 180;
            while (r > 180)
                r -= 180;
            if (45 < r && r < 135) std::swap(t.w, t.h);
            rows.push_back(t);
        });
    Lib::Faces faces(db);
    for (auto const& t : rows) {
        faces.bbox_w.set(static_cast<int>(t.w));
        faces.bbox_h.set(static_cast<int>(t.h));
        faces.bbox_rotate.set(static_cast<float>(t.rotate));
        faces.updateWhere(faces.faceid == Lib::FaceId(t.faceid));
    }
}

// Data step of version 29: templates of the older recognition library cannot be used any more.
void delete_old_templates(dba::db_sqlite const& db) {
    Lib::Images images(db);
    images.processed.set(Lib::Images::pending);
    images.updateWhere(images.processed == Lib::Images::detected);
    Lib::Faces faces(db);
    faces.dirty_sem.set_null();
    faces.updateWhere(dba::sql_boolean(true));
    // A stand-alone file has no template database attached.
    if (db.find_table("templates.face_templates")) {
        Lib::FaceTemplates templates(db);
        templates.deleteWhere(dba::sql_boolean(true));
    }
}

// A child album has its parent's type. Each pass hands the type one level down; a tree needs fewer
// passes than it has albums, so more passes mean a parent cycle whose albums differ in type.
void align_album_types(dba::db_sqlite const& db) {
    APPLOG(log_level::info) << "LibDB: ensure parent and child albums have same type";
    std::string const differing =
        "SELECT p.album_type,c.albumid FROM main.albums c JOIN main.albums p ON c.album_parentid=p.albumid "
        "WHERE c._df IS NULL AND p._df IS NULL AND p.album_type<>c.album_type ORDER BY c.albumid;";
    long long const album_count = count_of(db, "SELECT count(*) FROM main.albums;");
    Lib::Albums albums(db);
    for (long long pass = 0;; ++pass) {
        std::vector<std::pair<std::string, long long>> rows;
        for_each_row(db, differing, [&](sqlite::stmt const& s) {
            std::string type;
            sqlite::column_text(type, s, 0);
            rows.emplace_back(std::move(type), sqlite::column_int64(s, 1));
        });
        if (rows.empty()) return;
        if (pass >= album_count) {
            APPLOG(log_level::error) << "LibDB: album parent cycle: " << rows.size()
                                     << " albums keep a type that differs from their parent's";
            return;
        }
        for (auto const& [type, albumid] : rows) {
            albums.album_type.set(type);
            albums.updateWhere(albums.albumid == Lib::AlbumId(albumid));
        }
    }
}

void update_presence(dba::db_sqlite const& db) {
    APPLOG(log_level::info) << "LibDB: updating present flag in images table";
    write(db, "main.images",
          "UPDATE main.images SET present=EXISTS(SELECT 1 FROM main.image_files WHERE "
          "image_files.imageid=images.imageid);");
}

// Every live person has exactly one local external id.
void check_external_persons(dba::db_sqlite const& db) {
    APPLOG(log_level::info) << "LibDB: check external_persons invariant";
    long long const doubled =
        count_of(db, "SELECT count(*) FROM (SELECT personid FROM main.external_persons WHERE local_flag=1 "
                     "GROUP BY personid HAVING count(externalid)<>1);");
    long long const missing = count_of(
        db, "SELECT count(*) FROM main.persons WHERE _df IS NULL AND personid NOT IN (SELECT personid "
            "FROM main.external_persons WHERE local_flag=1 AND personid IS NOT NULL);");
    if (doubled != 0 || missing != 0) {
        APPLOG(log_level::error) << "LibDB: invariant violation";
        throw std::runtime_error("library database invariant violation");
    }
}

// "db/soft_delete_count" as the clean-up reads it: a missing or non-integer value counts as 1.
long long soft_delete_count(dba::db_sqlite const& db) {
    json::value const v = Lib::Config(db).getValue(Lib::ConfigKeys::db_soft_delete_count, json::value());
    return v.is_type<long long>() ? v.get<long long>() : 1;
}

void cleanup_deleted_records(dba::db_sqlite const& db) {
    for (char const* name : {"main.albums", "main.faces", "main.persons", "main.groups"}) {
        auto* t = dynamic_cast<dba::undo_table*>(&registered(db, name));
        if (!t) throw dba::logic_error(std::string("table ") + name + " is not an undo table");
        t->purgeDeleted();
    }
    Lib::Config(db).setValue(Lib::ConfigKeys::db_soft_delete_count, json::value(0LL));
}

void report_pragmas(dba::db_sqlite const& db) {
    static char const* const names[] = {
        "auto_vacuum", "cache_size",     "default_cache_size", "encoding",
        "fullfsync",   "journal_mode",   "legacy_file_format", "locking_mode",
        "page_size",   "max_page_count", "read_uncommitted",   "recursive_triggers",
        "synchronous", "temp_store",     "freelist_count",     "page_count"};
    constexpr std::size_t count = sizeof names / sizeof names[0];
    std::string values[count];
    for (std::size_t i = count; i-- > 0;)
        values[i] = db.get_pragma(names[i]);
    std::string text = "LibDB: sqlite pragmas";
    for (std::size_t i = 0; i < count; ++i)
        text += "\n  " + std::string(names[i]) + ": " + values[i];
    APPLOG(log_level::info) << text;
}

} // namespace

void LibDB::upgrade(dba::db_sqlite const& db, fs::path const& folder) {
    dba::unique_transaction t(db);
    int const v = db.get_user_version();
    if (v > version) throw std::runtime_error("library version is too new (we cannot handle it)");
    upgrade_state s;
    s.from_version = v;
    s.progress[json::string(Keys::action)] = json::value(json::string("LibraryDatabaseUpgrade"));
    bool const full = v != version || !side_tables_exist(db);
    bool compact = false;
    if (!full) {
        APPLOG(log_level::info) << "LibDB: version " << version;
        db.create_temporary_tables();
        // Libraries written before the album-permission rows cascaded with their album get the current
        // delete triggers of the albums table.
        registered(db, "main.albums").updateTriggers();
    } else {
        s.has_content = db.table_exists("main", "faces");
        if (s.has_content && v < oldest_upgradable_version)
            throw std::runtime_error("library version " + std::to_string(v) +
                                     " is too old: this engine upgrades libraries from version " +
                                     std::to_string(oldest_upgradable_version) + " on");
        s.progress[json::string(Keys::total)] = json::value(static_cast<long long>(total_base - v));
        if (v >= 3 && v <= version - 1 && s.has_content && !folder.empty()) copy_old_library(s, folder);
        report(s, 1, "upgrade schema");
        APPLOG(log_level::info) << "LibDB: upgrading from version " << v << " to version " << version;
        db.update_schema();
        if (upgrade_step(s, 23, "adjusting face bounding boxes")) face_boxes_from_corner_to_centre(db);
        if (upgrade_step(s, 29, "delete v4.x visimark templates")) delete_old_templates(db);
        report(s, total_base - 4 - v, "correcting invariants");
        db.fill_defaults();
        align_album_types(db);
        update_presence(db);
        check_external_persons(db);
        db.set_user_version(version);
        APPLOG(log_level::info) << "LibDB: db upgraded to version " << version;
    }
    bool const old = v <= version - 1;
    if (old || soft_delete_count(db) != 0) {
        if (old) report(s, total_base - 3 - v, "cleanup deleted records");
        cleanup_deleted_records(db);
    }
    write(db, "main.not_persons",
          "DELETE FROM main.not_persons WHERE faceid IN (SELECT faceid FROM main.faces WHERE personid IS NOT "
          "NULL);");
    report_pragmas(db);
    if (old) report(s, total_base - 2 - v, "commit changes");
    t.commit();
    if (compact) {
        if (old) report(s, total_base - 1 - v, "compacting database");
        APPLOG(log_level::info) << "DB EXEC VACUUM";
        db.vacuum();
    }
    if (old) report(s, total_base - v, "upgrade complete");
}

} // namespace Data
