#pragma once
// The fatal paths' drain of the file sinks, inside the logging library.

namespace applog {

// Writes what every live file sink holds queued. Gives up on a sink whose locks stay taken for a
// while, so that it never hangs a process that is ending.
void drain_file_sinks() noexcept;

} // namespace applog
