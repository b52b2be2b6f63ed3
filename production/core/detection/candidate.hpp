#pragma once

// Candidate: one candidate window of the detection search. The window's origin at full resolution is
// (x * 2^resolution, y * 2^resolution); score is the window's accumulated log-likelihood.

#include <cstdint>

struct Candidate {
    std::int32_t x = 0;
    std::int32_t y = 0;
    float score = 0.0f;
    std::int32_t resolution = 0;
};
