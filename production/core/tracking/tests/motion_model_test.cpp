// The track motion model: its exact cases, a numpy weighted-least-squares oracle written from the
// filter's rule (tools/tracking_ref/motion_oracle.py), copies, and the mean information.

#include "core/tracking/motion_model.hpp"

#include <cmath>
#include <fstream>
#include <iomanip>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using tracking_test::run;
using tracking_test::temp_dir;

// Solves R c = z by Gaussian elimination with partial pivoting, in double precision.
std::array<double, 3> solve(Quadratic_Filter const& f) {
    // Holds R in the first three columns and z in the fourth, so that row operations treat both
    // sides alike.
    double m[3][4];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            m[i][j] = f.root_information(i, j);
        m[i][3] = f.rhs[i];
    }
    for (int k = 0; k < 3; ++k) {
        int p = k;
        // Takes the row with the largest entry in column k as the pivot, which avoids dividing by
        // a zero or tiny diagonal entry while another row offers a better one.
        for (int i = k + 1; i < 3; ++i)
            if (std::fabs(m[i][k]) > std::fabs(m[p][k])) p = i;
        std::swap(m[k], m[p]);
        for (int i = k + 1; i < 3; ++i) {
            double const g = m[i][k] / m[k][k];
            for (int j = k; j < 4; ++j)
                m[i][j] -= g * m[k][j];
        }
    }
    std::array<double, 3> c{};
    // Back substitution runs from the last row up, because each row needs the coefficients already
    // found to its right.
    for (int i = 2; i >= 0; --i) {
        double s = m[i][3];
        for (int j = i + 1; j < 3; ++j)
            s -= m[i][j] * c[j];
        c[i] = s / m[i][i];
    }
    return c;
}

TEST(Quadratic_Filter, InitializePredictsTheValueEverywhere) {
    struct case_t {
        float v, w;
    };
    case_t const cases[] = {{0.0f, 1.0f}, {120.5f, 2.0f}, {-3.25f, 0.5f}, {1e4f, 3.0f}};
    for (case_t const& c : cases) {
        Quadratic_Filter f;
        f.initialize(c.v, c.w);
        // The same value at times on both sides of 0 means that the linear and quadratic terms
        // start at zero. The comparison is exact, so they must not even hold rounding residue.
        for (float t : {-5.0f, -1.0f, 0.0f, 1.0f, 7.5f})
            EXPECT_EQ(f.predict(t), c.v) << "v " << c.v << " t " << t;
        float value = 0.0f, information = 0.0f;
        f.predict(1.0f, value, information);
        EXPECT_EQ(value, c.v);
        // The information grows with the cube of the weight: a weight of 2 gives 16 and a weight
        // of 0.5 gives 0.25.
        EXPECT_FLOAT_EQ(information, 2.0f * c.w * c.w * c.w) << "w " << c.w;
    }
}

// initialize(0, 1) and updates 1, 2, 3: the least-squares quadratic through (-5, 0), (-4, 0), (-3, 0),
// (-2, 1), (-1, 2), (0, 3).
TEST(Quadratic_Filter, UpdatesFitTheLeastSquaresQuadratic) {
    Quadratic_Filter f;
    // The start counts as three points of value 0 at times -2, -1 and 0. Three updates move them
    // to -5, -4 and -3, and add the new values behind them.
    f.initialize(0.0f, 1.0f);
    for (float v : {1.0f, 2.0f, 3.0f})
        f.update(v, 1.0f, 1.0f);
    EXPECT_NEAR(f.coefficients[0], 3.10714f, 1e-5f);
    EXPECT_NEAR(f.coefficients[1], 1.43214f, 1e-5f);
    EXPECT_NEAR(f.coefficients[2], 0.160714f, 1e-6f);
}

