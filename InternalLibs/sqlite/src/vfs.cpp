/*
 * Presents an application's file system object to SQLite as a registered sqlite3_vfs. vfs_register
 * builds a vfs_record, registers its descriptor and returns the name to open databases with; that
 * name shares ownership of the record, so dropping the last copy unregisters it. SQLite then calls
 * sqlite_vfs_xOpen, which constructs in SQLite's buffer either a vfs_file over the application's
 * file or an in-memory vfs_memory_file, and picks the matching method table. Writes to a main file
 * need the writer that file_lock obtained. Exceptions thrown by the application's methods become
 * result codes, because SQLite is C code.
 */
#include "sqlite/vfs.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>
#include <sqlite3.h>

#include "applog/assert.hpp"
#include "applog/current_exception.hpp"
#include "applog/logger.hpp"
#include "sqlite/db.hpp"

namespace sqlite {
namespace {

using applog::log_level;

constexpr int max_pathname = 1024;
constexpr int memory_sector_size = 512;
// Retries 0 to 9 pass the assertion in vfs_register and retry 10 trips it, so a dying record gets
// about 100 ms to finish.
constexpr int register_attempts = 10;
constexpr auto register_wait = std::chrono::milliseconds(10);
// File-control operations 1 to 13 are SQLite's classic ones; this file system accepts them all.
constexpr int last_classic_file_control = 13;

struct vfs_record;

// make_record stores the record's address in pAppData, so a descriptor handed back by SQLite leads
// to its owner.
vfs_record* record_of(sqlite3_vfs* v) {
    return static_cast<vfs_record*>(v->pAppData);
}

// What one registration needs to stay alive. The descriptor points into name and back at the
// record, so a record stays at one address and is shared by pointer, not copied.
struct vfs_record {
    std::string name;
    // Keeps the file system alive while SQLite can still call the descriptor.
    boost::shared_ptr<vfs::base> fs;
    sqlite3_vfs descriptor{};
    sqlite3_vfs* default_vfs = nullptr;

    ~vfs_record();
};

// The main database file of a connection.
struct vfs_file {
    // Must stay the first member: SQLite treats the start of this object as a sqlite3_file, and
    // main_file casts that pointer back.
    sqlite3_file header;
    boost::shared_ptr<vfs::file> file;
    // Fixed at open; file_lock uses it to choose between a writer and a reader.
    bool writable = false;
    // Guards reader, writer and lock. Reads and writes run outside it, on a pointer copied by the
    // getters.
    std::mutex mutex;
    // Set while a lock is held. Locking a writable handle stores the writer here too, so reads and
    // writes go through one object.
    boost::shared_ptr<const vfs::reader> reader;
    // Null until a writable handle is locked. A drop to shared or none clears it, and writes then
    // fail with SQLITE_READONLY.
    boost::shared_ptr<vfs::writer> writer;
    // Raised after the access has been acquired, so a failed file_lock leaves it unchanged.
    int lock = SQLITE_LOCK_NONE;

