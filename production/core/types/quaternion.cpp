/*
 * Converts head poses between angles in degrees, 3 x 3 rotation matrices and unit quaternions.
 * Both directions pass through the matrix: the angle constructor builds it with
 * rotation_from_angles and reads the components off it, while to_angles rebuilds it from the
 * components and hands it to angles_from_rotation. The order of the factors, the entries read back
 * and the matrix in to_angles follow one convention and must change together.
 */
#include "core/types/quaternion.hpp"

#include <cmath>
#include <ostream>

namespace {

constexpr float pi = 3.1415927f;

float radians(float degrees) {
    return degrees * pi / 180.0f;
}
float degrees(float radians) {
    return radians * 180.0f / pi;
}

Matrix<float> matrix_of(float const (&e)[3][3]) {
    Matrix<float> m(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m(i, j) = e[i][j];
    return m;
}

Matrix<float> product(Matrix<float> const& a, Matrix<float> const& b) {
    Matrix<float> out(3, 3);
    a.multiply(b, out);
    return out;
}

} // namespace

Matrix<float> rotation_x(float angle) {
    float const c = std::cos(radians(angle)), s = std::sin(radians(angle));
    return matrix_of({{1, 0, 0}, {0, c, -s}, {0, s, c}});
}

Matrix<float> rotation_y(float angle) {
    float const c = std::cos(radians(angle)), s = std::sin(radians(angle));
    return matrix_of({{c, 0, s}, {0, 1, 0}, {-s, 0, c}});
}

Matrix<float> rotation_z(float angle) {
    float const c = std::cos(radians(angle)), s = std::sin(radians(angle));
    return matrix_of({{c, -s, 0}, {s, c, 0}, {0, 0, 1}});
}

// Roll is the leftmost factor and so acts last. With yaw 90 and roll 90 the column vector (1, 0,
// 0) first becomes (0, 1, 0) and then (0, 0, 1).
Matrix<float> rotation_from_angles(Pose_Angles const& angles) {
    return product(product(rotation_x(angles.roll), rotation_y(angles.pitch)), rotation_z(angles.yaw));
}

// Inverts the product above, whose row 0 is (cos p cos y, -cos p sin y, sin p) and whose column 2
// ends in -sin r cos p, cos r cos p. The square root is the cosine of pitch without its sign,
// which keeps pitch within [-90, 90].
Pose_Angles angles_from_rotation(Matrix<float> const& r) {
    float const pitch = std::atan2(r(0, 2), std::sqrt(r(0, 0) * r(0, 0) + r(0, 1) * r(0, 1)));
    float const c = std::cos(pitch);
    float const yaw = std::atan2(-r(0, 1) / c, r(0, 0) / c);
    float const roll = std::atan2(-r(1, 2) / c, r(2, 2) / c);
    return Pose_Angles{degrees(yaw), degrees(pitch), degrees(roll)};
}

Quaternion::Quaternion(float yaw, float pitch, float roll) : s(0), x(0), y(0), z(0) {
    Matrix<float> const r = rotation_from_angles(Pose_Angles{yaw, pitch, roll});
    // The squares of s, x, y and z, taken from the diagonal. They add up to 1, so the largest is
    // at least 1/4 and its root, the divisor below, at least 0.5. Yaw 60 gives g = 0.75, h = l = 0
    // and m = 0.25, hence s = 0.866 and z = 0.5.
    float const g = (1 + r(0, 0) + r(1, 1) + r(2, 2)) / 4;
    float const h = (1 + r(0, 0) - r(1, 1) - r(2, 2)) / 4;
    float const l = (1 - r(0, 0) + r(1, 1) - r(2, 2)) / 4;
    float const m = (1 - r(0, 0) - r(1, 1) + r(2, 2)) / 4;
    // The largest candidate; on ties the earliest of g, h, l, m.
    if (g >= h && g >= l && g >= m) {
        s = std::sqrt(g);
        x = 0.25f * (r(2, 1) - r(1, 2)) / s;
        y = 0.25f * (r(0, 2) - r(2, 0)) / s;
        z = 0.25f * (r(1, 0) - r(0, 1)) / s;
    } else if (h >= l && h >= m) {
        x = std::sqrt(h);
        s = 0.25f * (r(2, 1) - r(1, 2)) / x;
        y = 0.25f * (r(0, 1) + r(1, 0)) / x;
        z = 0.25f * (r(0, 2) + r(2, 0)) / x;
    } else if (l >= m) {
        y = std::sqrt(l);
        s = 0.25f * (r(0, 2) - r(2, 0)) / y;
        x = 0.25f * (r(0, 1) + r(1, 0)) / y;
        z = 0.25f * (r(1, 2) + r(2, 1)) / y;
    } else {
        z = std::sqrt(m);
        s = 0.25f * (r(1, 0) - r(0, 1)) / z;
        x = 0.25f * (r(0, 2) + r(2, 0)) / z;
        y = 0.25f * (r(1, 2) + r(2, 1)) / z;
    }
    // A quaternion and its negative are the same rotation, so all four signs must flip together.
    if (s < 0) {
        s = -s;
        x = -x;
        y = -y;
        z = -z;
    }
    normalize();
}

Pose_Angles Quaternion::to_angles() const {
    float const e[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - s * z), 2 * (x * z + s * y)},
        {2 * (x * y + s * z), 1 - 2 * (x * x + z * z), 2 * (y * z - s * x)},
        {2 * (x * z - s * y), 2 * (y * z + s * x), 1 - 2 * (x * x + y * y)},
    };
    return angles_from_rotation(matrix_of(e));
}

float Quaternion::norm() const {
    return std::sqrt(s * s + x * x + y * y + z * z);
}

// The norm is read once, before the components change. It must not be zero, since the divisions do
// not test for it.
void Quaternion::normalize() {
    float const n = norm();
    s /= n;
    x /= n;
    y /= n;
    z /= n;
}

std::ostream& operator<<(std::ostream& os, Quaternion const& q) {
    return os << "(s=" << q.s << ", x=" << q.x << ", y=" << q.y << ", z=" << q.z << ")";
}

std::ostream& operator<<(std::ostream& os, Pose_Angles const& a) {
    return os << "(y=" << a.yaw << ", p=" << a.pitch << ", r=" << a.roll << ")";
}
