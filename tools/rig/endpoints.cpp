// Prints the engine's built-in server endpoints, one line per role: the role, the host and the port.
// The rig reads them from here, so that no test writes a product host out.
#include "Data/Identity.hpp"

#include <cstdio>

int main() {
    struct row {
        char const* name;
        Identity::server_role role;
    };
    for (row const r : {row{"reg", Identity::server_role::reg}, row{"proxy", Identity::server_role::proxy},
                        row{"backup", Identity::server_role::backup}}) {
        Identity::endpoint const e = Identity::default_endpoint(r.role);
        std::printf("%s %s %s\n", r.name, e.host.c_str(), e.port.c_str());
    }
    return 0;
}
