#include "acquisition/platform.hpp"

namespace platform {

std::filesystem::path engine_resources_path() {
    return app_resources_path() / "engine";
}

} // namespace platform
