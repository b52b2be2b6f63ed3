/*
 * Opens, creates, tracks, maintains and backs up photo library databases. Opening and creating
 * share one path: connect, attach the side databases, register the tables, upgrade the schema,
 * then enter the library in a list and make it current if no other is. After the connection is
 * ready, a timer may run ANALYZE on the indexed tables whenever a full period passed without use,
 * carrying what is left into the next wait. The timer state, the current library and the list of
 * open libraries each have their own mutex, and no two of them are held together here.
 */
#include "Data/LibDB.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/thread_only.hpp>
#include <openssl/evp.h>

#include "Data/Identity.hpp"
#include "Data/Keys.hpp"
#include "Data/LibSchema.hpp"
#include "acquisition/platform.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/service_pool.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"
#include "icache/tiger.hpp"

namespace Data {

using applog::log_level;
namespace fs = std::filesystem;

// A timer on the EVENT pool's I/O service; nothing added.
class LibDB::deadline_timer : public boost::asio::steady_timer {
  public:
    using boost::asio::steady_timer::steady_timer;
};

// What the library and its ANALYZE handler share: the timer, and whether the library was shut down.
// The timer is armed and cancelled under the mutex, so a close() while the handler runs on an EVENT
// thread either cancels the next wait or keeps the handler from arming one.
struct LibDB::analyze_state {
    std::mutex mutex;
    bool stopped = false;
    boost::shared_ptr<deadline_timer> timer;
};

// The completion handler of the idle-ANALYZE timer, copied into every wait.
struct LibDB::analyze_indices {
    // A handle of its own, cut from the LibDB object at the start, so a run in progress neither
    // points to that object nor keeps it alive.
    dba::db_sqlite db;
    boost::shared_ptr<analyze_state> state;
    boost::shared_ptr<bool> busy;
    // Tables still to be analyzed. Each wait gets a copy of the handler, so names already erased
    // stay erased in the next round.
    std::set<std::string> names;
    std::chrono::milliseconds period;

    void operator()(boost::system::error_code const& ec);
    // Arms the timer for another wait unless the library was shut down.
    void arm() const;
};

namespace {

std::mutex current_library_mutex;
// Holds a strong reference, so the current library lives until close() even if its opener drops
// its own pointer.
boost::shared_ptr<LibDB> current_library;

// Every library opened and not yet shut down, for folder_of.
std::mutex open_mutex;
// The weak pointer lets an entry outlive its library without keeping it alive; the raw pointer
// serves only to find the entry again in shutdown().
std::vector<std::pair<LibDB const*, boost::weak_ptr<LibDB>>> open_libraries;

std::mutex period_mutex;
std::chrono::milliseconds idle_analyze_period{30000};

std::chrono::milliseconds analyze_period() {
    std::lock_guard<std::mutex> l(period_mutex);
    return idle_analyze_period;
}

fs::path data_folder_of(fs::path const& folder) {
    return folder / Identity::library_data_folder;
}

void check_base_path(fs::path const& folder) {
    if (folder.empty()) throw std::invalid_argument("invalid base path");
    if (!fs::is_directory(folder)) throw std::runtime_error("base path directory not found");
}

// Moves the data folder of the older layout to its current name.
void rename_former_data_folder(fs::path const& folder) {
    fs::path const data = data_folder_of(folder);
    fs::rename(folder / Identity::former_library_data_folder, data);
    platform::prepare_data_folder(data);
}

// The first 24 bytes of the SHA-256 digest of the bytes.
tiger_hash sha256_head(std::string const& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 24)
        throw std::runtime_error("library backup failed");
    return tiger_hash(digest, 24);
}

} // namespace

void LibDB::deleter::operator()(LibDB* p) const {
    delete p;
}

LibDB::LibDB(fs::path folder) : folder_(std::move(folder)) {}

// A library object that goes without close() (one that never became current) stops its pending wait,
// which holds a copy of the connection handle.
LibDB::~LibDB() {
    stop_idle_analyze();
}

// The folder as a path prints it quoted.
std::string LibDB::log_prefix() const {
    std::ostringstream out;
    out << "LibDB[" << folder_ << "] ";
    return out.str();
}

boost::shared_ptr<LibDB> LibDB::open(fs::path const& folder, bool no_idle_analyze) {
    return open(folder, no_idle_analyze ? idle_analyze::skip : idle_analyze::start);
}

