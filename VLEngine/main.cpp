// The engine's process entry. The user interface starts the engine, reads the line "port <N>" from
// its standard output, connects to that local port and ends the engine by closing its standard input.

#include "Application.hpp"

#include "Data/RuntimeSettings.hpp"
#include "applog/logger.hpp"
#include "applog/sink.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#ifdef VL_TEST_SWITCHES
#include "Logic/BackupSettings.hpp"
#include "Logic/Library.hpp"

#include <chrono>
#include <string>

namespace {

// Test builds only: "--test-backup-available SECONDS" makes online backup available to this process,
// its first background connection SECONDS after a manager is made, an interface connection kept a
// minute after its last use and no retry within a test. It is taken off the command line before the
// options are parsed, so no help text lists it; the product's build does not know it and refuses it
// as an unknown option.
int take_test_switches(int argc, char* argv[]) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--test-backup-available") == 0 && i + 1 < argc) {
            Logic::BackupSettings settings;
            settings.first_attempt = std::chrono::seconds(std::stoul(argv[++i]));
            settings.background_idle = std::chrono::seconds(2);
            settings.interface_idle = std::chrono::seconds(60);
            // Never the built-in endpoint: a closed loopback port stands for it.
            settings.default_host = "127.0.0.1";
            settings.default_port = "9";
            Logic::Library::setBackupAvailableForTests(true, settings);
            continue;
        }
        argv[kept++] = argv[i];
    }
    return kept;
}

} // namespace
#endif

int main(int argc, char* argv[]) {
    Data::init_runtime_settings();
#ifdef VL_TEST_SWITCHES
    argc = take_test_switches(argc, argv);
#endif

    // A trailing process serial number argument added by the desktop launcher is not ours.
    if (argc > 1 && std::strncmp(argv[argc - 1], "-psn_", 5) == 0) --argc;

    try {
        if (!Data::parse_command_line(argc, argv)) return -1;
    } catch (std::exception const& e) {
        std::cerr << "VLEngine: " << Data::loggable_error(e.what(), argc, argv) << "\n"
                  << "Try 'VLEngine --help' for the allowed options." << std::endl;
        return -1;
    }

    if (!Data::RuntimeSettings::get(Data::RuntimeSettings::debug))
        applog::remove_sink(applog::console_sink());

    create_application();

    bool ran = false;
    try {
        ran = Logic::ApplicationBase::run_application();
    } catch (...) {
        // Something that is neither a standard nor a library exception left a service: its threads may
        // still run, so end at once without running the process's destructors.
        APPLOG(applog::log_level::fatal) << "VLEngine: unexpected exception, exiting";
        remove_pid_file();
        release_instance_lock();
        std::fflush(nullptr);
        std::_Exit(-2 & 0xff);
    }
    if (!ran) {
        remove_pid_file();
        return -2;
    }

    release_instance_lock();
    APPLOG(applog::log_level::info) << "active threads: " << applog::active_threads();
    APPLOG(applog::log_level::info) << "VLEngine exit";
    return 0;
}
