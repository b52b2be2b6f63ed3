/*
 * Builds both resource paths from the build-time constant VL_APP_BUNDLE, without checking that
 * they exist.
 */
#include "acquisition/platform.hpp"

namespace platform {

std::filesystem::path app_resources_path() {
    return std::filesystem::path(VL_APP_BUNDLE) / "Contents" / "Resources";
}

std::filesystem::path engine_resources_path() {
    return app_resources_path() / "engine";
}

} // namespace platform
