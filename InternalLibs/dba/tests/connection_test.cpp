/*
 * Exercises a database connection from opening to closing: the settings of a new file, handle
 * comparison and lifetime, attached and temporary files, the choice between the read and the write
 * handle, busy flags and execDML. The checks work from three sides: the public interface, the
 * captured log lines, and the connection's own state, whose read_db and write_db pointers show
 * which SQLite handle served a call. Files are also inspected with a separate command-line tool,
 * mostly after the connection's block has ended, so that what it reads was really written out.
 */
#include "dba/db_sqlite.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "connection.hpp"
#include "dba/logic_error.hpp"
#include "dba/read_write_handle.hpp"
#include "dba/transaction.hpp"
#include "test_support.hpp"

namespace {

// Needed only as a type to tell one transaction_mutex from another, so it can stay incomplete.
struct test_owner;

// Creates a file, checks it from outside, then opens it again for writing and for reading.
TEST(DbaConnection, FileCreatedWithTheBasePragmas) {
    db_test::temp_dir dir;
    db_test::captured_log log;
    std::string const file = dir.file("library.db");
    {
        dba::db_sqlite db(file, false);
        EXPECT_TRUE(db.is_new());
        EXPECT_FALSE(db.read_only());
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
        t.commit();
    }
    // The connection closed at the end of the block above, so the tool reads the finished file.
    EXPECT_EQ(db_test::cli(file, "PRAGMA page_size;"), "4096");
    EXPECT_EQ(db_test::cli(file, "PRAGMA integrity_check;"), "ok");
    for (char const* line :
         {"DB[library.db]: PRAGMA legacy_file_format = OFF;", "DB[library.db]: PRAGMA page_size = 4096;",
          "DB[library.db]: PRAGMA recursive_triggers = ON;"})
        EXPECT_FALSE(log.sink->lines_with(line).empty()) << line;
    EXPECT_EQ(log.sink->lines_with("INFO: DB[library.db]: closing " + file).size(), 1u);

    dba::db_sqlite again(file, false, typeid(dba::db_sqlite::transaction_mutex<test_owner>));
    // The file now exists with a table in it, so neither of the later connections counts as new.
    EXPECT_FALSE(again.is_new());
    dba::db_sqlite reader(file, true);
    EXPECT_TRUE(reader.read_only());
    EXPECT_FALSE(reader.is_new());
    // Opening for reading must fail on a missing file and must not leave an empty one behind.
    EXPECT_THROW(dba::db_sqlite(dir.file("missing.db"), true), sqlite::exception);
    EXPECT_FALSE(boost::filesystem::exists(dir.file("missing.db")));
}

TEST(DbaConnection, HandlesCompareAndCloseWithTheirLastOwner) {
    dba::db_sqlite empty, other_empty;
    EXPECT_FALSE(empty);
    // Empty handles are unequal to everything, even to themselves, so comparing them cannot serve
    // as a test for emptiness.
    EXPECT_TRUE(empty != other_empty);
    EXPECT_TRUE(empty != empty);

    db_test::temp_dir dir;
    dba::db_sqlite a(dir.file("a.db"), false);
    dba::db_sqlite copy = a;
    dba::db_sqlite b;
    b.open(typeid(dba::db_sqlite::transaction_mutex<test_owner>));
    EXPECT_TRUE(a);
    EXPECT_FALSE(a != copy);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a < copy);
    // Without an ordering text the order of two connections is unspecified, but exactly one of
    // them must come first.
    EXPECT_NE(a < b, b < a);
    // The texts run against the order of creation, so b coming first can only be due to them.
    a.set_ordering("2");
    b.set_ordering("1");
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    EXPECT_THROW((void)(empty < a), std::exception);

    // A weak reference does not keep the connection open. It gives a handle while a or copy lives,
    // and throws once both are reset; that is why both must go before the check below.
    boost::weak_ptr<dba::db_sqlite::connection> weak = a.state;
    EXPECT_NO_THROW(dba::db_sqlite{weak});
    a.reset();
    copy.reset();
    try {
        dba::db_sqlite closed(weak);
        ADD_FAILURE() << "a closed connection gave a handle";
    } catch (dba::logic_error const& e) {
        EXPECT_STREQ(e.what(), "database closed");
    }
}

