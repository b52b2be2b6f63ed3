#include "vmk/score_correction.hpp"

#include "vmk_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace score_correction_test {

// The score that gives the standardised score z for n faces, found from the same single-precision mean
// and spread as the correction (the result does not depend on how exactly z is reached).
float score_for_z(float z, unsigned n) {
    float mu = -2.95968f, sigma = 1.50834f;
    if (n != 1) {
        mu = static_cast<float>(-1.9144 / std::pow(static_cast<float>(n), 1.45f) - 2.37587);
        sigma = static_cast<float>(1.43981 / std::pow(static_cast<float>(n), 1.35f) + 0.841815);
    }
    return z * sigma + mu;
}

// Two units in the last place of the value before the final offset of 2.5 (z' or z): the offset's
// subtraction keeps that value's absolute error, which near a result of 0 spans many of the result's own
// units.
float tolerance_of(float expected) {
    float const before_offset = std::fabs(expected + 2.5f);
    return 2.0f * (std::nextafter(before_offset, INFINITY) - before_offset);
}

TEST(ScoreCorrection, ValuesOfTheDefinition) {
    struct row {
        float score;
        unsigned n;
        float expected;
        float tolerance;
    } const rows[] = {
        {0.0f, 1, -0.53779f, 1e-4f},
        {0.0f, 5, 0.56466f, 1e-4f},
        {-1.4f, 2, -0.94634f, 1e-4f},
        {score_for_z(12.0f, 3), 3, 9.5f, 1e-4f},
        {score_for_z(12.0f, 1), 1, 9.5f, 1e-4f},
        {score_for_z(9.99f, 2), 2, 7.5f, 0.0f},
        {score_for_z(9.9f, 2), 2, 7.46908f, 1e-3f},
    };
    for (auto const& r : rows) {
        float const got = vmk::score_correction(r.score, r.n);
        EXPECT_NEAR(got, r.expected, r.tolerance) << "score " << r.score << " n " << r.n;
    }
}

TEST(ScoreCorrection, TraceLineOnEveryPath) {
    db_test::captured_log log;
    float const r1 = vmk::score_correction(0.0f, 1);
    float const r5 = vmk::score_correction(0.0f, 5);
    auto lines = log.sink->lines_with("score correction: ");
    ASSERT_EQ(lines.size(), 2u);
    std::ostringstream e1, e5;
    e1 << "score correction: " << 0.0 << "  ->  " << static_cast<double>(r1);
    e5 << "score correction: " << 0.0 << "  ->  " << static_cast<double>(r5);
    EXPECT_NE(lines[0].find(e1.str()), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(e5.str()), std::string::npos) << lines[1];
}

TEST(ScoreCorrection, LowTailThrowsOverflowAndLogsNothing) {
    db_test::captured_log log;
    EXPECT_THROW(vmk::score_correction(score_for_z(-6.0f, 3), 3), std::overflow_error);
    EXPECT_TRUE(log.sink->lines_with("score correction").empty());
    EXPECT_NO_THROW(vmk::score_correction(score_for_z(-5.0f, 3), 3));
}

TEST(ScoreCorrection, ZeroFacesGivesNan) {
    EXPECT_TRUE(std::isnan(vmk::score_correction(0.0f, 0)));
}

// A grid of scores and sizes against a float32 transcription in numpy with scipy's erfcinv, within 2 ulp.
TEST(ScoreCorrection, GridMatchesNumpyTranscription) {
    std::ostringstream input;
    std::vector<std::pair<float, unsigned>> cases;
    for (unsigned n : {1u, 2u, 3u, 5u, 8u, 13u, 20u, 50u, 1000u})
        for (int i = -100; i <= 160; i += 3) {
            float const s = static_cast<float>(i) / 10.0f;
            cases.emplace_back(s, n);
            char text[64];
            std::snprintf(text, sizeof text, "%.9g %u\n", static_cast<double>(s), n);
            input << text;
        }
    auto const r = vmk_test::run_python(
        {VL_SOURCE_DIR "/InternalLibs/vmk/tests/score_correction_reference.py"}, input.str());
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream out(r.out);
    std::size_t compared = 0, overflowed = 0;
    for (auto const& [s, n] : cases) {
        std::string word;
        ASSERT_TRUE(out >> word) << "reference ended early";
        if (word == "overflow") {
            EXPECT_THROW(vmk::score_correction(s, n), std::overflow_error) << "score " << s << " n " << n;
            ++overflowed;
            continue;
        }
        std::uint32_t const u = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
        float expected;
        std::memcpy(&expected, &u, sizeof expected);
        float const got = vmk::score_correction(s, n);
        // Below the service's floor of -1.4 the lower tail sits near 1 in single precision, where the
        // last bit of erfc moves the logarithm: there the two agree to 1e-5.
        float const tolerance = s >= -1.4f ? tolerance_of(expected) : 1e-5f;
        EXPECT_LE(std::fabs(got - expected), tolerance)
            << "score " << s << " n " << n << ": expected " << expected << ", got " << got;
        ++compared;
    }
    EXPECT_GT(compared, 500u);
    EXPECT_GT(overflowed, 0u);
}

} // namespace score_correction_test
