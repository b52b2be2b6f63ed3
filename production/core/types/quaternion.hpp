#pragma once

// Head poses: yaw, pitch and roll in degrees, and unit quaternions, so that poses over the frames of a track
// are combined on the four components instead of on angles. The rotation of a pose is
// R = Rx(roll) . Ry(pitch) . Rz(yaw) on column vectors: yaw turns about z and applies first. All arithmetic
// is single precision; pi is 3.1415927.

#include <iosfwd>

#include "core/types/matrix.hpp"

struct Pose_Angles {
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
};

class Quaternion {
  public:
    Quaternion(float s, float x, float y, float z) : s(s), x(x), y(y), z(z) {}
    // The unit quaternion of a pose, scalar part not negative.
    Quaternion(float yaw, float pitch, float roll);
    virtual ~Quaternion() = default;
    Quaternion(Quaternion const&) = default;
    Quaternion& operator=(Quaternion const&) = default;

    // The angles of the quaternion, taken as it is (not normalised first). Pitch lies in [-90, 90].
    Pose_Angles to_angles() const;
    float norm() const;
    void normalize();

    float s;
    float x;
    float y;
    float z;
};

// 3 x 3 rotation matrices (rows and columns 0..2) of an angle in degrees.
Matrix<float> rotation_x(float degrees);
Matrix<float> rotation_y(float degrees);
Matrix<float> rotation_z(float degrees);
Matrix<float> rotation_from_angles(Pose_Angles const& angles);
Pose_Angles angles_from_rotation(Matrix<float> const& rotation);

// "(s=<s>, x=<x>, y=<y>, z=<z>)"
std::ostream& operator<<(std::ostream& os, Quaternion const& q);
// "(y=<yaw>, p=<pitch>, r=<roll>)"
std::ostream& operator<<(std::ostream& os, Pose_Angles const& angles);
