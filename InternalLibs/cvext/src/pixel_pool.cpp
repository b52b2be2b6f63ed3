/*
 * Hands out images whose large pixel buffers are recycled. A request first builds an OpenCV header
 * to learn its byte size; below large_buffer it gets an ordinary shared image, otherwise the
 * header is pointed at memory from one process-wide pool. The image's deleter gives that memory
 * back with its capacity, and the pool keeps or frees it. One mutex guards both the waiting list
 * and its byte total.
 */
#include "pixel_pool.hpp"

#include "cvext/Image.hpp"

#include <opencv2/core/core_c.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace cvext::detail {

namespace {

// OpenCV's own alignment of image data.
constexpr std::size_t alignment = 64;

struct pool_t {
    std::mutex mutex;
    std::vector<std::pair<void*, std::size_t>> waiting; // data and capacity
    std::size_t held = 0;

    // A waiting buffer of at least size bytes and at most a quarter more, or a new one.
    std::pair<void*, std::size_t> take(std::size_t size) {
        {
            std::lock_guard<std::mutex> const lock(mutex);
            std::size_t best = waiting.size();
            // Best fit: the smallest buffer that qualifies wins, and best == waiting.size() means
            // none yet. For a size of 36,000,000, capacities up to 45,000,000 qualify.
            for (std::size_t k = 0; k < waiting.size(); ++k)
                if (waiting[k].second >= size && waiting[k].second - size <= size / 4 &&
                    (best == waiting.size() || waiting[k].second < waiting[best].second))
                    best = k;
            if (best < waiting.size()) {
                auto const found = waiting[best];
                waiting.erase(waiting.begin() + std::ptrdiff_t(best));
                held -= found.second;
                return found;
            }
        }
        // aligned_alloc wants a multiple of the alignment, so 100 becomes 128; the rounded figure
        // travels with the buffer and is what held counts.
        std::size_t const capacity = (size + alignment - 1) / alignment * alignment;
        void* data = std::aligned_alloc(alignment, capacity);
        if (!data) throw std::bad_alloc();
        return {data, capacity};
    }

    void give_back(void* data, std::size_t capacity) {
        {
            std::lock_guard<std::mutex> const lock(mutex);
            if (int(waiting.size()) < held_buffers && held + capacity <= held_limit) {
                waiting.emplace_back(data, capacity);
                held += capacity;
                return;
            }
        }
        // Reached when the list or byte limit is full; freeing happens outside the lock.
        std::free(data);
    }
};

// Never destroyed: images that static objects hold may be released after every static destructor ran.
pool_t& pool() {
    static pool_t* const p = new pool_t;
    return *p;
}

struct pooled_releaser {
    void* data;
    std::size_t capacity;
    void operator()(IplImage* image) const {
        // Frees the header only; the pixel data stays valid for the pool.
        cvReleaseImageHeader(&image);
        pool().give_back(data, capacity);
    }
};

} // namespace

boost::shared_ptr<IplImage> pooled_image(int width, int height, int depth, int channels) {
    IplImage* header = cvCreateImageHeader(cvSize(width, height), depth, channels);
    std::size_t const size = std::size_t(header->imageSize);
    if (size < large_buffer) {
        cvReleaseImageHeader(&header);
        return cvCreateSharedImage(width, height, depth, channels);
    }
    std::pair<void*, std::size_t> buffer;
    try {
        buffer = pool().take(size);
    } catch (...) {
        cvReleaseImageHeader(&header);
        throw;
    }
    cvSetData(header, buffer.first, header->widthStep);
    // If allocating the reference count throws, shared_ptr runs the deleter, so header and buffer
    // are not leaked.
    return boost::shared_ptr<IplImage>(header, pooled_releaser{buffer.first, buffer.second});
}

std::size_t pooled_bytes() {
    std::lock_guard<std::mutex> const lock(pool().mutex);
    return pool().held;
}

} // namespace cvext::detail
