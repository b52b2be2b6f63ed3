/*
 * Runs the engine process from start to stop. run_application takes the shared application object
 * and calls do_run, which works once per object: do_startup brings the services up one after
 * another, mainLoop does the work, and do_shutdown takes down what came up. A set of started flags
 * links the two sequences, so a start that breaks off half-way is undone by the same code as a
 * normal exit. Steps run through run_step, which turns standard and library exceptions into a
 * logged failure. m_mutex guards the run flag and the start of face detection, which an interface
 * call can trigger through get_face_detection while startup is still going on.
 */
#include "Logic/ApplicationBase.hpp"

#include "Data/Identity.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "Logic/PeerManager.hpp"
#include "Logic/RegManager.hpp"
#include "Logic/UIServer.hpp"
#include "acquisition/platform.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "comm/event_pool.hpp"
#include "comm/http_client.hpp"
#include "comm/id_string.hpp"
#include "comm/service_pool.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "cvext/Image.hpp"
#include "cvext/codec_locks.hpp"

#include <opencv2/core/utility.hpp>

#include <boost/exception/diagnostic_information.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace Logic {

using Data::RuntimeSettings;

namespace {

// Test hook: lets the process tests make one named step fail the way a failing service would. Nothing
// sets this variable outside the tests.
void fail_step_for_test(char const* name) {
    // getenv gives null for an unset variable, so that is tested before a std::string is built
    // from it. The whole name must match: "startMatrix" fails that step and no other. The
    // std::runtime_error ends in run_step like a real failure.
    char const* requested = std::getenv("VLENGINE_TEST_FAIL_STEP");
    if (requested && std::string(requested) == name) throw std::runtime_error("failure requested by test");
}

void log_step(char const* name) {
    APPLOG(applog::log_level::info) << name << "()";
}

} // namespace

ApplicationBase::ApplicationBase() {
    APPLOG(applog::log_level::info) << "ApplicationBase: constructor";
    // Set before anything else because startLogging writes this string as the first line of the
    // log it opens.
    comm::local_id_string = Identity::user_agent();

    // Before any service starts: the XMP prefix of the engine (with the XMP toolkit's thread-safe
    // set-up), OpenCV errors as cvException, and the codec locks asked for on the command line.
    Image::register_namespace();
    cv::redirectError(cvExceptionHandler);
    // An option counts only when it is set and its value is true; the && keeps get from being
    // called on an option that is not set.
    auto given = [](RuntimeSettings::option_type<bool> const& option) {
        return Data::is_set(option) && RuntimeSettings::get(option);
    };
    if (given(RuntimeSettings::jpeg_locking)) enable_jpeg_locking();
    if (given(RuntimeSettings::tiff_locking)) enable_tiff_locking();
    if (given(RuntimeSettings::png_locking)) enable_png_locking();
}

ApplicationBase::~ApplicationBase() {
    APPLOG(applog::log_level::info) << "ApplicationBase: destructor";
    APPLOG(applog::log_level::info) << "active threads: " << applog::active_threads();
    Image::unregister_namespace();
}

// Empty until someone assigns through the returned reference. The static functions here copy the
// pointer first, so the object stays alive for the length of their call even if the holder is
// reset meanwhile.
boost::shared_ptr<ApplicationBase>& ApplicationBase::instance() {
    static boost::shared_ptr<ApplicationBase> application;
    return application;
}

// Without an application object the invitation is dropped silently, unlike run_application and
// get_face_detection, which throw.
void ApplicationBase::new_peer_invitation() {
    boost::shared_ptr<ApplicationBase> const app = instance();
    if (app) app->newPeerInvitation();
}

void ApplicationBase::newPeerInvitation() {}

bool ApplicationBase::run_application() {
    boost::shared_ptr<ApplicationBase> app = instance();
    if (!app) throw std::logic_error("no application object");
    return app->do_run();
}

