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
