#pragma once
// An SQLite file system whose main database file lives in an object that the application supplies.
// The application implements a file system (`vfs::base`), its files (`vfs::file`) and their read and
// write accesses. SQLite's file locks become the holding of access objects: a lock on a read-only file
// holds a reader, any lock on a writable file holds the writer. Temporary files and the master journal
// live in memory; other support files (a rollback journal, a write-ahead log) are refused, so a
// database on this file system runs with journal_mode MEMORY.
//
//     boost::shared_ptr<const std::string> name = sqlite::vfs_register(my_fs);
//     sqlite::db d = sqlite::open("library.db", sqlite::open_readwrite | sqlite::open_create, *name);
//
// The file system stays registered with SQLite while any copy of the returned name lives.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace sqlite {
namespace vfs {

// The read access of a file. Reads may come from several connections' threads.
class reader {
  public:
    virtual ~reader() = default;
    virtual std::int64_t size() const = 0;
    // Returns the number of bytes read: fewer than asked at the end of the file.
    virtual std::int32_t read(void* destination, std::int64_t offset, std::int32_t length) const = 0;
};

// The write access of a file; it reads too.
class writer : public reader {
  public:
    virtual void write(void const* source, std::int64_t offset, std::int32_t length) = 0;
    virtual void truncate(std::int64_t size) = 0;
    // The connection is about to commit a write transaction.
    virtual void before_commit() = 0;
    virtual void sync() = 0;
};

class file {
  public:
    virtual ~file() = default;
    virtual int sector_size() = 0;
    // Empty when shared access cannot be had now (SQLite then reports the database busy).
    virtual boost::shared_ptr<const vfs::reader> reader() = 0;
    // Empty when write access cannot be had now.
    virtual boost::shared_ptr<vfs::writer> writer() = 0;
};

class base {
  public:
    virtual ~base() = default;
    // Whether the named file exists (SQLite's access flags: 0 exists, 1 read-write, 2 readable).
    virtual bool access(std::string const& name, int flags) = 0;
    // Empty when the file cannot be opened.
    virtual boost::shared_ptr<vfs::file> open(std::string const& name) = 0;
};

} // namespace vfs

// File-control operations the database layer sends to the main database of a write connection.
enum file_control_operation : int {
    fcntl_write_begins = 4321,    // a write transaction begins
    fcntl_commit_imminent = 4322, // the write transaction is about to commit
};

// Registers the file system with SQLite under the name "vfs_0x<address of the object>" and returns that
// name; the same object registered again while a returned name lives gives the same name.
boost::shared_ptr<const std::string> vfs_register(boost::shared_ptr<vfs::base> const& fs);

} // namespace sqlite
