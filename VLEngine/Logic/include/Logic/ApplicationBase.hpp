#pragma once
// The skeleton of the engine process: starts the services one after another in a fixed order, logging
// each step, hands control to the subclass's main loop and stops what was started in a fixed order.

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

namespace Logic {

class FaceDetection;

class ApplicationBase {
  public:
    ApplicationBase();
    virtual ~ApplicationBase();
    ApplicationBase(ApplicationBase const&) = delete;
    ApplicationBase& operator=(ApplicationBase const&) = delete;

    // The one application object of the process (empty until the process entry makes it).
    static boost::shared_ptr<ApplicationBase>& instance();

    // Runs the application object held by instance(): do_run.
    static bool run_application();

    // The whole life of the services; false when start-up failed. Runs once per object.
    bool do_run();
    // The start sequence; false when a step raised a standard or library exception.
    bool do_startup();
    // The stop sequence: stops, in reverse order, every service that was started.
    void do_shutdown();

    // The running face detection service, started first when needed (also before the start sequence
    // reaches its step).
    static boost::shared_ptr<FaceDetection> get_face_detection();

    // Worker threads of face detection: the option "detection_threads" when set, else the processor
    // count capped at 4 (and at least 1).
    static unsigned detection_thread_count(unsigned processors);

    // After a peer's invitation was stored as a request: the application's hook, when an application
    // object exists.
    static void new_peer_invitation();

  protected:
    virtual void startLogging();
    virtual void startEventLoop();
    virtual void startApplicationDB();
    virtual void startLocalSocket();
    virtual void startMatrix();
    virtual void startFaceDetection();
    virtual void startLibrary();
    virtual void startRegManager();

    virtual void mainLoop(unsigned short port) = 0;

    virtual void stopLocalSocket();
    virtual void stopRegManager();
    virtual void stopHTTP();
    virtual void stopLibrary();
    virtual void stopFaceDetection();
    virtual void stopMatrix();
    virtual void stopApplicationDB();
    virtual void stopEventLoop();
    virtual void stopLogging();
    // Does nothing in this engine.
    virtual void newPeerInvitation();

    boost::shared_ptr<FaceDetection> face_detection;

  private:
    template <class F> bool start_step(char const* name, F&& step);
    template <class F> bool run_step(char const* name, F&& step);

    std::mutex m_mutex;
    bool m_run = false;
    bool m_logging = false;
    bool m_event_loop = false;
    bool m_application_db = false;
    bool m_local_socket = false;
    bool m_matrix = false;
    bool m_face_detection = false;
    bool m_library = false;
    bool m_reg_manager = false;
    bool m_http = false;
};

// Starts the user-interface server connected through to the remote engine that `login` names, on a
// port of the system's choosing or on `port`; returns the port.
unsigned StartProxyServer(std::string const& login);
unsigned StartProxyServer(unsigned short port, std::string const& login);

} // namespace Logic
