#pragma once

// Pose determination's shared vocabulary: the five yaw sectors into which the multi-pose detectors divide
// the turn of a head. Face records keep one detection per sector, pose determination merges detections
// sector by sector, and the landmark detector searches and stores landmarks per sector.

#include <cstdint>

#include "core/general/exception.hpp"

namespace pose_determination {

// Stored as a 32-bit integer. Negative yaw belongs to the "yn" sectors.
enum yaw_sector_t : std::int32_t {
    YN90 = 0, // below -36 degrees
    YN45 = 1, // -36 up to but not including -12
    Y0 = 2,   // -12 up to but not including 12
    YP45 = 3, // 12 up to but not including 36
    YP90 = 4, // 36 and above
};

// The sector of a yaw in degrees; every test is strict, so a NaN yaw falls in YP90.
inline yaw_sector_t yaw_sector_from_yaw(float yaw) {
    if (yaw < -36.0f) return YN90;
    if (yaw < -12.0f) return YN45;
    if (yaw < 12.0f) return Y0;
    if (yaw < 36.0f) return YP45;
    return YP90;
}

// The four-character name: "YN90", "YN45", "Y0  ", "YP45", "YP90". Any other value is a broken invariant
// (ERR_FATAL): the library only makes sectors 0 to 4.
inline char const* yaw_sector_to_padded_string(int sector) {
    switch (static_cast<yaw_sector_t>(sector)) {
    case YN90:
        return "YN90";
    case YN45:
        return "YN45";
    case Y0:
        return "Y0  ";
    case YP45:
        return "YP45";
    case YP90:
        return "YP90";
    }
    // Messages name this line of the header.
    raise_exception(ERR_FATAL, "yaw_sector_to_padded_string", __FILE__, 83);
}

} // namespace pose_determination
