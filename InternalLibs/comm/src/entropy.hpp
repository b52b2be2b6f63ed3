#pragma once
// The connections' feeding of the random generator. Handing material to the generator reseeds its shared
// primary instance under a lock and reads the kernel's source, which costs microseconds per call and
// serialises every connection thread. The connections therefore fold their time samples and received
// bytes into a small pool per thread and hand that pool to the generator once per
// `entropy_flush_bytes` of material, with the sum of the estimates. The collection switch applies.

#include <cstddef>

namespace comm::ssl::detail {

inline constexpr std::size_t entropy_flush_bytes = 64 * 1024;

// mix_time, gathered.
void gather_time();
// add_entropy, gathered.
void gather_entropy(void const* bytes, std::size_t length, double entropy);

} // namespace comm::ssl::detail