// Returns false only when startup failed. A standard or library exception out of mainLoop is
// logged, shutdown still runs, and the result is true.
bool ApplicationBase::do_run() {
    {
        // The lock covers the flag alone. The start and stop sequences below lock the same
        // non-recursive mutex, so holding it any longer would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_run) throw std::logic_error("application object already ran");
        m_run = true;
    }
    if (!do_startup()) {
        do_shutdown();
        return false;
    }
    try {
        APPLOG(applog::log_level::info) << "mainLoop: enter";
        // The port can be read even if none was configured, because startLocalSocket has stored
        // the one the system chose.
        mainLoop(RuntimeSettings::get(RuntimeSettings::port));
        APPLOG(applog::log_level::info) << "mainLoop: done";
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::error) << "mainLoop: exception " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << "mainLoop: exception " << e.what();
    } catch (...) {
        APPLOG(applog::log_level::error) << "mainLoop: unexpected throw";
        throw;
    }
    do_shutdown();
    return true;
}

// Runs one step of start or stop: standard and library exceptions are logged with the step's name and
// reported as a failed step; anything else is logged and passed on.
template <class F> bool ApplicationBase::run_step(char const* name, F&& step) {
    // boost::exception is caught first because a thrown object may derive from both bases, and
    // diagnostic_information then logs more than what() would.
    try {
        step();
        return true;
    } catch (boost::exception const& e) {
        APPLOG(applog::log_level::error) << name << ": exception " << boost::diagnostic_information(e);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::error) << name << ": exception " << e.what();
    } catch (...) {
        APPLOG(applog::log_level::error) << name << ": unexpected throw";
        throw;
    }
    return false;
}

// The test hook runs inside the guarded step, so a requested failure is logged and reported the
// same way as one thrown by the step itself.
template <class F> bool ApplicationBase::start_step(char const* name, F&& step) {
    return run_step(name, [&] {
        fail_step_for_test(name);
        step();
    });
}

// The order is a dependency order, and a flag is raised only after its step succeeded, the
// library's excepted. If startApplicationDB fails, for instance, only m_logging and m_event_loop
// are set by then, so the steps for those two are among the ones do_shutdown runs, while
// stopLocalSocket is skipped.
bool ApplicationBase::do_startup() {
    log_step("startLogging");
    if (!start_step("startLogging", [&] { startLogging(); })) return false;
    m_logging = true;

    log_step("startEventLoop");
    if (!start_step("startEventLoop", [&] { startEventLoop(); })) return false;
    m_event_loop = true;

    log_step("startApplicationDB");
    if (!start_step("startApplicationDB", [&] { startApplicationDB(); })) return false;
    m_application_db = true;

    log_step("startLocalSocket");
    if (!start_step("startLocalSocket", [&] { startLocalSocket(); })) return false;
    m_local_socket = true;
    // No start step belongs to this flag. From here on a failed start also runs stopHTTP.
    m_http = true;

    // Face detection may have been started already by an interface call (get_face_detection); the
    // mutex makes each of these two steps run once, on whichever path comes first.
    auto once = [&](bool& started, char const* name, void (ApplicationBase::*step)()) {
        return start_step(name, [&] {
            // Held while the step runs, so a concurrent get_face_detection waits and then finds
            // the finished detector. If the step throws, the lock is released and the flag stays
            // false.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!started) {
                log_step(name);
                (this->*step)();
                started = true;
            }
        });
    };
    if (!once(m_matrix, "startMatrix", &ApplicationBase::startMatrix)) return false;
    if (!once(m_face_detection, "startFaceDetection", &ApplicationBase::startFaceDetection)) return false;

    // Set first: a library that fails half-way is closed as well.
    m_library = true;
    log_step("startLibrary");
    if (!start_step("startLibrary", [&] { startLibrary(); })) return false;

    log_step("startRegManager");
    if (!start_step("startRegManager", [&] { startRegManager(); })) return false;
    m_reg_manager = true;
    return true;
}

