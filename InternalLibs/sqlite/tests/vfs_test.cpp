/*
 * Checks the SQLite file system that sqlite::vfs_register builds over an application's own file
 * system, here the in-memory memory_fs. Most tests call the method tables of sqlite3_vfs and
 * sqlite3_file directly, in the role SQLite normally plays, so that single result codes can be
 * compared. They steer and observe the application side through the flags and counters of the
 * memory_store behind a name. The last test goes through the ordinary database calls instead and
 * has the sqlite3 command line tool judge the resulting bytes.
 */
#include "sqlite/vfs.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "memory_fs.hpp"
#include "sqlite/db.hpp"
#include "test_support.hpp"

namespace {

// One file handle in the room the registered file system asks SQLite to reserve.
struct raw_file {
    // The vector zero-fills the room, so pMethods is null until xOpen sets it; the destructor
    // relies on this to skip xClose after a failed open.
    explicit raw_file(sqlite3_vfs* v) : vfs(v), space(static_cast<std::size_t>(v->szOsFile)) {}
    ~raw_file() {
        if (handle()->pMethods) handle()->pMethods->xClose(handle());
    }
    sqlite3_file* handle() { return reinterpret_cast<sqlite3_file*>(space.data()); }
    int open(char const* name, int flags) {
        int out = 0;
        return vfs->xOpen(vfs, name, handle(), flags, &out);
    }
    // Valid only after a successful open, since it dereferences pMethods.
    sqlite3_io_methods const& m() { return *handle()->pMethods; }