TEST(DbaConnection, AttachedSchemasWriteIntoTheirOwnFile) {
    db_test::temp_dir dir;
    db_test::captured_log log;
    std::string const side = dir.file("faces.db");
    {
        dba::db_sqlite db(dir.file("library.db"), false);
        db.attach_database(side, "faces");
        EXPECT_EQ(
            log.sink->lines_with("INFO: DB[library.db]: ATTACH DATABASE '" + side + "' AS faces").size(), 1u);
        // The schema name appears unquoted in the ATTACH statement, so anything but a plain
        // identifier is refused: a separator, a leading digit, an empty name, a space and a dot
        // are tried.
        for (char const* bad : {"faces; DROP TABLE x", "1faces", "", "fa ces", "main.faces"}) {
            EXPECT_THROW(db.attach_database(side, bad), dba::logic_error) << bad;
        }
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE faces.f(x); INSERT INTO faces.f VALUES('face');");
        t.commit();
    }
    EXPECT_EQ(db_test::cli(side, "SELECT x FROM f;"), "face");
    // No entry in the main file's schema shows that the table went to the attached file alone.
    EXPECT_EQ(db_test::cli(dir.file("library.db"), "SELECT count(*) FROM sqlite_master;"), "0");
}

// While the mode is exclusive, reads run on the write handle. A file attached in that time must
// also be known to the read-only handle once the mode is left.
TEST(DbaConnection, FilesAttachedInExclusiveModeReachTheReadHandleWhenTheModeIsLeft) {
    db_test::temp_dir dir;
    std::string const side = dir.file("faces.db");
    db_test::cli(side, "CREATE TABLE f(x); INSERT INTO f VALUES('face');");
    dba::db_sqlite db(dir.file("library.db"), false);
    db.set_exclusive(true);
    db.attach_database(side, "faces");
    db.set_exclusive(false);
    auto read = db.get_read_handle();
    // Without this check the query could pass on the write handle, which would prove nothing about
    // the read-only one.
    ASSERT_EQ(read->db.ptr, db.state->read_db.ptr);
    auto s = read->prepare("SELECT x FROM faces.f");
    ASSERT_TRUE(sqlite::step(s));
    std::string text;
    sqlite::column_text(text, s, 0);
    EXPECT_EQ(text, "face");
}

// Two attach calls must create one file, which must be gone after the close.
TEST(DbaConnection, TemporaryDatabaseIsAttachedOnceAndRemovedAtClose) {
    db_test::temp_dir dir;
    std::string const file = dir.file("library.db");
    // Declared outside the block so the path is still known after the connection has closed.
    boost::filesystem::path temp;
    {
        dba::db_sqlite db(file, false);
        db.attach_temporary_db();
        db.attach_temporary_db();
        std::vector<boost::filesystem::path> found;
        for (auto const& e : boost::filesystem::directory_iterator(dir.path().string()))
            if (e.path().extension() == ".tmp") found.push_back(e.path());
        ASSERT_EQ(found.size(), 1u);
        temp = found[0];
        std::string const name = temp.filename().string();
        // 11 characters of "library.db-", 8 letters and 4 of ".tmp" make 23; the checks below take
        // the name apart at the same positions.
        ASSERT_EQ(name.size(), std::string("library.db-XXXXXXXX.tmp").size());
        EXPECT_EQ(name.substr(0, 11), "library.db-");
        for (char c : name.substr(11, 8))
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << name;
        dba::unique_transaction t(db);
        t.read_handle().exec("CREATE TABLE tempfile.scratch(x); INSERT INTO tempfile.scratch VALUES(1);");
        t.commit();
        dba::shared_transaction r(db);
        auto s = r.read_handle().prepare("SELECT count(*) FROM tempfile.scratch");
        ASSERT_TRUE(sqlite::step(s));
        EXPECT_EQ(sqlite::column_int(s, 0), 1);
    }
    // Closing the connection removes the file, not just the attachment.
    EXPECT_FALSE(boost::filesystem::exists(temp));
}

