/*
 * Backs a sqlite::vfs with named in-memory files, so that tests can watch and steer what the vfs
 * asks of the application. memory_fs maps a name to one shared memory_store; opening the name
 * gives a memory_file on it, whose reader() and writer() hand out accesses to the same bytes. A
 * test reaches that same store through memory_fs::store(), so it can set a failure flag or read a
 * counter while handles are open.
 */
#pragma once
// An application file system for the tests: every file is a byte vector in memory. Its accesses count
// their calls and can be told to refuse or to fail.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "sqlite/vfs.hpp"

namespace db_test {

// The mutex guards bytes alone; the counters and flags are atomic, so a test may read or change
// them without taking it.
struct memory_store {
    std::mutex mutex;
    std::vector<unsigned char> bytes;
    std::atomic<int> readers_given{0};
    std::atomic<int> writers_given{0};
    std::atomic<int> before_commit_calls{0};
    std::atomic<int> syncs{0};
    std::atomic<bool> refuse_reader{false};
    std::atomic<bool> refuse_writer{false};
    std::atomic<bool> fail_sync{false};
    std::atomic<bool> fail_read{false};

    std::vector<unsigned char> copy() {
        std::lock_guard<std::mutex> g(mutex);
        return bytes;
    }
};

// One class for both kinds of access: reader() returns it as a pointer to const, which leaves only
// size() and read() usable, and writer() returns it whole.
class memory_reader : public sqlite::vfs::writer {
  public:
    explicit memory_reader(std::shared_ptr<memory_store> s) : store_(std::move(s)) {}
    std::int64_t size() const override {
        std::lock_guard<std::mutex> g(store_->mutex);
        return static_cast<std::int64_t>(store_->bytes.size());
    }
    std::int32_t read(void* destination, std::int64_t offset, std::int32_t length) const override {
        if (store_->fail_read) throw std::runtime_error("read failed on purpose");
        std::lock_guard<std::mutex> g(store_->mutex);
        auto const size = static_cast<std::int64_t>(store_->bytes.size());
        // The count is cut to what the file still holds: with 110 bytes, asking for 20 at offset
        // 100 copies 10.
        if (offset >= size) return 0;
        auto const n = static_cast<std::int32_t>(std::min<std::int64_t>(length, size - offset));
        std::memcpy(destination, store_->bytes.data() + offset, static_cast<std::size_t>(n));
        return n;
    }
    void write(void const* source, std::int64_t offset, std::int32_t length) override {
        std::lock_guard<std::mutex> g(store_->mutex);
        // Writing past the end grows the file first and zero-fills any gap.
        auto const end = static_cast<std::size_t>(offset + length);
        if (store_->bytes.size() < end) store_->bytes.resize(end, 0);
        std::memcpy(store_->bytes.data() + offset, source, static_cast<std::size_t>(length));
    }
    void truncate(std::int64_t size) override {
        std::lock_guard<std::mutex> g(store_->mutex);
        store_->bytes.resize(static_cast<std::size_t>(size), 0);
    }
    void before_commit() override { ++store_->before_commit_calls; }
    void sync() override {
        // Counted before the throw, so a failed sync still shows in the count.
        ++store_->syncs;
        if (store_->fail_sync) throw std::runtime_error("sync failed on purpose");
    }

  private:
    std::shared_ptr<memory_store> store_;
};

class memory_file : public sqlite::vfs::file {
  public:
    explicit memory_file(std::shared_ptr<memory_store> s) : store_(std::move(s)) {}
    int sector_size() override { return 4096; }
    boost::shared_ptr<const sqlite::vfs::reader> reader() override {
        // A refusal is a null pointer and is not counted as given.
        if (store_->refuse_reader) return nullptr;
        ++store_->readers_given;
        return boost::make_shared<memory_reader>(store_);
    }
    boost::shared_ptr<sqlite::vfs::writer> writer() override {
        if (store_->refuse_writer) return nullptr;
        ++store_->writers_given;
        return boost::make_shared<memory_reader>(store_);
    }

  private:
    std::shared_ptr<memory_store> store_;
};

class memory_fs : public sqlite::vfs::base {
  public:
    bool access(std::string const& name, int) override {
        std::lock_guard<std::mutex> g(mutex_);
        return files_.count(name) != 0;
    }
    boost::shared_ptr<sqlite::vfs::file> open(std::string const& name) override {
        // Returns before store() runs, so a refused name never enters files_ and access() does not
        // report it.
        if (name.find("refused") != std::string::npos) return nullptr;
        return boost::make_shared<memory_file>(store(name));
    }
    std::shared_ptr<memory_store> store(std::string const& name) {
        std::lock_guard<std::mutex> g(mutex_);
        // A new name gets an empty pointer here and its store just below, so open() and a test
        // share one store whichever asks first.
        auto& s = files_[name];
        if (!s) s = std::make_shared<memory_store>();
        return s;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<memory_store>> files_;
};

} // namespace db_test