// Mostly the reverse of the start order: the interface server goes first so that it brings in no
// more calls, the library closes before the detector it was given, and logging comes last. The
// result of run_step is ignored, so a stop step that fails with a standard exception does not keep
// the later ones from running.
void ApplicationBase::do_shutdown() {
    auto run = [&](bool started, char const* name, void (ApplicationBase::*step)()) {
        if (!started) return;
        log_step(name);
        run_step(name, [&] { (this->*step)(); });
    };
    run(m_local_socket, "stopLocalSocket", &ApplicationBase::stopLocalSocket);
    run(m_reg_manager, "stopRegManager", &ApplicationBase::stopRegManager);
    run(m_http, "stopHTTP", &ApplicationBase::stopHTTP);
    run(m_library, "stopLibrary", &ApplicationBase::stopLibrary);
    bool face_detection_started, matrix_started;
    {
        // Interface calls may have set these two flags, even when startup failed before its own
        // matrix step, so they are read under the mutex. It is released again before the stop
        // steps run.
        std::lock_guard<std::mutex> lock(m_mutex);
        face_detection_started = m_face_detection;
        matrix_started = m_matrix;
    }
    run(face_detection_started, "stopFaceDetection", &ApplicationBase::stopFaceDetection);
    run(matrix_started, "stopMatrix", &ApplicationBase::stopMatrix);
    run(m_application_db, "stopApplicationDB", &ApplicationBase::stopApplicationDB);
    run(m_event_loop, "stopEventLoop", &ApplicationBase::stopEventLoop);
    run(m_logging, "stopLogging", &ApplicationBase::stopLogging);
}

// Returns the running detector, or starts it on the spot, with the matrix step first if that has
// not run. The steps are called directly and not through run_step, so their exceptions reach the
// caller. The flags set here make do_startup skip the same steps and do_shutdown stop them.
boost::shared_ptr<FaceDetection> ApplicationBase::get_face_detection() {
    boost::shared_ptr<ApplicationBase> app = instance();
    if (!app) throw std::logic_error("no application object");
    std::lock_guard<std::mutex> lock(app->m_mutex);
    if (!app->face_detection) {
        if (!app->m_matrix) {
            log_step("startMatrix");
            app->startMatrix();
            app->m_matrix = true;
        }
        log_step("startFaceDetection");
        app->startFaceDetection();
        app->m_face_detection = true;
    }
    return app->face_detection;
}

// A configured count is returned as it is, without a cap. Otherwise the result lies between 1 and
// 4: 0 processors give 1, 3 give 3, and 5 or 16 give 4.
unsigned ApplicationBase::detection_thread_count(unsigned processors) {
    if (Data::is_set(RuntimeSettings::detection_threads))
        return RuntimeSettings::get(RuntimeSettings::detection_threads);
    if (processors == 0) processors = 1;
    return processors < 5 ? processors : 4;
}

// ---- start steps

void ApplicationBase::startLogging() {
    auto const& user_dir = RuntimeSettings::get(RuntimeSettings::user_directory);
    // A new user folder is made owner-only before the first log file lands in it; an existing one with
    // wider modes is narrowed once the log can say so.
    if (!std::filesystem::exists(user_dir)) Data::UserDB::prepare_user_folder(user_dir);
    // Comes after the user folder is prepared: create_directories also makes missing parents, so a
    // thumbnail directory below a new user folder would otherwise create that folder with default
    // modes.
    std::filesystem::create_directories(RuntimeSettings::get(RuntimeSettings::thumbnail_directory));

    bool const debug = RuntimeSettings::get(RuntimeSettings::debug);
    auto sink = applog::make_file_sink(user_dir, "vle", 10,
                                       debug ? applog::log_level::trace : applog::log_level::info);
    RuntimeSettings::set(RuntimeSettings::file_logger, sink);
    Data::UserDB::prepare_user_folder(user_dir);

    APPLOG(applog::log_level::info) << comm::local_id_string;
    APPLOG(applog::log_level::info) << "Build " << Identity::build_text();
    APPLOG(applog::log_level::info) << "installed ram: " << platform::physical_memory_mb() << " MiB";
}

void ApplicationBase::startEventLoop() {
    // Used when "event_threads" is not set; a configured value is passed on unchecked.
    unsigned threads = 4;
    if (Data::is_set(RuntimeSettings::event_threads))
        threads = RuntimeSettings::get(RuntimeSettings::event_threads);
    comm::global_event_pool().pool().start_threads(threads);
}

void ApplicationBase::startApplicationDB() {
    Data::UserDB::create();
    Data::User::Config::seedRandom();
}

