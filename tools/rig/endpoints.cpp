// Prints the engine's built-in server endpoints, one line per role: the role, the host and the port.
// The rig reads them from here, so that no test writes a product host out. With --identity it prints
// the engine identity's service values instead ("name value" lines), for the same reason.
#include "Data/Identity.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--identity") == 0) {
        std::printf("upload_service_engine_id %s\n", Identity::upload_service_engine_id);
        std::printf("upload_link_prefix %s\n", Identity::upload_link_prefix);
        return 0;
    }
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
