/*
 * Declares small tables through the dba layer and wires them together by passing each child a
 * pointer to its parent. A child's constructor hangs its reference or counter on that parent, so
 * parents must be built first; a null pointer gives the same columns without the link, which suits
 * a plain row object. The last struct builds one of each on a file, registers them and has the
 * layer create tables, indexes and triggers in a single transaction. Tests then write through the
 * layer or through the sqlite3 CLI and compare the results.
 */
#pragma once
// Small declared schemas shared by the schema, write, undo and maintenance tests: folders with notes,
// tags of notes (cascade), locks of folders (restrict), boxes counting their items, and a tree of nodes
// whose children cascade.

#include <boost/make_shared.hpp>

#include "dba/column.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "dba/undo_table.hpp"
#include "test_support.hpp"

namespace schema_test {

using fk = dba::detail::column_base;

struct folders : dba::table {
    explicit folders(dba::db_sqlite const& db) : dba::table("main.folders", db) {}
    dba::column<long long, dba::autoincrement> folderid{this, "folderid"};
    dba::column<std::string> name{this, "name"};
    std::vector<column_base*> primaryKey() override { return {&folderid}; }
};

struct notes : dba::table {
    notes(dba::db_sqlite const& db, folders* f) : dba::table("main.notes", db) {
        // With automatic actions the nullable folderid ends up NULL when its folder is deleted,
        // and a note naming a missing folder is refused.
        if (f) folderid.set_foreign_key(*f, fk::automatic, fk::automatic);
    }
    dba::column<long long, dba::autoincrement> noteid{this, "noteid"};
    // The default is SQL text, so a string needs its own quotes. Member order is column order in
    // the table, and tests insert by position as (noteid, title, folderid).
    dba::column<std::string> title{this, "title", "'none'"};
    // No index flag is needed here: being a reference is enough to get dba_index_notes__folderid.
    dba::column<long long> folderid{this, "folderid"};
    std::vector<column_base*> primaryKey() override { return {&noteid}; }
};

struct tags : dba::table {
    tags(dba::db_sqlite const& db, notes* n) : dba::table("main.tags", db) {
        if (n) noteid.set_foreign_key(*n, fk::cascade, fk::cascade);
    }
    // The not_null flag does not reach the CREATE TABLE text, where this column is a plain
    // INTEGER.
    dba::column<long long, dba::not_null> noteid{this, "noteid"};
    dba::column<std::string, dba::not_null> tag{this, "tag"};
    std::vector<column_base*> primaryKey() override { return {&noteid, &tag}; }
};

struct locks : dba::table {
    locks(dba::db_sqlite const& db, folders* f) : dba::table("main.locks", db) {
        if (f) folderid.set_foreign_key(*f, fk::restrict, fk::restrict);
    }
    dba::column<long long, dba::autoincrement> lockid{this, "lockid"};
    dba::column<long long, dba::not_null> folderid{this, "folderid"};
    std::vector<column_base*> primaryKey() override { return {&lockid}; }
};

struct boxes : dba::table {
    explicit boxes(dba::db_sqlite const& db) : dba::table("main.boxes", db) {}
    dba::column<long long> boxid{this, "boxid"};
    // The counter must start at 0, because in SQL NULL + 1 stays NULL and the triggers could never
    // count up from it.
    dba::column<int, dba::not_null> item_count{this, "item_count", "0"};
    std::vector<column_base*> primaryKey() override { return {&boxid}; }
};

struct items : dba::table {
    items(dba::db_sqlite const& db, boxes* b) : dba::table("main.items", db) {
        // The call is made on the counter in boxes, yet the triggers that keep it are created on
        // items.
        if (b) b->item_count.count_references(boxid);
    }
    dba::column<long long> itemid{this, "itemid"};
    dba::column<long long> boxid{this, "boxid"};
    // Tests insert several items without a code; SQLite treats NULLs in a unique index as
    // distinct, so they do not collide.
    dba::column<std::string, dba::unique_index> code{this, "code"};
    std::vector<column_base*> primaryKey() override { return {&itemid}; }
};

struct nodes : dba::table {
    explicit nodes(dba::db_sqlite const& db, bool self_reference = true) : dba::table("main.nodes", db) {
        // The reference points into the same table, so deleting a node fires the delete trigger
        // again for its children. That needs recursive triggers to be on.
        if (self_reference) parentid.set_foreign_key(nodeid, fk::cascade, fk::cascade);
    }
    dba::column<long long> nodeid{this, "nodeid"};
    dba::column<long long> parentid{this, "parentid"};
    std::vector<column_base*> primaryKey() override { return {&nodeid}; }
};

// An undo table of the notes' folders: soft-deleted folders keep their notes.
struct shelves : dba::undo_table {
    explicit shelves(dba::db_sqlite const& db) : dba::undo_table("main.shelves", "_df", db) {}
    dba::column<long long> shelfid{this, "shelfid"};
    dba::column<std::string> label{this, "label"};
    std::vector<column_base*> primaryKey() override { return {&shelfid}; }
};

struct books : dba::table {
    books(dba::db_sqlite const& db, shelves* s) : dba::table("main.books", db) {
        if (s) shelfid.set_foreign_key(*s, fk::cascade, fk::cascade);
    }
    dba::column<long long> bookid{this, "bookid"};
    dba::column<long long, dba::not_null> shelfid{this, "shelfid"};
    std::vector<column_base*> primaryKey() override { return {&bookid}; }
};

// A file database with every table of this header registered on it.
struct registered_schema {
    // Members are built in the order declared: the path needs the directory, the database needs
    // the path, and each child table needs the pointer of a parent made above it.
    db_test::temp_dir dir;
    std::string file = dir.file("schema.db");
    dba::db_sqlite db{file, false};
    boost::shared_ptr<folders> folder_table = boost::make_shared<folders>(db);
    boost::shared_ptr<notes> note_table = boost::make_shared<notes>(db, folder_table.get());
    boost::shared_ptr<tags> tag_table = boost::make_shared<tags>(db, note_table.get());
    boost::shared_ptr<locks> lock_table = boost::make_shared<locks>(db, folder_table.get());
    boost::shared_ptr<boxes> box_table = boost::make_shared<boxes>(db);
    boost::shared_ptr<items> item_table = boost::make_shared<items>(db, box_table.get());
    boost::shared_ptr<nodes> node_table = boost::make_shared<nodes>(db);
    boost::shared_ptr<shelves> shelf_table = boost::make_shared<shelves>(db);
    boost::shared_ptr<books> book_table = boost::make_shared<books>(db, shelf_table.get());

    registered_schema() {
        // The list's element type is spelled out because the pointers have different types and
        // only convert to the common base.
        for (boost::shared_ptr<dba::table> t : std::initializer_list<boost::shared_ptr<dba::table>>{
                 folder_table, note_table, tag_table, lock_table, box_table, item_table, node_table,
                 shelf_table, book_table})
            db.register_table(t);
        // Registration comes first so that update_schema finds the tables, and the schema is
        // written inside a unique transaction, outside which a table's exec throws.
        dba::unique_transaction t(db);
        db.update_schema();
        t.commit();
    }

    // The SQL text run by the sqlite3 CLI on the file, with the layer's recursive triggers.
    std::string cli(std::string const& sql, bool merge_errors = false) const {
        return db_test::cli(file, "PRAGMA recursive_triggers=ON; " + sql, merge_errors);
    }
};

} // namespace schema_test
