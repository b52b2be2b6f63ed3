#pragma once
// What depends on the operating system: the user's data folder and facts about the machine.

#include <filesystem>

#include <cstdint>
#include <string>

namespace platform {

// The folder under which the engine keeps its per-user data: $XDG_DATA_HOME when it is set to an
// absolute path, else $HOME/.local/share (the user's home from the password database when HOME is
// not set).
std::filesystem::path application_support_folder();

// The folder below which the runtime settings place the user's data folder: the same as
// application_support_folder().
std::filesystem::path user_data_base_folder();

// $HOME/Pictures, where a new library is suggested; without HOME, the home folder from the password
// database. The whole of HOME is kept.
std::filesystem::path pictures_folder();

// Called with a library's data folder whenever its database is opened or created. Nothing needs
// preparing on this platform.
void prepare_data_folder(std::filesystem::path const& data_folder);

// The fixed absolute path of the installed application's resource folder (a build setting).
std::filesystem::path app_resources_path();
// The engine's own resources (the face models among them): app_resources_path() / "engine".
std::filesystem::path engine_resources_path();

// Opens an existing file or folder with the desktop's default application: runs `xdg-open` (found on
// PATH) with the absolute path as its one argument, never through a shell, and waits for it. Throws
// std::runtime_error "unable to open path" when the path names nothing, or the opener cannot be started
// or reports a failure.
void open_path(std::filesystem::path const& path);

// Runs `command` (found on PATH) with `argument` as its one argument, never through a shell, and waits
// for it; true when it exits with status 0. A command that cannot be started counts as a failure.
// Standard input reads nothing and standard output goes to standard error, so that neither touches the
// engine's own channel to the interface.
bool run_command(std::string const& command, std::string const& argument);

// Logs the priorities of the process and of the calling thread; changes nothing.
void set_lower_priority();
// Moves the calling thread (only it) to the lowest scheduling priority, for background work; a failure
// is logged and the thread runs on at its old priority.
void set_lower_thread_priority();

// Installed memory in MiB.
std::uint32_t physical_memory_mb();

// Hardware threads of the machine, at least 1.
unsigned processor_count();

// The machine name the engine reports to the product's servers (a wire constant).
std::string machine_name();

// "OS X " followed by the kernel release (the prefix is a wire constant); empty when the release is
// unknown.
std::string os_version();

} // namespace platform