    // Returns a copy, so an unlock on another thread cannot destroy the access while the caller
    // uses it.
    boost::shared_ptr<const vfs::reader> get_reader() {
        std::lock_guard<std::mutex> g(mutex);
        return reader;
    }
    boost::shared_ptr<vfs::writer> get_writer() {
        std::lock_guard<std::mutex> g(mutex);
        return writer;
    }
};

// A temporary file or the master journal: the whole file in memory.
struct vfs_memory_file {
    sqlite3_file header;
    std::vector<unsigned char> data;
};

vfs_file* main_file(sqlite3_file* f) {
    return reinterpret_cast<vfs_file*>(f);
}
vfs_memory_file* memory_file(sqlite3_file* f) {
    return reinterpret_cast<vfs_memory_file*>(f);
}

// A reader for one call when the file holds no lock.
boost::shared_ptr<const vfs::reader> reader_for_call(vfs_file* f) {
    // The result can be null; file_read and file_size turn that into an I/O error.
    if (auto r = f->get_reader()) return r;
    APPLOG(log_level::trace) << "vfs_file: read without shared lock";
    return f->file->reader();
}

// Undoes the placement new in sqlite_vfs_xOpen. SQLite owns the handle's memory, so the destructor
// is run by hand and the memory is not freed.
int file_close(sqlite3_file* f) {
    vfs_file* p = main_file(f);
    p->~vfs_file();
    f->pMethods = nullptr;
    return SQLITE_OK;
}

int file_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    try {
        auto r = reader_for_call(main_file(f));
        if (!r) throw std::runtime_error("no read access");
        std::int32_t const got = r->read(buffer, offset, amount);
        // SQLite expects the missing tail of a short read to be zeroed. With amount 100 and got
        // 60, bytes 60 to 99 are cleared; a negative got counts as 0 and clears the whole buffer.
        if (got < amount) {
            std::memset(static_cast<char*>(buffer) + std::max(got, 0), 0,
                        static_cast<std::size_t>(amount - std::max(got, 0)));
            return SQLITE_IOERR_SHORT_READ;
        }
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xRead: " << applog::current_exception_text();
        return SQLITE_IOERR_READ;
    }
}

int file_write(sqlite3_file* f, void const* buffer, int amount, sqlite3_int64 offset) {
    try {
        auto w = main_file(f)->get_writer();
        if (!w) return SQLITE_READONLY;
        w->write(buffer, offset, amount);
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xWrite: " << applog::current_exception_text();
        return SQLITE_IOERR_WRITE;
    }
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
    try {
        auto w = main_file(f)->get_writer();
        if (!w) return SQLITE_READONLY;
        w->truncate(size);
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xTruncate: " << applog::current_exception_text();
        return SQLITE_IOERR_TRUNCATE;
    }
}

int file_sync(sqlite3_file* f, int) {
    try {
        // Syncing goes through the writer, so it has to come before the unlock that drops it.
        auto w = main_file(f)->get_writer();
        if (!w) return SQLITE_READONLY;
        w->sync();
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xSync: " << applog::current_exception_text();
        return SQLITE_IOERR_FSYNC;
    }
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (!size) return SQLITE_MISUSE;
    try {
        auto r = reader_for_call(main_file(f));
        if (!r) throw std::runtime_error("no read access");
        *size = r->size();
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xFileSize: " << applog::current_exception_text();
        return SQLITE_IOERR_FSTAT;
    }
}

// Maps SQLite's lock levels onto two kinds of access. A writable handle takes the writer at its
// first lock, even for SHARED, and further steps up reuse it. A read-only handle takes a reader
// and can go no higher than SHARED. An access that is not granted gives SQLITE_BUSY, SQLite's
// signal that a retry may succeed.
int file_lock(sqlite3_file* f, int level) {
    vfs_file* p = main_file(f);
    try {
        std::lock_guard<std::mutex> g(p->mutex);
        // A request has to raise the level: SHARED to RESERVED passes, SHARED to SHARED is misuse.
        if (level <= p->lock) return SQLITE_MISUSE;
        if (p->writable) {
            // A file unlocked to shared has dropped its writer: it asks again before writing.
            if (p->lock == SQLITE_LOCK_NONE || !p->writer) {
                APPLOG(log_level::trace) << "vfs_file: lock reserved";
                auto w = p->file->writer();
                if (!w) return SQLITE_BUSY;
                p->writer = w;
                p->reader = w;
            }
        } else {
            if (level != SQLITE_LOCK_SHARED) return SQLITE_BUSY;
            APPLOG(log_level::trace) << "vfs_file: lock shared";
            auto r = p->file->reader();
            if (!r) return SQLITE_BUSY;
            p->reader = r;
        }
        p->lock = level;
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xLock: " << applog::current_exception_text();
        return SQLITE_BUSY;
    }
}

int file_unlock(sqlite3_file* f, int level) {
    vfs_file* p = main_file(f);
    boost::shared_ptr<const vfs::reader> old_reader;
    boost::shared_ptr<vfs::writer> old_writer;
    {
        std::lock_guard<std::mutex> g(p->mutex);
        // Staying at the current level does nothing. With the lock at SHARED (1), level 1 returns
        // SQLITE_OK, level 2 is misuse and level 0 goes on.
        if (level < 0 || level >= p->lock) return level == p->lock ? SQLITE_OK : SQLITE_MISUSE;
        if (level <= SQLITE_LOCK_SHARED) {
            APPLOG(log_level::trace) << "vfs_file: unlock reserved";
            // Swapping into a local gives up the pointer without running a destructor under the
            // mutex. At SHARED the reader stays, so reading can go on.
            old_writer.swap(p->writer);
            if (level == SQLITE_LOCK_NONE) {
                APPLOG(log_level::trace) << "vfs_file: unlock shared";
                old_reader.swap(p->reader);
            }
        }
        p->lock = level;
    }
    // The accesses are released outside the handle's mutex: their destructors are the application's.
    try {
        old_writer.reset();
        old_reader.reset();
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xUnlock: " << applog::current_exception_text();
    }
    return SQLITE_OK;
}

int file_check_reserved_lock(sqlite3_file*, int*) {
    APPLOG(log_level::error) << "vfs_file::xCheckReservedLock: not implemented";
    return SQLITE_ERROR;
}

int file_control(sqlite3_file* f, int op, void*) {
    try {
        // Without a held writer the signal is dropped. The return value depends on the operation's
        // number either way.
        if (op == fcntl_commit_imminent) {
            if (auto w = main_file(f)->get_writer()) w->before_commit();
        } else {
            APPLOG(log_level::trace) << "vfs_file::xFileControl: " << op;
        }
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xFileControl: " << applog::current_exception_text();
        return SQLITE_IOERR;
    }
    return op >= 1 && op <= last_classic_file_control ? SQLITE_OK : SQLITE_NOTFOUND;
}

int file_sector_size(sqlite3_file* f) {
    try {
        return main_file(f)->file->sector_size();
    } catch (...) {
        APPLOG(log_level::error) << "vfs_file::xSectorSize: " << applog::current_exception_text();
        return memory_sector_size;
    }
}

// Promises no special guarantees, such as atomic writes, so SQLite keeps its cautious assumptions.
int device_characteristics(sqlite3_file*) {
    return 0;
}

// Version 1 ends at the device characteristics. The shared-memory and memory-mapping slots stay
// null, so write-ahead logging through shared memory is not available.
sqlite3_io_methods const file_methods = {
    1,
    &file_close,
    &file_read,
    &file_write,
    &file_truncate,
    &file_sync,
    &file_size,
    &file_lock,
    &file_unlock,
    &file_check_reserved_lock,
    &file_control,
    &file_sector_size,
    &device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int memory_close(sqlite3_file* f) {
    memory_file(f)->~vfs_memory_file();
    f->pMethods = nullptr;
    return SQLITE_OK;
}

int memory_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    auto const& data = memory_file(f)->data;
    auto const size = static_cast<sqlite3_int64>(data.size());
    if (offset >= 0 && amount >= 0 && offset + amount <= size) {
        std::memcpy(buffer, data.data() + offset, static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    // Zero first, then copy the part that exists. Reading 40 bytes at offset 80 of a 100-byte file
    // copies 20 bytes, leaves 20 zero and reports a short read.
    std::memset(buffer, 0, static_cast<std::size_t>(std::max(amount, 0)));
    if (offset >= 0 && offset < size)
        std::memcpy(buffer, data.data() + offset, static_cast<std::size_t>(size - offset));
    return SQLITE_IOERR_SHORT_READ;
}

int memory_write(sqlite3_file* f, void const* buffer, int amount, sqlite3_int64 offset) {
    try {
        auto& data = memory_file(f)->data;
        auto const end = static_cast<std::size_t>(offset + amount);
        // A write past the end fills the gap with zeros: 10 bytes at offset 100 of a 50-byte file
        // make it 110 bytes long, with 50 to 99 zero.
        if (data.size() < end) data.resize(end, 0);
        std::memcpy(data.data() + offset, buffer, static_cast<std::size_t>(amount));
        return SQLITE_OK;
    } catch (...) {
        return SQLITE_IOERR_WRITE;
    }
}

// Can also grow the file: a size beyond the end appends zeros.
int memory_truncate(sqlite3_file* f, sqlite3_int64 size) {
    try {
        memory_file(f)->data.resize(static_cast<std::size_t>(size), 0);
        return SQLITE_OK;
    } catch (...) {
        return SQLITE_IOERR_TRUNCATE;
    }
}

int memory_sync(sqlite3_file*, int) {
    return SQLITE_OK;
}

int memory_size(sqlite3_file* f, sqlite3_int64* size) {
    if (!size) return SQLITE_MISUSE;
    *size = static_cast<sqlite3_int64>(memory_file(f)->data.size());
    return SQLITE_OK;
}

// Serves as both xLock and xUnlock. The data belongs to a single handle, so there is nobody to
// exclude.
int memory_lock(sqlite3_file*, int) {
    return SQLITE_OK;
}

int memory_check_reserved_lock(sqlite3_file*, int*) {
    return SQLITE_ERROR;
}

int memory_control(sqlite3_file*, int op, void*) {
    return op >= 1 && op <= last_classic_file_control ? SQLITE_OK : SQLITE_NOTFOUND;
}

int memory_sector(sqlite3_file*) {
    return memory_sector_size;
}

sqlite3_io_methods const memory_methods = {
    1,
    &memory_close,
    &memory_read,
    &memory_write,
    &memory_truncate,
    &memory_sync,
    &memory_size,
    &memory_lock,
    &memory_lock,
    &memory_check_reserved_lock,
    &memory_control,
    &memory_sector,
    &device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int open_memory_file(sqlite3_file* handle, int flags, int* out_flags) {
    new (handle) vfs_memory_file{};
    handle->pMethods = &memory_methods;
    if (out_flags) *out_flags = flags;
    return SQLITE_OK;
}

int sqlite_vfs_xOpen(sqlite3_vfs* v, char const* name, sqlite3_file* handle, int flags, int* out_flags) {
    APPLOG_ASSERT(handle);
    // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
    // handle holds an object.
    handle->pMethods = nullptr;
    if (out_flags) *out_flags = 0;
    try {
        // Read-only wins when both bits are set, and with neither the open fails. After this,
        // testing SQLITE_OPEN_READWRITE alone is enough.
        if (flags & SQLITE_OPEN_READONLY)
            flags &= ~SQLITE_OPEN_READWRITE;
        else if (!(flags & SQLITE_OPEN_READWRITE))
            return SQLITE_CANTOPEN;
        // SQLite passes a null name for a temporary file that is to vanish on close, so memory can
        // hold it.
        if (!name) {
            APPLOG(log_level::debug) << "sqlite_vfs_xOpen: open temporary (memory file)";
            return open_memory_file(handle, flags, out_flags);
        }
        if (flags & SQLITE_OPEN_MASTER_JOURNAL) {
            APPLOG(log_level::debug) << "sqlite_vfs_xOpen: opening master journal in memory [" << name << "]";
            return open_memory_file(handle, flags, out_flags);
        }
        // Rollback journals and write-ahead logs carry other type flags and are refused here, so a
        // database needs a journal mode that opens no such file.
        if (!(flags & SQLITE_OPEN_MAIN_DB)) {
            APPLOG(log_level::error) << "sqlite_vfs_xOpen: open support file not supported [" << name << "]";
            return SQLITE_CANTOPEN;
        }
        APPLOG(log_level::trace) << "sqlite_vfs_xOpen: " << flags << " " << name;
        auto f = record_of(v)->fs->open(name);
        if (!f) return SQLITE_CANTOPEN;
        if (out_flags) *out_flags = flags;
        // Constructed after the application's open has succeeded, so the failure paths above leave
        // no object to destroy.
        auto* p = new (handle) vfs_file{};
        p->file = std::move(f);
        p->writable = (flags & SQLITE_OPEN_READWRITE) != 0;
        handle->pMethods = &file_methods;
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "sqlite_vfs_xOpen: " << applog::current_exception_text();
        return SQLITE_IOERR;
    }
}

// A name that the file system reports as absent counts as deleted.
int sqlite_vfs_xDelete(sqlite3_vfs* v, char const* name, int) {
    try {
        if (!record_of(v)->fs->access(name ? name : "", SQLITE_ACCESS_EXISTS)) return SQLITE_OK;
        APPLOG(log_level::error) << "sqlite_vfs_xDelete: not implemented [" << (name ? name : "") << "]";
        return SQLITE_ERROR;
    } catch (...) {
        APPLOG(log_level::error) << "sqlite_vfs_xDelete: " << applog::current_exception_text();
        return SQLITE_ERROR;
    }
}

int sqlite_vfs_xAccess(sqlite3_vfs* v, char const* name, int flags, int* result) {
    if (!result) return SQLITE_MISUSE;
    try {
        *result = record_of(v)->fs->access(name ? name : "", flags) ? 1 : 0;
        return SQLITE_OK;
    } catch (...) {
        APPLOG(log_level::error) << "sqlite_vfs_xAccess: " << applog::current_exception_text();
        return SQLITE_ERROR;
    }
}

int sqlite_vfs_xFullPathname(sqlite3_vfs*, char const* name, int n, char* out) {
    if (!name || !*name || !out || n <= 0) return SQLITE_MISUSE;
    std::size_t const len = std::strlen(name);
    // Strictly less leaves room for the terminator: with n = 1024 the longest name has 1023
    // characters.
    if (len < static_cast<std::size_t>(n)) {
        std::memcpy(out, name, len + 1);
        return SQLITE_OK;
    }
    APPLOG(log_level::error) << "sqlite_vfs: filename too long";
    return SQLITE_CANTOPEN;
}

// The remaining methods go to the default file system unchanged.
sqlite3_vfs* fallback(sqlite3_vfs* v) {
    return record_of(v)->default_vfs;
}
// The default file system gets its own descriptor as the first argument, not this one, since its
// methods may rely on their own pAppData. The forwarders below do the same.
void* forward_dlopen(sqlite3_vfs* v, char const* name) {
    return fallback(v)->xDlOpen(fallback(v), name);
}
void forward_dlerror(sqlite3_vfs* v, int n, char* out) {
    fallback(v)->xDlError(fallback(v), n, out);
}
void (*forward_dlsym(sqlite3_vfs* v, void* lib, char const* symbol))(void) {
    return fallback(v)->xDlSym(fallback(v), lib, symbol);
}
void forward_dlclose(sqlite3_vfs* v, void* lib) {
    fallback(v)->xDlClose(fallback(v), lib);
}
int forward_randomness(sqlite3_vfs* v, int n, char* out) {
    return fallback(v)->xRandomness(fallback(v), n, out);
}
int forward_sleep(sqlite3_vfs* v, int microseconds) {
    return fallback(v)->xSleep(fallback(v), microseconds);
}
int forward_current_time(sqlite3_vfs* v, double* out) {
    return fallback(v)->xCurrentTime(fallback(v), out);
}
int forward_get_last_error(sqlite3_vfs* v, int n, char* out) {
    return fallback(v)->xGetLastError(fallback(v), n, out);
}
int forward_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
    return fallback(v)->xCurrentTimeInt64(fallback(v), out);
}
int forward_set_system_call(sqlite3_vfs* v, char const* name, sqlite3_syscall_ptr call) {
    return fallback(v)->xSetSystemCall(fallback(v), name, call);
}
sqlite3_syscall_ptr forward_get_system_call(sqlite3_vfs* v, char const* name) {
    return fallback(v)->xGetSystemCall(fallback(v), name);
}
char const* forward_next_system_call(sqlite3_vfs* v, char const* name) {
    return fallback(v)->xNextSystemCall(fallback(v), name);
}

using registry_map = std::map<boost::weak_ptr<vfs::base>, boost::weak_ptr<vfs_record>,
                              boost::owner_less<boost::weak_ptr<vfs::base>>>;

// Held across the SQLite register and unregister calls too, so the registry and SQLite's list
// change together.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Both sides are weak, so the registry keeps nothing alive. Ordering by owner keeps a key's place
// stable even after its object has expired.
registry_map& registry() {
    static registry_map r;
    return r;
}

// Entry and descriptor go under one hold of the mutex. Otherwise another thread could find no
// entry and register the same name while the old descriptor is still listed.
vfs_record::~vfs_record() {
    std::lock_guard<std::mutex> g(registry_mutex());
    auto it = registry().find(boost::weak_ptr<vfs::base>(fs));
    if (it != registry().end()) {
        // The owner count reached zero before this destructor began, so the weak pointer can no
        // longer be locked.
        assert(it->second.expired());
        registry().erase(it);
    }
    // Has to happen before the members are destroyed, because SQLite's list points at the
    // descriptor and through it at the name.
    int const rc = sqlite3_vfs_unregister(&descriptor);
    if (rc != SQLITE_OK) APPLOG(log_level::error) << "sqlite3_vfs_unregister: " << rc;
}

boost::shared_ptr<vfs_record> make_record(boost::shared_ptr<vfs::base> const& fs) {
    sqlite3_vfs* default_vfs = sqlite3_vfs_find(nullptr);
    APPLOG_ASSERT(default_vfs);
    APPLOG_ASSERT(default_vfs->iVersion >= 1 && default_vfs->iVersion <= 3);
    auto r = boost::shared_ptr<vfs_record>(new vfs_record);
    std::ostringstream name;
    // The address keeps names distinct among live file systems, since the record holds fs alive.
    name << "vfs_" << static_cast<void const*>(fs.get());
    r->name = name.str();
    r->fs = fs;
    r->default_vfs = default_vfs;
    sqlite3_vfs& d = r->descriptor;
    // Taking over the default's version avoids offering a method it cannot back. With version 2,
    // the 64-bit time method is set below and the system-call slots stay null.
    d.iVersion = default_vfs->iVersion;
    // Room for either kind of file handle, whichever is larger.
    d.szOsFile = static_cast<int>(std::max(sizeof(vfs_file), sizeof(vfs_memory_file)));
    d.mxPathname = max_pathname;
    // Points into the record's string, which must not change from here on.
    d.zName = r->name.c_str();
    d.pAppData = r.get();
    d.xOpen = &sqlite_vfs_xOpen;
    d.xDelete = &sqlite_vfs_xDelete;
    d.xAccess = &sqlite_vfs_xAccess;
    d.xFullPathname = &sqlite_vfs_xFullPathname;
    d.xDlOpen = &forward_dlopen;
    d.xDlError = &forward_dlerror;
    d.xDlSym = &forward_dlsym;
    d.xDlClose = &forward_dlclose;
    d.xRandomness = &forward_randomness;
    d.xSleep = &forward_sleep;
    d.xCurrentTime = &forward_current_time;
    d.xGetLastError = &forward_get_last_error;
    if (d.iVersion >= 2) d.xCurrentTimeInt64 = &forward_current_time_int64;
    if (d.iVersion >= 3) {
        d.xSetSystemCall = &forward_set_system_call;
        d.xGetSystemCall = &forward_get_system_call;
        d.xNextSystemCall = &forward_next_system_call;
    }
    return r;
}

} // namespace

// Repeated calls for one file system share a record while a returned name is alive; after that,
// the next call registers afresh.
boost::shared_ptr<const std::string> vfs_register(boost::shared_ptr<vfs::base> const& fs) {
    APPLOG_ASSERT(fs);
    for (int retry = 0;; ++retry) {
        APPLOG_ASSERT(retry < register_attempts);
        std::unique_lock<std::mutex> lock(registry_mutex());
        auto it = registry().find(boost::weak_ptr<vfs::base>(fs));
        if (it == registry().end()) {
            auto record = make_record(fs);
            // The 0 leaves SQLite's default in place, so a connection has to ask for this file
            // system by name.
            int const rc = sqlite3_vfs_register(&record->descriptor, 0);
            if (rc != SQLITE_OK) {
                // Not yet in the registry: the record's destruction must not look for itself there.
                lock.unlock();
                // Unwinding destroys the record, whose destructor takes the registry mutex; still
                // holding it here would deadlock.
                throw_error(rc, "sqlite_vfs_register");
            }
            registry().emplace(boost::weak_ptr<vfs::base>(fs), boost::weak_ptr<vfs_record>(record));
            // Points at the name but owns the whole record.
            return boost::shared_ptr<const std::string>(record, &record->name);
        }
        if (auto record = it->second.lock())
            return boost::shared_ptr<const std::string>(record, &record->name);
        // The record is dying on another thread; let its destruction finish.
        lock.unlock();
        // The mutex is free during the wait because the dying record's destructor needs it to
        // remove its entry.
        APPLOG(log_level::info) << "sqlite::vfs_register: waiting for unregister";
        std::this_thread::sleep_for(register_wait);
    }
}

} // namespace sqlite
