#pragma once
// Pixel buffers for decoded photos that are kept for the next decode instead of going back to the
// system. A 12-megapixel photo needs a 36 MB buffer, which the C allocator always maps afresh and
// unmaps again when it is freed; every decode then faults in each of its pages anew, which costs about
// a fifth of the decode. Released buffers of at least large_buffer bytes wait here (a few, up to
// held_limit bytes in all) and serve a later request of nearly their size, from any thread.

#include <boost/shared_ptr.hpp>

#include <cstddef>

struct _IplImage;
typedef struct _IplImage IplImage;

namespace cvext::detail {

inline constexpr std::size_t large_buffer = std::size_t(8) << 20;
inline constexpr std::size_t held_limit = std::size_t(128) << 20;
inline constexpr int held_buffers = 4;

// As cvCreateSharedImage (the same row step and sample layout, samples not initialised), the data from
// the pool when it is large.
boost::shared_ptr<IplImage> pooled_image(int width, int height, int depth, int channels);

// The bytes the pool holds in waiting buffers (for the tests).
std::size_t pooled_bytes();

} // namespace cvext::detail