boost::shared_ptr<LibDB> LibDB::open(fs::path const& folder, idle_analyze analyze) {
    boost::shared_ptr<LibDB> lib(new LibDB(folder), deleter());
    APPLOG(log_level::info) << lib->log_prefix() << "open started";
    check_base_path(folder);
    fs::path const file = data_folder_of(folder) / Identity::library_db_file;
    if (!fs::exists(file)) {
        // The current layout wins: the older folder is looked at only when the current one has no
        // library file, and is moved only when it does hold one.
        if (!fs::exists(folder / Identity::former_library_data_folder / Identity::library_db_file))
            throw std::runtime_error("library not found");
        rename_former_data_folder(folder);
    }
    lib->open_connection(file);
    if (analyze == idle_analyze::start) lib->start_idle_analyze();
    // Reached only after the upgrade succeeded, so a failed open changes neither the list nor the
    // current library.
    return make_current_if_none(lib);
}

boost::shared_ptr<LibDB> LibDB::create(fs::path const& folder) {
    boost::shared_ptr<LibDB> lib(new LibDB(folder), deleter());
    APPLOG(log_level::info) << lib->log_prefix() << "create started";
    check_base_path(folder);
    fs::path const data = data_folder_of(folder);
    fs::path const file = data / Identity::library_db_file;
    if (fs::exists(file)) throw std::runtime_error("library exists");
    if (!fs::exists(data)) {
        if (fs::exists(folder / Identity::former_library_data_folder))
            rename_former_data_folder(folder);
        else
            fs::create_directories(data);
    }
    lib->open_connection(file);
    lib->start_idle_analyze();
    return make_current_if_none(lib);
}

void LibDB::open_connection(fs::path const& file) {
    dba::db_sqlite::open(boost::filesystem::path(file.string()), false,
                         typeid(dba::db_sqlite::transaction_mutex<LibDB>));
    // The order matters: the upgrade looks up registered tables and asks the attached databases
    // for theirs, so both steps must come before it.
    attach_databases();
    register_tables(*this, false);
    upgrade(*this, folder_);
}

void LibDB::attach_databases() const {
    Lib::attach_side_databases(*this, data_folder_of(folder_));
}

// The first library opened becomes current. One opened while another is current is still listed
// and returned, but its caller must keep it alive.
boost::shared_ptr<LibDB> LibDB::make_current_if_none(boost::shared_ptr<LibDB> const& lib) {
    {
        std::lock_guard<std::mutex> o(open_mutex);
        std::erase_if(open_libraries, [](auto const& entry) { return entry.second.expired(); });
        open_libraries.emplace_back(lib.get(), lib);
    }
    std::lock_guard<std::mutex> l(current_library_mutex);
    if (!current_library) current_library = lib;
    return lib;
}

boost::shared_ptr<LibDB> LibDB::current() {
    std::lock_guard<std::mutex> l(current_library_mutex);
    if (!current_library) throw comm::handle_error("library not open");
    return current_library;
}

void LibDB::close() {
    boost::shared_ptr<LibDB> closing;
    {
        std::lock_guard<std::mutex> l(current_library_mutex);
        // Swapping under the lock and shutting down after it keeps the mutex free during the
        // shutdown. A second close() finds null and does nothing.
        closing.swap(current_library);
    }
    if (closing) closing->shutdown();
}

// Finds the library by the connection state that copies of its handle share, not by the handle's
// address. A handle with a null state matches nothing.
fs::path LibDB::folder_of(dba::db_sqlite const& db) {
    std::lock_guard<std::mutex> o(open_mutex);
    for (auto const& entry : open_libraries)
        if (auto const lib = entry.second.lock(); lib && db.state && lib->state == db.state)
            return lib->folder_;
    throw comm::handle_error("library not open");
}

void LibDB::stop_idle_analyze() {
    if (!analyze_) return;
    {
        // The inner block must end before analyze_ is reset, since that may destroy the state
        // together with this mutex. A handler already analyzing is not waited for; it finds the
        // stop flag when it tries to arm again.
        std::lock_guard<std::mutex> l(analyze_->mutex);
        analyze_->stopped = true;
        if (analyze_->timer) analyze_->timer->cancel();
        // A waiting handler holds the state and the state holds the timer; dropping the timer here
        // breaks that ring.
        analyze_->timer.reset();
    }
    analyze_.reset();
}

void LibDB::shutdown() {
    {
        std::lock_guard<std::mutex> o(open_mutex);
        std::erase_if(open_libraries, [this](auto const& entry) { return entry.first == this; });
    }
    // The wait is stopped before the connection is let go, as the waiting handler has its own copy
    // of the handle.
    stop_idle_analyze();
    reset();
}

void LibDB::register_tables(dba::db_sqlite const& db, bool stand_alone) {
    Lib::register_tables(db, stand_alone);
}

