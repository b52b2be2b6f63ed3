#pragma once
// The process-wide local user-interface server.

#include <optional>
#include <string>

namespace Logic {

// Starts the server with "comm_threads" threads (4 when not set) on `port`, or on a port the system
// chooses outside the excluded ports; it listens on the loopback interface only. Returns the port.
// When it already runs, returns the running server's port.
unsigned short start_ui_server(std::optional<unsigned short> port, std::optional<std::string> remote_login);

// Stops the server and waits for its work to end.
void stop_ui_server();

} // namespace Logic
