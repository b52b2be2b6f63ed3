#pragma once
// The one current photo library: the door through which the engine opens, creates and closes it and
// reaches its running worker (Logic::Library::detail), which keeps the library database in step with
// the photo files of the library folder.
//
// Opening and closing are serialised by one mutex; at most one library runs. The per-photo entry points
// take no lock: they keep the worker alive for the length of their call, and a worker that has stopped
// by itself still takes them. Without any worker they fail the engine assertion "ptr".
//
//     auto holder = Logic::Library::openConfiguredLibrary(detection); // may be empty
//     holder.reset();                                                 // release at once
//     ...
//     Logic::Library::closeLibrary();
//
// The holder returned by the open functions keeps a shared transaction on the new library database
// open until it is released; callers release it as soon as the call returns.

#include <filesystem>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Data/Ids.hpp"
#include "Logic/BackupManager.hpp"

namespace dba {
class unique_transaction;
}

namespace Logic {

class FaceDetection;

class Library {
  public:
    class detail;

    // std::logic_error "library is already open" while a library runs; the database's own errors
    // ("library not found", "library exists", ...) pass through and "library_basepath" keeps its value.
    static boost::shared_ptr<void> openLibrary(std::filesystem::path const& folder,
                                               boost::shared_ptr<FaceDetection> const& detection);
    static boost::shared_ptr<void> createLibrary(std::filesystem::path const& folder,
                                                 boost::shared_ptr<FaceDetection> const& detection);
    // Opens the library saved under "library_basepath" unless one runs; empty when nothing was opened.
    static boost::shared_ptr<void> openConfiguredLibrary(boost::shared_ptr<FaceDetection> const& detection);
    // Stops the running worker and waits for it.
    static void closeLibrary();
    // The running worker's library folder, or an empty path.
    static std::filesystem::path currentLibraryPath();

    // Requests for a photo file expected to appear at `path` (relative to the library folder).
    static void putImageInAlbum(std::filesystem::path const& path, Data::Lib::AlbumId const& album);
    static void setImageCaption(std::filesystem::path const& path, std::string const& caption);
    // The image row of a file given by its full path (not necessarily in the library folder), written in
    // the caller's transaction, not present; the file joins it when it arrives in the folder.
    static Data::Lib::ImageId createImageRecord(dba::unique_transaction const& t,
                                                std::filesystem::path const& path,
                                                std::string const& file_hash);
    // Puts the photo at the front of face detection.
    static void processImageNow(Data::Lib::ImageId const& id);
    // The photo's pixels could not be loaded: its files are examined again.
    static void imageLoadFailed(Data::Lib::ImageId const& id);
    // Creates the library's backup manager when online backup is available and none exists; drops it
    // otherwise. Online backup is not available in this product, so the call only drops a manager.
    static void backupConfigChanged();
    // The backup manager's connection (empty when none could be made); std::runtime_error "backup not
    // enabled" without a manager.
    static BackupManager::connection_type getBackupServerConnection();
#ifdef VL_TEST_SWITCHES
    // Test builds only: makes online backup available for the running process, with these settings for
    // the managers made afterwards.
    static void setBackupAvailableForTests(bool available, BackupSettings const& settings = BackupSettings());
#endif
};

} // namespace Logic