    sqlite3_vfs* vfs;
    // Allocated at exactly the announced size, so that ASan catches a handle that does not fit.
    std::vector<unsigned char> space;
};

// The members initialise in this order, each from the one before. Holding name keeps the
// registration alive, and with it the vfs pointer.
struct registered {
    boost::shared_ptr<db_test::memory_fs> fs = boost::make_shared<db_test::memory_fs>();
    boost::shared_ptr<const std::string> name = sqlite::vfs_register(fs);
    sqlite3_vfs* vfs = sqlite3_vfs_find(name->c_str());
};

constexpr int main_rw = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int main_ro = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY;

TEST(SqliteVfs, MemoryFilesGrowWithZerosAndReadShort) {
    registered r;
    ASSERT_NE(r.vfs, nullptr);
    raw_file f(r.vfs);
    // No name and delete-on-close: a temporary file, which the vfs keeps itself rather than asking
    // memory_fs for it.
    ASSERT_EQ(f.open(nullptr, SQLITE_OPEN_READWRITE | SQLITE_OPEN_DELETEONCLOSE), SQLITE_OK);
    char const ten[] = "0123456789";
    // Ten bytes at offset 100 make the size 110 and leave a gap of 100 bytes that must read as
    // zeros. The buffers below start as 'x', so a zero found in them was really written by xRead.
    ASSERT_EQ(f.m().xWrite(f.handle(), ten, 10, 100), SQLITE_OK);
    sqlite3_int64 size = 0;
    ASSERT_EQ(f.m().xFileSize(f.handle(), &size), SQLITE_OK);
    EXPECT_EQ(size, 110);
    std::vector<char> head(100, 'x');
    ASSERT_EQ(f.m().xRead(f.handle(), head.data(), 100, 0), SQLITE_OK);
    EXPECT_EQ(head, std::vector<char>(100, 0));
    std::vector<char> tail(20, 'x');
    // Only 10 of the 20 bytes exist. SQLite requires a short read to zero the rest of the buffer,
    // so both halves are checked.
    EXPECT_EQ(f.m().xRead(f.handle(), tail.data(), 20, 100), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::string(tail.data(), 10), "0123456789");
    EXPECT_EQ(std::vector<char>(tail.begin() + 10, tail.end()), std::vector<char>(10, 0));
    // Differs from the 4096 that memory_file reports, as this file does not come from memory_fs.
    EXPECT_EQ(f.m().xSectorSize(f.handle()), 512);
    EXPECT_EQ(f.m().xFileControl(f.handle(), 4322, nullptr), SQLITE_NOTFOUND);
    EXPECT_EQ(f.m().xFileControl(f.handle(), SQLITE_FCNTL_LAST_ERRNO, nullptr), SQLITE_OK);
    EXPECT_EQ(f.m().xTruncate(f.handle(), 4), SQLITE_OK);
    ASSERT_EQ(f.m().xFileSize(f.handle(), &size), SQLITE_OK);
    EXPECT_EQ(size, 4);

    // A master journal is accepted as well and starts empty.
    raw_file master(r.vfs);
    EXPECT_EQ(master.open("db-mj01", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MASTER_JOURNAL), SQLITE_OK);
    EXPECT_EQ(master.m().xFileSize(master.handle(), &size), SQLITE_OK);
    EXPECT_EQ(size, 0);
}

TEST(SqliteVfs, RefusedOpensAndAccesses) {
    db_test::captured_log log;
    registered r;
    struct open_case {
        char const* name;
        int flags;
        int expected;
    };
    // In order: a rollback journal, a write-ahead log, a main database with neither read-only nor
    // read-write set, a name memory_fs refuses, and one that opens.
    open_case const cases[] = {
        {"a.db-journal", SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
         SQLITE_CANTOPEN},
        {"a.db-wal", SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE, SQLITE_CANTOPEN},
        {"a.db", SQLITE_OPEN_MAIN_DB, SQLITE_CANTOPEN},
        {"refused.db", main_rw, SQLITE_CANTOPEN},
        {"a.db", main_rw, SQLITE_OK},
    };
    for (auto const& c : cases) {
        raw_file f(r.vfs);
        EXPECT_EQ(f.open(c.name, c.flags), c.expected) << c.name;
        // A null pMethods tells SQLite not to call xClose on the handle, so a failed open must
        // leave it null.
        if (c.expected != SQLITE_OK) {
            EXPECT_EQ(f.handle()->pMethods, nullptr) << c.name;
        }
    }
    EXPECT_EQ(log.sink->lines_with("sqlite_vfs_xOpen: open support file not supported [a.db-journal]").size(),
              1u);
    // Four opens are refused, but only two lines may be logged as errors.
    EXPECT_EQ(log.sink->lines_with(" ERROR: ").size(), 2u);

    // Deleting: a name the file system does not know succeeds, a known one is refused.
    EXPECT_EQ(r.vfs->xDelete(r.vfs, "unknown.db", 0), SQLITE_OK);
    // This name is known because the last case above opened it, which created its store.
    EXPECT_EQ(r.vfs->xDelete(r.vfs, "a.db", 0), SQLITE_ERROR);
    int exists = -1;
    EXPECT_EQ(r.vfs->xAccess(r.vfs, "a.db", SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(r.vfs->xAccess(r.vfs, "a.db", SQLITE_ACCESS_EXISTS, nullptr), SQLITE_MISUSE);

    // A name that does not fit the output room (the longest path name plus one) is refused.
    std::string const long_name(1025, 'n');
    // 1025 characters need 1026 bytes with the terminating zero, one more than the room; dropping
    // one character makes the name fit exactly.
    std::vector<char> out(1025);
    EXPECT_EQ(r.vfs->xFullPathname(r.vfs, long_name.c_str(), 1025, out.data()), SQLITE_CANTOPEN);
    EXPECT_EQ(r.vfs->xFullPathname(r.vfs, long_name.substr(1).c_str(), 1025, out.data()), SQLITE_OK);
    // The same limit seen through sqlite::open, where it must surface as an exception whose text
    // starts with the 15 characters of the code's name.
    try {
        sqlite::open(long_name, sqlite::open_readwrite | sqlite::open_create, *r.name);
        ADD_FAILURE() << "a 1025-character name opened";
    } catch (sqlite::exception const& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 15), "SQLITE_CANTOPEN");
    }
}

TEST(SqliteVfs, LocksHoldTheApplicationsAccesses) {
    registered r;
    // Taken before any open, so the counters and flags used below belong to the very store the vfs
    // will work on.
    auto store = r.fs->store("a.db");
    {
        raw_file ro(r.vfs);
        ASSERT_EQ(ro.open("a.db", main_ro), SQLITE_OK);
        // A read-only file cannot go beyond a shared lock. The shared lock is what fetches the
        // application's reader, hence the count of 1, and asking for it twice is misuse.
        EXPECT_EQ(ro.m().xLock(ro.handle(), SQLITE_LOCK_RESERVED), SQLITE_BUSY);
        EXPECT_EQ(ro.m().xLock(ro.handle(), SQLITE_LOCK_SHARED), SQLITE_OK);
        EXPECT_EQ(store->readers_given, 1);
        EXPECT_EQ(ro.m().xLock(ro.handle(), SQLITE_LOCK_SHARED), SQLITE_MISUSE);
        char byte = 1;
        EXPECT_EQ(ro.m().xWrite(ro.handle(), &byte, 1, 0), SQLITE_READONLY);
        EXPECT_EQ(ro.m().xUnlock(ro.handle(), SQLITE_LOCK_NONE), SQLITE_OK);
        // A null reader from the application becomes SQLITE_BUSY, which lets SQLite treat it like
        // a lock held by someone else.
        store->refuse_reader = true;
        EXPECT_EQ(ro.m().xLock(ro.handle(), SQLITE_LOCK_SHARED), SQLITE_BUSY);
        store->refuse_reader = false;
    }
    raw_file rw(r.vfs);
    ASSERT_EQ(rw.open("a.db", main_rw), SQLITE_OK);
    // A file opened read-write asks for its writer already at the shared lock, so refusing the
    // writer is enough to make that lock busy.
    store->refuse_writer = true;
    EXPECT_EQ(rw.m().xLock(rw.handle(), SQLITE_LOCK_SHARED), SQLITE_BUSY);
    store->refuse_writer = false;
    ASSERT_EQ(rw.m().xLock(rw.handle(), SQLITE_LOCK_SHARED), SQLITE_OK);
    ASSERT_EQ(rw.m().xLock(rw.handle(), SQLITE_LOCK_RESERVED), SQLITE_OK);
    // Still 1 after two lock steps: going from shared to reserved reuses the writer.
    EXPECT_EQ(store->writers_given, 1);
    char const data[] = "abc";
    EXPECT_EQ(rw.m().xWrite(rw.handle(), data, 3, 0), SQLITE_OK);
    EXPECT_EQ(rw.m().xFileControl(rw.handle(), 4322, nullptr), SQLITE_NOTFOUND);
    // before_commit has reached the writer once by now, although the file control itself answers
    // SQLITE_NOTFOUND.
    EXPECT_EQ(store->before_commit_calls, 1);
    // Unlocked to shared, the file drops its writer and asks for it again before writing.
    ASSERT_EQ(rw.m().xUnlock(rw.handle(), SQLITE_LOCK_SHARED), SQLITE_OK);
    EXPECT_EQ(rw.m().xWrite(rw.handle(), data, 3, 0), SQLITE_READONLY);
    store->refuse_writer = true;
    EXPECT_EQ(rw.m().xLock(rw.handle(), SQLITE_LOCK_RESERVED), SQLITE_BUSY);
    store->refuse_writer = false;
    EXPECT_EQ(rw.m().xLock(rw.handle(), SQLITE_LOCK_RESERVED), SQLITE_OK);
    // The refused attempt does not count, so the second writer is the one just granted.
    EXPECT_EQ(store->writers_given, 2);
    // Three bytes at offset 3 follow the three written earlier, giving 6.
    EXPECT_EQ(rw.m().xWrite(rw.handle(), data, 3, 3), SQLITE_OK);
    EXPECT_EQ(store->copy().size(), 6u);
    store->fail_sync = true;
    // The writer's sync throws; the exception must come back as a result code, since it cannot
    // pass through SQLite's C code.
    EXPECT_EQ(rw.m().xSync(rw.handle(), 0), SQLITE_IOERR_FSYNC);
}

TEST(SqliteVfs, RegistrationIsSharedWhileANameLives) {
    auto fs = boost::make_shared<db_test::memory_fs>();
    auto first = sqlite::vfs_register(fs);
    auto second = sqlite::vfs_register(fs);
    EXPECT_EQ(*first, *second);
    // Same object, not just equal text: both callers share one registration, which ends with the
    // last pointer.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->substr(0, 6), "vfs_0x");
    // A copy, because the shared string is gone once both pointers are reset.
    std::string const name = *first;
    sqlite3_vfs* v = sqlite3_vfs_find(name.c_str());
    ASSERT_NE(v, nullptr);
    // Version 3 like the default file system, with every method of that version present.
    EXPECT_EQ(v->iVersion, sqlite3_vfs_find(nullptr)->iVersion);
    EXPECT_NE(v->xCurrentTimeInt64, nullptr);
    EXPECT_NE(v->xNextSystemCall, nullptr);
    // The handle needs room for SQLite's own header and at least one pointer of state.
    EXPECT_GE(static_cast<std::size_t>(v->szOsFile), sizeof(sqlite3_file) + sizeof(void*));
    first.reset();
    EXPECT_NE(sqlite3_vfs_find(name.c_str()), nullptr);
    second.reset();
    EXPECT_EQ(sqlite3_vfs_find(name.c_str()), nullptr);
    // The same file system gets the same name again after its registration has ended.
    auto again = sqlite::vfs_register(fs);
    EXPECT_EQ(*again, name);
    EXPECT_NE(sqlite3_vfs_find(name.c_str()), nullptr);
}

TEST(SqliteVfs, ADatabaseLivesInTheApplicationsFile) {
    registered r;
    {
        sqlite::db d = sqlite::open("lib.db", sqlite::open_readwrite | sqlite::open_create, *r.name);
        // The journal has to stay in memory because this vfs refuses to open journal files.
        sqlite::exec(d,
                     "PRAGMA journal_mode = MEMORY; CREATE TABLE t(x); INSERT INTO t VALUES('in memory');");
        auto s = sqlite::prepare(d, "SELECT x FROM t");
        ASSERT_TRUE(sqlite::step(s));
    }
    db_test::temp_dir dir;
    // Read after the block above has closed the statement and the database.
    auto bytes = r.fs->store("lib.db")->copy();
    std::string const copy = dir.file("copy.db");
    FILE* f = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The command line tool reads the copy through its own file system, so it checks the bytes
    // independently of the vfs under test.
    EXPECT_EQ(db_test::cli(copy, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(db_test::cli(copy, "SELECT x FROM t;"), "in memory");
}

} // namespace
