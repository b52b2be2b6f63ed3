#include "Logic/Library.hpp"

#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/weak_ptr.hpp>

#include "Data/LibDB.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "LibraryDetail.hpp"
#include "Logic/FaceDetection.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "fsmon/quoted.hpp"

namespace Logic {

namespace {

using applog::log_level;

// Serialises opening, creating and closing; no other entry point takes it.
std::mutex library_mutex;
boost::shared_ptr<Library::detail> current_detail;
// Assigned with current_detail; the per-photo entry points lock it without the library mutex. A weak
// pointer read on one thread while another assigns it is a data race (a freed count block is read), so
// the copy and the assignment take this small mutex, held for nothing else.
std::mutex weak_mutex;
boost::weak_ptr<Library::detail> current_detail_weak;

boost::shared_ptr<Library::detail> lock_current() {
    std::lock_guard<std::mutex> lock(weak_mutex);
    return current_detail_weak.lock();
}

void set_current(boost::shared_ptr<Library::detail> const& d) {
    std::lock_guard<std::mutex> lock(weak_mutex);
    current_detail_weak = d;
}
// The worker's only stop handle: releasing it runs the stop sequence on the releasing thread.
boost::shared_ptr<void> current_stop_handle;

std::string quoted(std::filesystem::path const& p) {
    std::ostringstream out;
    out << fsmon::quoted(p);
    return out.str();
}

enum class open_mode { open, create };

// Runs with library_mutex held.
boost::shared_ptr<void> open_procedure(std::filesystem::path const& folder,
                                       boost::shared_ptr<FaceDetection> const& detection, open_mode mode) {
    char const* const verb = mode == open_mode::create ? "create" : "open";
    if (current_detail && current_detail->is_running()) {
        APPLOG(log_level::error) << "Lib: attempt to " << verb << " '" << quoted(folder)
                                 << "' while library '" << quoted(current_detail->base_path)
                                 << "' is already open";
        throw std::logic_error("library is already open");
    }
    // A worker that exists but no longer runs is stopped here.
    current_stop_handle.reset();
    current_detail.reset();

    APPLOG(log_level::info) << "Lib[" << quoted(folder) << "] " << verb << " started";
    boost::shared_ptr<Data::UserDB> const user_db = Data::UserDB::get();
    dba::unique_transaction user_transaction(*user_db);
    boost::shared_ptr<Data::LibDB> const lib =
        mode == open_mode::create ? Data::LibDB::create(folder)
                                  : Data::LibDB::open(folder, Data::LibDB::idle_analyze::start);
    boost::shared_ptr<dba::shared_transaction> const holder(new dba::shared_transaction(*lib));

    current_detail = Library::detail::construct(folder, *lib, detection);
    set_current(current_detail);
    current_detail->start();
    current_stop_handle = current_detail->stop_handle();

    Data::User::Config config(*user_db);
    config.setValue("library_basepath", json::value(folder.string()));
    user_transaction.commit();
    return holder;
}

boost::shared_ptr<Library::detail> worker_or_assert() {
    boost::shared_ptr<Library::detail> ptr = lock_current();
    APPLOG_ASSERT(ptr);
    return ptr;
}

} // namespace

boost::shared_ptr<Library::detail> library_internal::current_worker() {
    return lock_current();
}

boost::shared_ptr<void> Library::openLibrary(std::filesystem::path const& folder,
                                             boost::shared_ptr<FaceDetection> const& detection) {
    std::lock_guard<std::mutex> lock(library_mutex);
    return open_procedure(folder, detection, open_mode::open);
}

boost::shared_ptr<void> Library::createLibrary(std::filesystem::path const& folder,
                                               boost::shared_ptr<FaceDetection> const& detection) {
    std::lock_guard<std::mutex> lock(library_mutex);
    return open_procedure(folder, detection, open_mode::create);
}

boost::shared_ptr<void> Library::openConfiguredLibrary(boost::shared_ptr<FaceDetection> const& detection) {
    std::lock_guard<std::mutex> lock(library_mutex);
    if (current_detail && current_detail->is_running()) {
        APPLOG(log_level::info) << "Lib: library '" << quoted(current_detail->base_path)
                                << "' is already open";
        return {};
    }
    std::string path;
    {
        boost::shared_ptr<Data::UserDB> const user_db = Data::UserDB::get();
        dba::shared_transaction t(*user_db);
        Data::User::Config config(*user_db);
        json::value const stored = config.getValue("library_basepath", json::value());
        if (stored.kind() == json::kind::string) path = stored.get<json::string>().str();
    }
    if (path.empty()) return {};
    return open_procedure(path, detection, open_mode::open);
}

void Library::closeLibrary() {
    std::lock_guard<std::mutex> lock(library_mutex);
    current_stop_handle.reset();
    current_detail.reset();
}

std::filesystem::path Library::currentLibraryPath() {
    boost::shared_ptr<detail> const ptr = lock_current();
    if (!ptr || ptr->stopping) return {};
    return ptr->base_path;
}

void Library::putImageInAlbum(std::filesystem::path const& path, Data::Lib::AlbumId const& album) {
    worker_or_assert()->put_image_in_album(boost::filesystem::path(path.string()), album);
}

void Library::setImageCaption(std::filesystem::path const& path, std::string const& caption) {
    worker_or_assert()->set_image_caption(boost::filesystem::path(path.string()), caption);
}

Data::Lib::ImageId Library::createImageRecord(dba::unique_transaction const& t,
                                              std::filesystem::path const& path,
                                              std::string const& file_hash) {
    return worker_or_assert()->create_image_record(t, boost::filesystem::path(path.string()), file_hash);
}

void Library::processImageNow(Data::Lib::ImageId const& id) {
    boost::shared_ptr<detail> const ptr = lock_current();
    APPLOG_ASSERT(ptr && ptr->detection);
    ptr->detection->queue_image_first(id, ptr->db);
}

void Library::imageLoadFailed(Data::Lib::ImageId const& id) {
    worker_or_assert()->image_load_failed(id);
}

namespace {

// Online backup is not offered by this product: the library never makes a backup manager. Only a test
// build can switch it on, for its own process.
constexpr bool backup_available = false;

// Guards every worker's `backup` slot: interface threads read it while "setBackupConfig" replaces it.
std::mutex backup_mutex;

#ifdef VL_TEST_SWITCHES
bool backup_test_available = false;
BackupSettings backup_test_settings;
#endif

bool backup_availability(BackupSettings& settings) {
#ifdef VL_TEST_SWITCHES
    if (backup_test_available) {
        settings = backup_test_settings;
        return true;
    }
#endif
    (void)settings;
    return backup_available;
}

} // namespace

#ifdef VL_TEST_SWITCHES
void Library::setBackupAvailableForTests(bool available, BackupSettings const& settings) {
    std::lock_guard<std::mutex> lock(backup_mutex);
    backup_test_available = available;
    backup_test_settings = settings;
}
#endif

void Library::backupConfigChanged() {
    boost::shared_ptr<detail> const ptr = worker_or_assert();
    boost::shared_ptr<BackupManager> dropped;
    std::unique_lock<std::mutex> lock(backup_mutex);
    BackupSettings settings;
    if (backup_availability(settings)) {
        if (!ptr->backup) ptr->backup = BackupManager::create(ptr->db, settings);
        return;
    }
    // The manager stops (joining its thread) once its last reference goes, outside the lock.
    dropped = std::move(ptr->backup);
    lock.unlock();
}

BackupManager::connection_type Library::getBackupServerConnection() {
    boost::shared_ptr<detail> const ptr = worker_or_assert();
    boost::shared_ptr<BackupManager> manager;
    {
        std::lock_guard<std::mutex> lock(backup_mutex);
        manager = ptr->backup;
    }
    if (!manager) throw std::runtime_error("backup not enabled");
    return manager->get_connection();
}

} // namespace Logic
