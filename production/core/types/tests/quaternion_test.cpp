// Head poses: the cases worked by hand, printed forms, and random poses checked against scipy.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/types/quaternion.hpp"

namespace {

namespace fs = std::filesystem;

// The angles are compared as plain differences with no wrap at 180, so a result of -179.99 against
// an expected 179.99 would fail. A tolerance of 0 asks for equal values.
void expect_angles(Pose_Angles const& a, float yaw, float pitch, float roll, float tolerance,
                   std::string const& what) {
    EXPECT_NEAR(a.yaw, yaw, tolerance) << what;
    EXPECT_NEAR(a.pitch, pitch, tolerance) << what;
    EXPECT_NEAR(a.roll, roll, tolerance) << what;
}

TEST(Quaternion, cases_worked_by_hand) {
    Quaternion const zero(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(zero.s, 1.0f);
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
    expect_angles(zero.to_angles(), 0, 0, 0, 0.0f, "pose (0, 0, 0)");

    Quaternion const yaw90(90.0f, 0.0f, 0.0f);
    // A turn by an angle puts the cosine of half of it in s and the sine along the axis. Yaw turns
    // about z, so 90 degrees gives cos 45 = sin 45 = 0.70711 in s and z.
    EXPECT_NEAR(yaw90.s, 0.70711f, 1e-5f);
    EXPECT_NEAR(yaw90.z, 0.70711f, 1e-5f);
    EXPECT_NEAR(yaw90.x, 0.0f, 1e-6f);
    EXPECT_NEAR(yaw90.y, 0.0f, 1e-6f);
    expect_angles(yaw90.to_angles(), 90, 0, 0, 1e-3f, "yaw 90");

    // Each branch of the largest candidate, and a quaternion and its negation.
    struct {
        float yaw, pitch, roll;
    } const poses[] = {{30, 20, 10}, {170, 10, -5}, {10, 80, 175}, {-170, -60, 170}, {-45, 89, 0}};
    for (auto const& p : poses) {
        Quaternion const q(p.yaw, p.pitch, p.roll);
        std::string const what = "pose (" + std::to_string(p.yaw) + ", " + std::to_string(p.pitch) + ", " +
                                 std::to_string(p.roll) + ")";
        // q and -q describe the same rotation; of the two, the angle constructor has to give the
        // one with s not negative, even for yaw -170 with roll 170.
        EXPECT_GE(q.s, 0.0f) << what;
        EXPECT_NEAR(q.norm(), 1.0f, 1e-6f) << what;
        // Near pitch 90 the yaw and roll axes almost coincide, so the separate angles are poorly
        // determined. The pose with pitch 89 is left out here; pitch 80 is still compared.
        if (std::fabs(p.pitch) < 85) expect_angles(q.to_angles(), p.yaw, p.pitch, p.roll, 0.01f, what);
        Quaternion const negated(-q.s, -q.x, -q.y, -q.z);
        Pose_Angles const a = q.to_angles(), b = negated.to_angles();
        // Comparing with q's own angles instead of the pose lets the pitch 89 case take part as
        // well.
        expect_angles(b, a.yaw, a.pitch, a.roll, 1e-4f, what + " negated");
    }

    // The rotation matrices and their product.
    Matrix<float> const r = rotation_from_angles(Pose_Angles{0, 90, 0});
    // Indexes are (row, column). Pitch 90 turns the z axis onto x, so column 2 has its 1 in row 0,
    // and x goes to -z, which gives the -1 at (2, 0).
    EXPECT_NEAR(r(0, 2), 1.0f, 1e-6f);
    EXPECT_NEAR(r(2, 0), -1.0f, 1e-6f);
    EXPECT_EQ(r.get_rect(), (Rect_Generic<int>{0, 0, 3, 3}));
    EXPECT_NEAR(rotation_z(90)(1, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(rotation_x(90)(2, 1), 1.0f, 1e-6f);
    EXPECT_NEAR(rotation_y(90)(0, 2), 1.0f, 1e-6f);
}

TEST(Quaternion, printed_forms) {
    std::ostringstream q, a;
    // Four arguments are the components s, x, y, z; three would be taken as yaw, pitch and roll.
    q << Quaternion(1, 0, 0, 0);
    a << Pose_Angles{10, 0, -5};
    EXPECT_EQ(q.str(), "(s=1, x=0, y=0, z=0)");
    EXPECT_EQ(a.str(), "(y=10, p=0, r=-5)");
}

TEST(Quaternion, random_poses_agree_with_scipy) {
    // mkdtemp writes the directory's final name over the X characters, so it needs a writable
    // string that outlives the call.
    std::string t = (fs::temp_directory_path() / "vmk_pose_XXXXXX").string();
    fs::path const dir = ::mkdtemp(t.data());
    std::ofstream out(dir / "poses.txt");
    // Nine significant digits are enough to recover a float exactly, so the script works on the
    // same poses and results as this code.
    out << std::setprecision(9);
    std::mt19937 rng(38);
    // Pitch stays 10 degrees away from the poles, where yaw and roll could no longer be told apart
    // and a comparison by angles would mean little.
    std::uniform_real_distribution<float> turn(-180.0f, 180.0f), tilt(-79.9f, 79.9f);
    for (int i = 0; i < 1000; ++i) {
        float const yaw = turn(rng), pitch = tilt(rng), roll = turn(rng);
        Quaternion const q(yaw, pitch, roll);
        Pose_Angles const back = q.to_angles();
        out << yaw << " " << pitch << " " << roll << " " << q.s << " " << q.x << " " << q.y << " " << q.z
            << " " << back.yaw << " " << back.pitch << " " << back.roll << "\n";
    }
    // The script is a separate process: without closing first, the last buffered lines might not
    // be in the file when it reads it.
    out.close();
    std::string const command =
        "/usr/bin/python3 " VL_SOURCE_DIR "/tools/visimark/pose_check.py " + (dir / "poses.txt").string();
    // Zero needs both the shell and the script to succeed. A failed EXPECT carries on, so the
    // directory below is still removed.
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove_all(dir);
}

} // namespace
