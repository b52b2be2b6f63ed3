#pragma once

// Fixtures shared by the image-transform tests: smooth random images whose storage covers exactly their
// region (so the sanitizers catch a read past either end), conversions to OpenCV matrices for the
// independent references, and bitwise comparison.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/core.hpp>

#include "core/general/exception.hpp"
#include "core/types/matrix.hpp"

namespace test_images {

using Rect = Rect_Generic<int>;

// At most two OpenMP threads by default: the tests run many small calls side by side with other test
// processes, where a full team's spinning costs more than it brings. Thread counts that matter are set
// explicitly where they are tested.
inline int const default_team = [] {
    omp_set_num_threads(std::min(2, omp_get_max_threads()));
    return 0;
}();

// Values 0..255 made of a few random low-frequency waves plus a little noise, over region.
inline Float_Matrix smooth_image(Rect const& region, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct wave {
        double fx, fy, phase, amplitude;
    };
    wave waves[4];
    for (wave& w : waves)
        w = {unit(rng) * 0.3, unit(rng) * 0.3, unit(rng) * 6.28, 20 + unit(rng) * 20};
    Float_Matrix m(region);
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x) {
            double v = 127.5;
            for (wave const& w : waves)
                v += w.amplitude * std::sin(w.fx * x + w.fy * y + w.phase);
            v += (unit(rng) - 0.5) * 8;
            m(y, x) = float(std::clamp(v, 0.0, 255.0));
        }
    return m;
}

inline Byte_Matrix smooth_bytes(Rect const& region, unsigned seed) {
    Float_Matrix const f = smooth_image(region, seed);
    Byte_Matrix b(region);
    for (int y = f.y_start(); y <= f.y_end(); ++y)
        for (int x = f.x_start(); x <= f.x_end(); ++x)
            b(y, x) = static_cast<unsigned char>(f(y, x));
    return b;
}

inline Float_Matrix filled(Rect const& region, float value) {
    Float_Matrix m(region);
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        for (int x = m.x_start(); x <= m.x_end(); ++x)
            m(y, x) = value;
    return m;
}

// The matrix's region as a cv::Mat of the same values; element (row, col) of the Mat is element
// (y_start + row, x_start + col).
inline cv::Mat to_mat(Float_Matrix const& m) {
    cv::Mat out(m.height(), m.width(), CV_32F);
    for (int y = 0; y < m.height(); ++y)
        for (int x = 0; x < m.width(); ++x)
            out.at<float>(y, x) = m(m.y_start() + y, m.x_start() + x);
    return out;
}

inline bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline std::string where(int y, int x) {
    std::ostringstream os;
    os << "at (row " << y << ", column " << x << ")";
    return os.str();
}

// Expects equal regions and equal bits everywhere; reports the first few differences.
template <class T>
void expect_same_matrix(Matrix<T> const& expected, Matrix<T> const& got, std::string const& what) {
    ASSERT_EQ(expected.get_rect(), got.get_rect()) << what;
    int reported = 0;
    for (int y = expected.y_start(); y <= expected.y_end(); ++y)
        for (int x = expected.x_start(); x <= expected.x_end(); ++x) {
            bool const same = std::memcmp(&expected(y, x), &got(y, x), sizeof(T)) == 0;
            if (!same && reported++ < 5)
                ADD_FAILURE() << what << " " << where(y, x) << ": expected " << +expected(y, x) << ", got "
                              << +got(y, x);
        }
}

// The code and the function named in the message of the Exception f throws; code 0 when none is thrown.
struct raised {
    int code = 0;
    std::string message;
    bool names(char const* function) const {
        return message.find(std::string("in function ") + function + "()") != std::string::npos;
    }
};
inline raised raised_by(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return raised{e.code(), e.what()};
    }
    return raised{};
}

// Runs f with 1, 2 and 4 OpenMP threads and expects every run to give the first run's bits.
template <class T>
void expect_thread_independent(std::function<Matrix<T>()> const& f, std::string const& what) {
    int const before = omp_get_max_threads();
    omp_set_num_threads(1);
    Matrix<T> const one = f();
    for (int threads : {2, 4}) {
        omp_set_num_threads(threads);
        expect_same_matrix(one, f(), what + " with " + std::to_string(threads) + " threads");
    }
    omp_set_num_threads(before);
}

} // namespace test_images
