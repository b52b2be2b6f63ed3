/*
 * Sets up a SQLite connection for the library in three steps. One function attaches the side
 * databases, one registers the table objects and links their foreign keys, and the last updates
 * the schema inside a transaction. The steps share nothing but the connection, so the table
 * objects must be registered on it before create_schema runs, which names no tables itself.
 */
#include "Data/LibSchema.hpp"

#include <boost/make_shared.hpp>

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_ExternalPersons.hpp"
#include "Data/Lib_ExtractedFaces.hpp"
#include "Data/Lib_FaceClusters.hpp"
#include "Data/Lib_FaceCandidates.hpp"
#include "Data/Lib_FaceTemplates.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Groups.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesFragments.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/Lib_NotPersons.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "Data/Lib_QuiverlyEmails.hpp"
#include "Data/Lib_QuiverlyEmailsFiles.hpp"
#include "Data/Lib_QuiverlyFiles.hpp"
#include "Data/Lib_QuiverlyThumbnails.hpp"
#include "Data/Lib_Transfers.hpp"
#include "Data/Lib_TransfersCurrent.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

namespace {

constexpr int busy_timeout_ms = 1000;

using fk = dba::detail::column_base;

// Both actions left to the layer: cascade for a NOT NULL column, set NULL on delete otherwise.
void references(fk& column, dba::table& referenced) {
    column.set_foreign_key(referenced, fk::automatic, fk::automatic);
}

} // namespace

// Each schema name doubles as a file name, so "faces" becomes faces.db inside data_folder. The
// path passes through a string because data_folder is a std::filesystem path while the attach call
// is given a boost one.
void attach_side_databases(dba::db_sqlite const& db, std::filesystem::path const& data_folder) {
    db.set_exclusive(true);
    db.set_busy_timeout(busy_timeout_ms);
    for (char const* schema : {"faces", "templates", "images", "quiverly"})
        db.attach_database(boost::filesystem::path((data_folder / (std::string(schema) + ".db")).string()),
                           schema);
}

// Works in two passes: it registers the table objects first and links their columns afterwards.
// The locals keep the registered objects at hand, so a foreign key is set on the very object the
// connection knows. With stand_alone set, the thumbnail, extracted face, template and mail tables
// are left out.
void register_tables(dba::db_sqlite const& db, bool stand_alone) {
    auto const config = boost::make_shared<Config>(db);
    auto const albums = boost::make_shared<Albums>(db);
    auto const album_images = boost::make_shared<AlbumsImages>(db);
    auto const faces = boost::make_shared<Faces>(db);
    auto const clusters = boost::make_shared<FaceClusters>(db);
    auto const suspects = boost::make_shared<FaceSuspects>(db);
    auto const groups = boost::make_shared<Groups>(db);
    auto const files = boost::make_shared<ImagesFiles>(db);
    auto const fragments = boost::make_shared<ImagesFragments>(db);
    auto const images = boost::make_shared<Images>(db);
    auto const not_persons = boost::make_shared<NotPersons>(db);
    auto const person_groups = boost::make_shared<PersonsGroups>(db);
    auto const persons = boost::make_shared<Persons>(db);
    auto const externals = boost::make_shared<ExternalPersons>(db);
    auto const transfers = boost::make_shared<Transfers>(db);
    db.register_table(config);
    db.register_table(albums);
    db.register_table(album_images);
    db.register_table(faces);
    db.register_table(clusters);
    db.register_table(suspects);
    db.register_table(groups);
    db.register_table(files);
    db.register_table(fragments);
    db.register_table(images);
    db.register_table(not_persons);
    db.register_table(person_groups);
    db.register_table(persons);
    db.register_table(externals);
    db.register_table(transfers);
    // No link set after this block uses a table from inside it, so the remaining schema is the
    // same in both modes.
    if (!stand_alone) {
        db.register_table(boost::make_shared<ImagesThumbnails>(db));
        db.register_table(boost::make_shared<ExtractedFaces>(db));
        db.register_table(boost::make_shared<FaceTemplates>(db));
        auto const emails = boost::make_shared<QuiverlyEmails>(db);
        auto const mail_files = boost::make_shared<QuiverlyFiles>(db);
        auto const thumbs = boost::make_shared<QuiverlyThumbnails>(db);
        auto const email_files = boost::make_shared<QuiverlyEmailsFiles>(db);
        db.register_table(emails);
        db.register_table(mail_files);
        db.register_table(thumbs);
        db.register_table(email_files);
        // These links are set here because the mail objects exist only within this branch.
        // Thumbnails and the email-to-file rows both refer to a mail file by its hash.
        references(thumbs->file_hash, *mail_files);
        references(email_files->emailid, *emails);
        references(email_files->file_hash, *mail_files);
    }
    // The names of the permissions tables are themselves stored in the configuration. On a new
    // database there is no config_vars table to read yet, so the lookup is skipped and no
    // permissions table is registered in this run.
    if (db.table_exists("main", "config_vars")) {
        for (std::string const& name : Config(db).getAlbumPermissionsTables()) {
            auto const permissions = boost::make_shared<AlbumsPermissions>(db, name);
            db.register_table(permissions);
            // Cascade on delete: a row left with a NULL album would grant the whole library.
            permissions->albumid.set_foreign_key(*albums, fk::cascade, fk::cascade);
        }
    }
    db.register_temporary_table(boost::make_shared<TransfersCurrent>(db));

    // Linking after registration lets tables refer to themselves or to each other: an album points
    // at its parent album, and faces point at persons while persons->thumbid points back at faces.
    references(albums->album_parentid, *albums);
    references(albums->thumbid, *images);
    references(album_images->albumid, *albums);
    references(album_images->imageid, *images);
    references(files->imageid, *images);
    references(fragments->imageid, *images);
    references(faces->imageid, *images);
    references(faces->personid, *persons);
    references(faces->clusterid, *clusters);
    // Despite its name, this column refers to a person and not to a FaceSuspects row. Those rows
    // link to the face through their own faceid.
    references(faces->suspectid, *persons);
    references(suspects->faceid, *faces);
    references(suspects->personid, *persons);
    references(not_persons->faceid, *faces);
    references(not_persons->personid, *persons);
    references(persons->thumbid, *faces);
    references(person_groups->personid, *persons);
    references(person_groups->groupid, *groups);
    references(externals->personid, *persons);
    references(groups->thumbid, *images);
    references(transfers->transfer_imageid, *images);
    // Ties the cluster's face count to the references held in faces->clusterid, so both table
    // objects must already exist here.
    clusters->face_count.count_references(faces->clusterid);
}

// The commit is reached only if update_schema returns. An exception leaves the function with the
// transaction uncommitted.
void create_schema(dba::db_sqlite const& db) {
    dba::unique_transaction t(db);
    db.update_schema();
    t.commit();
}

} // namespace Data::Lib