// A stand-alone file gets no side databases, no timer and no entry in the list, so folder_of()
// throws for it. The empty path tells the upgrade to make no copy of an old file.
dba::db_sqlite LibDB::open_file(fs::path const& file) {
    if (!fs::exists(file)) throw std::runtime_error("library not found");
    dba::db_sqlite db(boost::filesystem::path(file.string()), false);
    register_tables(db, true);
    upgrade(db, fs::path());
    return db;
}

// Read once when a library starts its timer, so a change affects only libraries opened or created
// afterwards.
void LibDB::set_idle_analyze_period(std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> l(period_mutex);
    idle_analyze_period = period;
}

// ----- idle ANALYZE ------------------------------------------------------------------------------------

void LibDB::start_idle_analyze() {
    auto state = boost::make_shared<analyze_state>();
    state->timer = comm::global_event_pool().pool().make_shared<deadline_timer>();
    analyze_ = state;
    analyze_indices handler{*this, state, busy_flag(), indexed_tables(), analyze_period()};
    handler.arm();
}

void LibDB::analyze_indices::arm() const {
    std::lock_guard<std::mutex> l(state->mutex);
    if (state->stopped || !state->timer) return;
    state->timer->expires_after(period);
    // The copy carries the remaining names. It is queued under the mutex, so a stop comes either
    // before it, and nothing is armed, or after it, and cancels it.
    state->timer->async_wait(analyze_indices(*this));
}

void LibDB::analyze_indices::operator()(boost::system::error_code const& ec) {
    // A cancelled wait arrives here with an error and ends the chain, since nothing arms the timer
    // again.
    if (ec) {
        APPLOG(log_level::info) << "LibDB: (timer) " << ec;
        return;
    }
    if (!*busy) {
        APPLOG(log_level::info) << "DB ANALYZE start";
        dba::deferred_commit hold(db);
        // The flag is tested before each table, so use that begins midway stops the loop after the
        // table at hand. With five tables and two done, the next round starts with three.
        while (!names.empty() && !*busy) {
            db.analyze(*names.begin());
            std::this_thread::yield();
            names.erase(names.begin());
            boost::this_thread::interruption_point();
        }
        hold.commit();
    }
    // Once no names are left the timer is not armed again: the tables are analyzed once per
    // opening.
    if (names.empty()) {
        APPLOG(log_level::info) << "DB ANALYZE done";
        return;
    }
    APPLOG(log_level::info) << "DB ANALYZE waiting for idle database";
    *busy = false;
    // The flag was cleared first, so the next round sees only use made during the coming wait.
    // With a period of 30 s and use at 10 s, the firing at 30 s clears the flag, and the one at 60
    // s analyzes if nothing set it again.
    arm();
}

// ----- backup ------------------------------------------------------------------------------------------

json::object LibDB::backup_database() const {
    // Eight random bytes give 16 hex digits, so backups running at once do not share a temporary
    // file.
    fs::path const tmp =
        data_folder_of(folder_) / ("library-" + comm::ssl::bin_to_hex(comm::ssl::random_bytes(8)) + ".tmp");
    std::string bytes;
    try {
        {
            // The library runs in exclusive locking mode: the copy reads through the handle that holds
            // the lock (dba's backup does so inside a shared transaction), so it ends however recently
            // the library was written.
            dba::db_sqlite copy(boost::filesystem::path(tmp.string()), false);
            // The block ends here so that the copy's handle is gone before the file is read.
            copy.backup(*this, 0);
        }
        std::ifstream in(tmp, std::ios::binary);
        if (!in) {
            APPLOG(log_level::warning) << "backup_database: failed to open '" << tmp.string() << "'";
            throw std::runtime_error("library backup failed");
        }
        std::vector<char> block(16384);
        for (;;) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            // The last read is short and sets eof, so its bytes are appended before the test. A
            // file of 40000 bytes arrives as 16384, 16384 and 7232.
            bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
            if (in.eof()) break;
            if (!in) {
                APPLOG(log_level::warning) << "backup_database: error reading '" << tmp.string() << "'";
                throw std::runtime_error("library backup failed");
            }
        }
    } catch (...) {
        // The error code overload does not throw, so a failed removal cannot replace the exception
        // being passed on.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    fs::remove(tmp);
    json::object out;
    // The hash must be taken first, because the next statement moves the bytes away.
    out[json::string(Keys::cipherhash)] = json::value(json::string(tiger_base64(sha256_head(bytes))));
    out[json::string(Keys::ciphertext)] = json::value(json::binary(std::move(bytes)));
    return out;
}

} // namespace Data
