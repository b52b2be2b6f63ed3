#pragma once
// The correction of a face-to-subject score for the number of faces behind the subject. The best of n
// faces scores higher than one face by chance alone, so the raw score is standardised with a mean and a
// spread that depend on n and, for n > 1, carried through the standard normal distribution as
// z' = Phi^-1(Phi(z)^(1/n)), capped at 10; 2.5 is subtracted in every case. Each step runs at a fixed
// precision (single or double) that is part of the result.

namespace vmk {

// The corrected score of `score` for a gallery of n faces (n >= 1; n = 0 gives NaN). Writes the TRACE
// line "score correction: <score>  ->  <result>". Throws std::overflow_error, logging nothing, when the
// standardised score lies so low (below about -5.42) that its lower tail rounds to 0.
float score_correction(float score, unsigned n);

} // namespace vmk