TEST(Quadratic_Filter, AdvanceKeepsTheCurveOnTheMovedAxis) {
    Quadratic_Filter f;
    f.initialize(10.0f, 1.5f);
    for (float v : {12.0f, 15.0f, 19.5f, 22.0f})
        f.update(v, 1.5f, 1.0f);
    float const before[3] = {f.coefficients[0], f.coefficients[1], f.coefficients[2]};
    f.advance(1.0f);
    // Advancing a filter changes the system R c = z but not the stored coefficients, which still
    // describe the curve on the old axis. The moved curve therefore has to be solved for.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.coefficients[i], before[i]) << "stored coefficient " << i;
    std::array<double, 3> const moved = solve(f);
    for (double t : {-3.0, -1.0, 0.0, 2.0}) {
        // The origin has moved one step later, so time t on the new axis is t + 1 on the old one.
        double const old_curve = (double(before[2]) * (t + 1.0) + before[1]) * (t + 1.0) + before[0];
        double const new_curve = (moved[2] * t + moved[1]) * t + moved[0];
        EXPECT_NEAR(new_curve, old_curve, 1e-3) << "t " << t;
    }

    Motion_Model model;
    model.initialize({1.0f, 2.0f, 0.5f, 0, 0, 0, 0}, 2.0f, false);
    model.update({3.0f, 2.5f, 0.75f, 0, 0, 0, 0}, 1.25f, 0.9f, 0.8f, 0.7f, false);
    model.update({6.0f, 3.5f, 1.25f, 0, 0, 0, 0}, 1.75f, 0.9f, 0.8f, 0.7f, false);
    float c[3][3];
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 3; ++i)
            c[ch][i] = model.channels[ch].coefficients[i];
    // Unlike a single filter's advance, the model's advance does rewrite a coefficient: the
    // constant becomes the curve's value at time 1, while the linear and quadratic terms stay as
    // they were.
    model.advance(0.9f, 0.8f, 0.7f, false, 1.0f);
    for (int ch = 0; ch < 3; ++ch) {
        // Written in nested form, because the exact comparison depends on the order of the
        // rounding steps.
        EXPECT_EQ(model.channels[ch].coefficients[0], (c[ch][2] * 1.0f + c[ch][1]) * 1.0f + c[ch][0]) << ch;
        EXPECT_EQ(model.channels[ch].coefficients[1], c[ch][1]) << ch;
        EXPECT_EQ(model.channels[ch].coefficients[2], c[ch][2]) << ch;
    }
    // The weight is that of the last update; advancing brings no measurement and must leave it
    // alone.
    EXPECT_EQ(model.last_weight, 1.75f);
}

TEST(Motion_Model, CopiesShareTheFiltersButNotTheSummaries) {
    Motion_Model model;
    model.initialize({5.0f, 6.0f, 1.0f, 0, 0, 0, 0}, 1.0f, false);
    Motion_Model copy = model;
    // Updates the copy alone, so a change seen through the original must come from shared storage.
    copy.update({7.0f, 8.0f, 2.0f, 0, 0, 0, 0}, 2.5f, 1.0f, 1.0f, 1.0f, false);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(model.channels[ch].coefficients.data(), copy.channels[ch].coefficients.data());
        EXPECT_EQ(model.channels[ch].rhs.data(), copy.channels[ch].rhs.data());
        EXPECT_EQ(model.channels[ch].root_information.data(), copy.channels[ch].root_information.data());
    }
    // The original started at 5 and received no update itself, yet its prediction has moved with
    // the copy's.
    EXPECT_NE(model.channels[0].predict(0.0f), 5.0f);
    EXPECT_EQ(model.last_weight, 1.0f);
    EXPECT_EQ(copy.last_weight, 2.5f);
    // The summary still has its value from the start, 2 * 1 * 1 * 1 = 2, although the filters
    // beneath it have changed. A model whose copy was updated therefore holds an outdated mean.
    EXPECT_EQ(model.mean_information, 2.0f);
    EXPECT_NE(copy.mean_information, model.mean_information);
}

