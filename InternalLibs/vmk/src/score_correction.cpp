/*
 * Normalises a score with a mean and deviation that depend on n, then for n above 1 replaces z by
 * the value z' for which Phi(z')^n = Phi(z), and subtracts a fixed offset.
 */
#include "vmk/score_correction.hpp"

#include "applog/logger.hpp"

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/log1p.hpp>

#include <algorithm>
#include <cmath>

namespace vmk {

namespace {

constexpr double sqrt_2 = 1.4142135623730951;
constexpr float z_cap = 10.0f;
constexpr float offset = 2.5f;

} // namespace

float score_correction(float score, unsigned n) {
    float mu = -2.95968f;
    float sigma = 1.50834f;
    // n must be at least 1: zero makes both quotients infinite and the result NaN for a finite
    // score.
    if (n != 1) {
        float const nf = static_cast<float>(n);
        float const a = std::pow(nf, 1.45f);
        float const b = std::pow(nf, 1.35f);
        mu = static_cast<float>(-1.9144 / a - 2.37587);
        sigma = static_cast<float>(1.43981 / b + 0.841815);
    }
    float const z = (score - mu) / sigma;
    float r;
    if (n <= 1 || z >= z_cap || std::isnan(z)) {
        r = z - offset;
    } else {
        // The upper tail 1 - Phi(z); its complement's logarithm throws when the tail rounds to 1.
        float const p = static_cast<float>(0.5 * std::erfc(static_cast<double>(z) / sqrt_2));
        float const l = boost::math::log1p(-p);
        // expm1 keeps the digits that 1 - Phi(z)^(1/n) would lose when the tail is tiny. For n = 2
        // and Phi(z) = 0.25, e is -0.5, b is 1, z_best is 0 and r is -2.5.
        float const e = std::expm1(l / static_cast<float>(n));
        float const b = (-e) + (-e);
        float const inverse = static_cast<float>(boost::math::erfc_inv(static_cast<double>(b)));
        float const z_best = static_cast<float>(static_cast<double>(inverse) * sqrt_2);
        // The cap holds this branch to 7.5, the least value the uncorrected branch gives once z
        // reaches z_cap.
        r = std::min(z_best, z_cap) - offset;
    }
    APPLOG(applog::log_level::trace) << "score correction: " << static_cast<double>(score) << "  ->  "
                                     << static_cast<double>(r);
    return r;
}

} // namespace vmk