// Follows one connection through normal and exclusive mode, then compares an in-memory and a
// read-only one.
TEST(DbaConnection, ReadHandlesFollowTheLockingMode) {
    db_test::temp_dir dir;
    db_test::captured_log log;
    dba::db_sqlite db(dir.file("x.db"), false);
    {
        auto read = db.get_read_handle();
        EXPECT_EQ(read->db.ptr, db.state->read_db.ptr) << "a plain read runs on the read-only handle";
        // A second request shares the live handle, which is why the log below shows a single
        // BEGIN. The transaction ends when the last copy goes at the end of the block.
        EXPECT_EQ(db.get_read_handle(), read);
    }
    EXPECT_EQ(log.sink->lines_with("DEBUG: \t\tDB[x.db]: BEGIN DEFERRED (read)").size(), 1u);
    EXPECT_EQ(log.sink->lines_with("DEBUG: \t\tDB[x.db]: END TRANSACTION").size(), 1u);
    {
        auto write = db.get_write_handle();
        // Sharing the write handle lets reads see changes that are not committed yet.
        EXPECT_EQ(db.get_read_handle(), write) << "a live write handle serves reads";
    }
    db.set_exclusive(true);
    EXPECT_EQ(log.sink->lines_with("INFO: DB[x.db]: PRAGMA locking_mode = EXCLUSIVE;").size(), 1u);
    {
        auto read = db.get_read_handle();
        EXPECT_EQ(read->db.ptr, db.state->write_db.ptr);
        // In exclusive mode a live read handle is already the write handle, so asking for a write
        // handle returns the same object and no second BEGIN is logged.
        EXPECT_EQ(boost::shared_ptr<dba::detail::read_handle>(db.get_write_handle()), read);
    }
    EXPECT_EQ(log.sink->lines_with("DB[x.db]: BEGIN (exclusive)").size(), 1u);

    dba::db_sqlite memory;
    memory.open(typeid(dba::db_sqlite::transaction_mutex<test_owner>));
    EXPECT_TRUE(memory.is_new());
    {
        auto read = memory.get_read_handle();
        // This connection has no read-only handle, so reads use the write handle without
        // set_exclusive being called.
        EXPECT_EQ(read->db.ptr, memory.state->write_db.ptr);
    }
    EXPECT_EQ(log.sink->lines_with("DB[temp]: BEGIN (exclusive)").size(), 1u);
    EXPECT_THROW(memory.attach_database(dir.file("side.db"), "side"), sqlite::exception)
        << "a connection without a read-only handle cannot attach to both";

    dba::db_sqlite read_only(dir.file("x.db"), true);
    read_only.set_exclusive(true);
    // A read-only connection ignores the request and goes on reading through its read-only handle.
    EXPECT_FALSE(read_only.state->exclusive);
    auto read = read_only.get_read_handle();
    EXPECT_EQ(read->db.ptr, read_only.state->read_db.ptr);
}

// A caller holds a flag that starts false and turns true when another statement is prepared on the
// connection.
TEST(DbaConnection, BusyFlagsRiseAtTheNextPrepare) {
    db_test::temp_dir dir;
    dba::db_sqlite db(dir.file("x.db"), false);
    auto held = db.busy_flag();
    auto dropped = db.busy_flag();
    // Released before the prepare, so it must no longer be counted among the flags at the end.
    dropped.reset();
    EXPECT_FALSE(*held);
    dba::shared_transaction t(db);
    t.read_handle().prepare("SELECT 1");
    EXPECT_TRUE(*held);
    // busy_flags takes the lock as an argument, so the caller must hold the mutex while the list
    // is read. Of the two flags handed out, one is left.
    EXPECT_EQ(db.state->busy_flags(dba::db_sqlite::connection::leaf_lock(db.state->busy_flag_mutex)).size(),
              1u);
}

TEST(DbaConnection, ExecDmlRefusesRowsAndCountsChanges) {
    db_test::temp_dir dir;
    dba::db_sqlite db(dir.file("x.db"), false);
    dba::unique_transaction t(db);
    t.read_handle().exec("CREATE TABLE t(x)");
    auto ins = t.read_handle().prepare("INSERT INTO t VALUES(?)");
    sqlite::bind_int(ins, 1, 5);
    EXPECT_EQ(t.read_handle().execDML(ins), 1);
    EXPECT_EQ(t.read_handle().last_insert_rowid(), 1);
    try {
        // The row inserted above is needed here: the refusal depends on a row coming back, and an
        // empty table would give none.
        t.read_handle().execDML(t.read_handle().prepare("SELECT x FROM t"));
        ADD_FAILURE() << "a SELECT passed execDML";
    } catch (dba::logic_error const& e) {
        EXPECT_STREQ(e.what(), "execDML returned rows");
    }
    // The refused SELECT leaves the transaction usable, so the insert can still be committed.
    t.commit();
}

} // namespace