TEST(Motion_Model, MeanInformationCountsTheChannelsInUse) {
    Motion_Model model;
    // The extra channels hold information of their own, which the main mode must ignore.
    for (int ch = 3; ch < Motion_Model::channel_count; ++ch)
        model.channels[ch].initialize(1.0f, 10.0f * float(ch));
    model.initialize({1.0f, 2.0f, 3.0f, 0, 0, 0, 0}, 1.5f, false);
    model.update({2.0f, 2.0f, 3.5f, 0, 0, 0, 0}, 2.0f, 0.9f, 0.8f, 0.7f, false);
    float d[Motion_Model::channel_count];
    for (int ch = 0; ch < Motion_Model::channel_count; ++ch)
        d[ch] = model.channels[ch].information();
    EXPECT_EQ(model.mean_information, (d[0] + d[1] + d[2]) / 3.0f);
    // Channel 3 was started with weight 30, so it must still hold 2 * 27000 = 54000 after the main
    // mode has run.
    EXPECT_EQ(d[3], 2.0f * 30.0f * 30.0f * 30.0f) << "the main mode touched channel 3";
    // Recomputes the mean from the channels as they stand. The four extra channels are averaged
    // first and then count as one beside the three main ones, hence the outer division by 4.
    model.update_information(true);
    EXPECT_EQ(model.mean_information, (d[0] + d[1] + d[2] + (d[3] + d[4] + d[5] + d[6]) / 4.0f) / 4.0f);

    Motion_Model extended;
    extended.initialize({1, 2, 3, 4, 5, 6, 7}, 1.0f, true);
    // With weight 1 each channel holds 2, so the mean is (6 + 2) / 4 = 2.
    EXPECT_EQ(extended.mean_information, (2.0f * 3.0f + 2.0f) / 4.0f);
    extended.update({2, 3, 4, 5, 6, 7, 8}, 1.0f, 1.0f, 1.0f, 0.5f, true);
    // Channel 6 is the last one. It started at 7 and was given 8, so a changed prediction shows
    // that the update reached the end of the array.
    EXPECT_NE(extended.channels[6].predict(0.0f), 7.0f);
}

// 200 random runs of 1 to 60 steps against the weighted least-squares oracle.
TEST(Quadratic_Filter, RandomRunsAgreeWithWeightedLeastSquares) {
    temp_dir dir;
    std::ofstream out(dir / "runs.txt");
    // Nine significant digits are enough to restore a float exactly, so the oracle works on the
    // same inputs as the filter.
    out << std::setprecision(9);
    std::mt19937 rng(113);
    std::uniform_real_distribution<float> weight(0.5f, 3.0f), factor(0.8f, 1.0f), start(50.0f, 300.0f);
    std::normal_distribution<float> step(0.0f, 3.0f);
    for (int r = 0; r < 200; ++r) {
        // One run in ten has a factor of 1, which covers the case without fading.
        float const f = r % 10 == 0 ? 1.0f : factor(rng);
        // The start counts as the first step, so a run of 1 step compares the freshly initialised
        // filter.
        int const steps = 1 + int(rng() % 60);
        Quadratic_Filter filter;
        float v = start(rng);
        float const w0 = weight(rng);
        out << "run " << f << "\n"
            << "init " << v << " " << w0 << "\n";
        filter.initialize(v, w0);
        for (int s = 1; s < steps; ++s) {
            v += step(rng);
            // About one step in four has no measurement. The value still drifts, so the next
            // update sees a larger jump.
            if (rng() % 4 == 0) {
                filter.advance(f);
                out << "advance\n";
            } else {
                float const w = weight(rng);
                filter.update(v, w, f);
                out << "update " << v << " " << w << "\n";
            }
        }
        // Written from the stored coefficients. In a run that ends with an advance they are still
        // those of the last update, and the oracle has to follow the same rule.
        out << "result " << filter.coefficients[0] << " " << filter.coefficients[1] << " "
            << filter.coefficients[2] << " " << filter.information() << "\n";
    }
    // Flushes the file before the oracle, a separate process, reads it.
    out.close();
    int status = 0;
    std::string const report =
        run(tracking_test::python + tracking_test::reference_dir + "motion_oracle.py " + (dir / "runs.txt"),
            status);
    EXPECT_EQ(status, 0) << report;
}

} // namespace
