#pragma once
// The engine's application object and the single-instance guard of the process.

#include "Logic/ApplicationBase.hpp"

#include <sys/types.h>

class Application : public Logic::ApplicationBase {
  protected:
    // Publishes the port and waits until standard input ends.
    void mainLoop(unsigned short port) override;
};

// Makes the application object, replaces the pid file, takes the lock file and attaches the shared
// memory segment that carries the interface port.
void create_application();
// Ends a previous engine named in the pid file and writes our own pid there.
void replace_pid_file();
// Unlocks and closes the lock file, detaches and removes the shared memory segment.
void release_instance_lock();
// Deletes the pid file.
void remove_pid_file();
// Writes the port line to standard output.
void print_port(unsigned short port);

// True when `pid` is a running VLEngine of our own user (and not this process): the only kind of
// process the guard ever ends.
bool is_previous_engine(pid_t pid);
