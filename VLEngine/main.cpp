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

int main(int argc, char* argv[]) {
    Data::init_runtime_settings();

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
