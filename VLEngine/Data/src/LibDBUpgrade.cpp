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
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_Persons.hpp"
#include "applog/logger.hpp"
#include "comm/state.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "dba/undo_table.hpp"
#include "sqlite/db.hpp"
#include "stdext/binary.hpp"
#include "json/json_decoder.hpp"

namespace Data {

using applog::log_level;
namespace fs = std::filesystem;

namespace {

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

// Runs one data step whose failure the upgrade survives: the step is abandoned where it failed, what it
// wrote before stays in the transaction, and a WARNING line names it.
template <class F> void tolerant(char const* what, F&& step) {
    try {
        step();
    } catch (std::exception const& e) {
        APPLOG(log_level::warning) << "LibDB: " << what << e.what();
    }
}

// One statement on the write handle of the running unique transaction, logged as the layer logs its
// writes; `target` is recorded as modified.
int exec_logged(dba::db_sqlite const& db, std::string const& target, std::string const& sql) {
    APPLOG(log_level::info) << "DB EXEC " << sql;
    int const n = db.current_write_handle().exec(sql);
    APPLOG(log_level::info) << "DB " << n << " rows affected";
    db.table_modified(target);
    return n;
}

// Data step of version 4: faces that nobody named and whose eyes were never found cannot be used by
// recognition; photos that have faces count as processed.
void fix_face_invariants(dba::db_sqlite const& db) {
    Lib::Faces faces(db);
    // Released at once: the rows are purged with the other deleted records.
    faces.deleteWhere(faces.personid.isNull() && (faces.left_eye_x.isNull() || faces.left_eye_y.isNull() ||
                                                  faces.right_eye_x.isNull() || faces.right_eye_y.isNull()));
    Lib::Images images(db);
    Lib::Faces with_faces(db);
    images.processed.set(Lib::Images::pending);
    images.updateWhere(images.imageid.in(dba::subquery(dba::select(with_faces.imageid))) &&
                       images.processed.isNull());
}

// The faces table of the oldest layout, which kept each face's JPEG and recognition prototype.
class faces_with_images : public Lib::Faces {
  public:
    using Lib::Faces::Faces;
    dba::column<stdx::binary> face_jpeg{this, "face_jpeg"};
    dba::column<stdx::binary> prototype{this, "prototype"};
};

// Data step of the oldest layout: face JPEGs move to the extracted-faces database; the prototypes of the
// old recognition library are dropped.
void move_faces_out_of_main_table(dba::db_sqlite const& db) {
    exec_logged(db, "faces.face_extracted",
                "INSERT INTO faces.face_extracted (faceid,serial_number,extracted_face) SELECT "
                "faceid,0,face_jpeg FROM faces WHERE face_jpeg IS NOT NULL");
    faces_with_images faces(db);
    faces.face_jpeg.set_null();
    faces.prototype.set_null();
    faces.updateWhere(dba::sql_boolean(true), false);
}

// Data step of version 6: a photo without a date takes the date it was added.
void set_image_dates(dba::db_sqlite const& db) {
    Lib::Images images(db);
    images.image_date.value().set_expression(images.add_date);
    images.image_date_precision.set(0u);
    images.updateWhere(images.image_date.isNull());
}

// The persons table of the layouts that kept a person's Facebook id in a column of its own.
class persons_with_facebook_id : public Lib::Persons {
  public:
    using Lib::Persons::Persons;
    dba::column<std::string> facebook_id{this, "facebook_id"};
};

// Data step of version 11: Facebook ids become external ids of their persons.
void move_facebook_ids(dba::db_sqlite const& db) {
    persons_with_facebook_id q(db);
    unsigned const rows = dba::query(dba::select(q.personid, q.facebook_id), q.facebook_id.isNotNull(),
                                     dba::order_list{q.personid});
    for (q.set_row(0); q.current_row() < rows; ++q) {
        Lib::ExternalPersons e(db);
        e.externalid.set("facebook:" + q.facebook_id.get());
        e.personid.set(q.personid.get());
        if (e.insertOrIgnore() == 0)
            APPLOG(log_level::warning) << "LibDB: failed to insert facebook id: " << q.facebook_id.get();
    }
}

// Data step of version 13: extracted faces that are still current for their face move from the main
// database to their own; the old table goes, and the main file is compacted afterwards.
void move_extracted_faces(dba::db_sqlite const& db) {
    exec_logged(db, "faces.face_extracted",
                "INSERT INTO faces.face_extracted (faceid,serial_number,extracted_face) SELECT "
                "faces.faceid,serial_number,extracted_face FROM main.faces NATURAL JOIN main.face_extracted");
    std::string const drop = "DROP TABLE main.face_extracted";
    APPLOG(log_level::info) << "DB EXEC " << drop;
    db.current_write_handle().exec(drop);
}

// Data step of version 19: every person gets its local external id.
void add_local_external_ids(dba::db_sqlite const& db) {
    Lib::Persons q(db);
    Lib::ExternalPersons local(db);
    unsigned const rows =
        dba::query(dba::select(q.personid),
                   q.personid.notIn(dba::subquery(dba::select(local.personid),
                                                  local.local_flag && local.personid.isNotNull())),
                   dba::order_list{q.personid});
    for (q.set_row(0); q.current_row() < rows; ++q) {
        Lib::ExternalPersons e(db);
        e.externalid.set(Lib::PersonsBase::make_local_external_id());
        e.personid.set(q.personid.get());
        e.local_flag.set(true);
        e.insert();
    }
}

// ---- album and group summaries ----------------------------------------------------------------------
// The dates and thumbnails that albums and person groups show, recomputed over the whole library for
// layouts that did not keep them. The album and group tables own these computations; this is the one
// place where the upgrade reaches them.
enum class summary { album_thumbnails, album_dates, group_thumbnails };

void recompute_summaries(dba::db_sqlite const& db, summary what) {
    switch (what) {
    case summary::album_thumbnails:
        Lib::Albums(db).update_all_thumbnails();
        return;
    case summary::album_dates:
        Lib::Albums(db).update_all_dates();
        return;
    case summary::group_thumbnails:
        Lib::Groups(db).update_all_thumbnails();
        return;
    }
}
// -----------------------------------------------------------------------------------------------------

// The data steps of libraries older than version 21, in their order; true when the main file is to be
// compacted after the commit.
bool run_old_data_steps(dba::db_sqlite const& db, upgrade_state& s) {
    bool compact = false;
    if (upgrade_step(s, 4, "correcting invariants"))
        tolerant("exception while fixing invariants: ", [&] { fix_face_invariants(db); });
    if (s.has_content && s.from_version <= 2) {
        APPLOG(log_level::info) << "LibDB: moving faces and prototypes to new tables";
        report(s, 6 - s.from_version, "moving faces");
        tolerant("exception while doing extracted face and prototype copy: ",
                 [&] { move_faces_out_of_main_table(db); });
    }
    if (upgrade_step(s, 6, "setting image dates"))
        tolerant("exception while fixing image date: ", [&] { set_image_dates(db); });
    if (upgrade_step(s, 8, "selecting thumbnails for albums"))
        tolerant("exception while selecting album thumbnails: ",
                 [&] { recompute_summaries(db, summary::album_thumbnails); });
    if (upgrade_step(s, 11, "adjust external person ids")) move_facebook_ids(db);
    // A stand-alone file has no extracted-faces database to move them to: it keeps the old table.
    bool const movable = db.find_table("faces.face_extracted") && db.table_exists("main", "face_extracted");
    if (upgrade_step(s, 13, "move faces", movable)) {
        move_extracted_faces(db);
        compact = true;
    }
    if (upgrade_step(s, 16, "setting dates for albums"))
        tolerant("exception while setting album dates: ",
                 [&] { recompute_summaries(db, summary::album_dates); });
    if (upgrade_step(s, 19, "setting guid on people")) add_local_external_ids(db);
    if (upgrade_step(s, 21, "selecting thumbnails for groups"))
        tolerant("exception while selecting group thumbnails: ",
                 [&] { recompute_summaries(db, summary::group_thumbnails); });
    return compact;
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
        s.progress[json::string(Keys::total)] = json::value(static_cast<long long>(total_base - v));
        if (v >= 3 && v <= version - 1 && s.has_content && !folder.empty()) copy_old_library(s, folder);
        report(s, 1, "upgrade schema");
        APPLOG(log_level::info) << "LibDB: upgrading from version " << v << " to version " << version;
        db.update_schema();
        compact = run_old_data_steps(db, s);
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