// Starts the interface server in one of two forms: with the remote_ui value as login when that
// option is set, otherwise purely local. Without a configured port, both let the system choose
// one.
void ApplicationBase::startLocalSocket() {
    std::optional<unsigned short> port;
    if (Data::is_set(RuntimeSettings::port)) port = RuntimeSettings::get(RuntimeSettings::port);
    bool const remote = Data::is_set(RuntimeSettings::remote_ui);

    unsigned started;
    if (remote)
        started = port ? StartProxyServer(*port, RuntimeSettings::get(RuntimeSettings::remote_ui))
                       : StartProxyServer(RuntimeSettings::get(RuntimeSettings::remote_ui));
    else
        started = start_ui_server(port, std::nullopt);
    // The interface must never be told "port 0": a server that did not start fails the step.
    if (started == 0) throw std::runtime_error("local interface server did not start");
    // Stores the chosen port for later readers such as do_run. The cast loses nothing, since the
    // value came from start_ui_server as an unsigned short.
    if (!port) RuntimeSettings::set(RuntimeSettings::port, static_cast<unsigned short>(started));
}

void ApplicationBase::startMatrix() {}

// Called with m_mutex held, from do_startup as from get_face_detection, so it must not lock that
// mutex itself.
void ApplicationBase::startFaceDetection() {
    FaceDetection::settings s;
    if (Data::is_set(RuntimeSettings::models_path))
        s.models_path = RuntimeSettings::get(RuntimeSettings::models_path);
    // The checks of the rest of the engine keep detection off their photos and their processors.
    s.start_workers = !(Data::is_set(RuntimeSettings::detection_queue_only) &&
                        RuntimeSettings::get(RuntimeSettings::detection_queue_only));
    face_detection = FaceDetection::start(detection_thread_count(platform::processor_count()), s);
}

void ApplicationBase::startLibrary() {
    // The holders are released at once: they only keep the new library's first transaction open.
    if (Data::is_set(RuntimeSettings::library)) {
        // An explicit folder replaces the configured library altogether. If it is not a directory,
        // nothing is opened, yet the step succeeds and startup goes on without a library.
        std::filesystem::path const folder = RuntimeSettings::get(RuntimeSettings::library);
        if (std::filesystem::is_directory(folder)) Library::openLibrary(folder, face_detection);
        return;
    }
    Library::openConfiguredLibrary(face_detection);
}

void ApplicationBase::startRegManager() {
    RegManager::locked_ptr manager = RegManager::lock_instance();
    manager->start();
}

// ---- stop steps

void ApplicationBase::stopLocalSocket() {
    stop_ui_server();
    std::error_code ignored;
    // The error_code overload does not throw, so a file that is missing or cannot be removed does
    // not fail the step.
    std::filesystem::remove(RuntimeSettings::get(RuntimeSettings::user_directory) / Identity::ui_port_file,
                            ignored);
}

void ApplicationBase::stopRegManager() {
    {
        // The inner scope gives up the locked manager before PeerManager::stop is called.
        RegManager::locked_ptr manager = RegManager::lock_instance();
        manager->stop();
    }
    PeerManager::stop();
}

void ApplicationBase::stopHTTP() {
    // The router's mappings are removed through the HTTP client, so they go before it stops.
    comm::upnp_port_mapping::stop_instance();
    comm::http_client::stop_instance();
}

void ApplicationBase::stopLibrary() {
    Library::closeLibrary();
}

void ApplicationBase::stopFaceDetection() {
    // The reset drops only this object's reference; a caller that got the pointer from
    // get_face_detection still holds a detector, by then stopped.
    if (face_detection) face_detection->stop();
    face_detection.reset();
}

void ApplicationBase::stopMatrix() {}

void ApplicationBase::stopApplicationDB() {
    // The seed is saved while the user database is still open, mirroring startApplicationDB, which
    // seeds after creating it.
    Data::User::Config::saveRandomSeed();
    Data::UserDB::close();
}

void ApplicationBase::stopEventLoop() {
    comm::service_pool pool = comm::global_event_pool().pool();
    // Released before the join, which waits for the pool's threads to run out of work and end.
    pool.release_work();
    APPLOG(applog::log_level::info) << "waiting for event loop threads to terminate";
    pool.join();
}

void ApplicationBase::stopLogging() {
    // The file sink stays registered: it also takes the lines written after the stop sequence.
}

// Without a port argument the system picks one; the overload below passes a fixed port. Both
// return the port the server listens on.
unsigned StartProxyServer(std::string const& login) {
    return start_ui_server(std::nullopt, login);
}

unsigned StartProxyServer(unsigned short port, std::string const& login) {
    return start_ui_server(port, login);
}

} // namespace Logic
