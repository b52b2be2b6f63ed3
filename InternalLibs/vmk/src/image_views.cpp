#include "vmk/image_views.hpp"

#include "vmk/errors.hpp"
#include "vmk/faces.hpp"
#include "vmk/results.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"

#include <opencv2/core/core_c.h>

#include <boost/make_shared.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vmk {

namespace {

constexpr double crop_radians_per_degree = 0.017453292519943295;
constexpr unsigned char outside_level = 128;
// The raw-image code a picture of another channel count than 1 or 3 is refused with.
constexpr vmk_raw_image_error_type channel_count_refusal = 2;

// A raw record over an IplImage's pixels; the second member keeps the image alive.
struct raw_image_with_ipl_ptr {
    vmk_raw_image_type raw;
    ConstIplImage ipl;
};

// An IplImage header over a raw image's pixels; the second member keeps the raw image alive.
struct ipl_with_raw_image_ptr {
    IplImage header;
    raw_image_ptr raw;
};

int crop_bytes_per_pixel(int32_t color_space) {
    switch (color_space) {
    case VMK_RAW_IMAGE_GRAY:
        return 1;
    case VMK_RAW_IMAGE_RGB:
    case VMK_RAW_IMAGE_BGR:
    case VMK_RAW_IMAGE_YCBCR:
        return 3;
    case VMK_RAW_IMAGE_BGRA:
        return 4;
    default:
        return 0;
    }
}

struct crop_point {
    float x;
    float y;
};

// Adds the source bytes of the sample at p to sum, or 128 a channel when p lies outside. Truncation
// towards zero maps (-1, 0) to row or column 0, so the comparisons are made on the float values: they
// agree with the truncated integers and keep NaN and huge values outside.
template <int B> inline void add_sample(unsigned* sum, vmk_raw_image_type const& source, crop_point p) {
    if (p.x > -1.0f && p.x < static_cast<float>(source.width) && p.y > -1.0f &&
        p.y < static_cast<float>(source.height)) {
        int const column = static_cast<int>(p.x);
        int const row = static_cast<int>(p.y);
        unsigned char const* px = source.data + static_cast<std::ptrdiff_t>(row) * source.bytes_per_line +
                                  static_cast<std::ptrdiff_t>(column) * B;
        for (int k = 0; k < B; ++k)
            sum[k] += px[k];
    } else {
        for (int k = 0; k < B; ++k)
            sum[k] += outside_level;
    }
}

// One output row from its start point p: four samples a pixel at p, p + v/2, p + q and p + q + v/2 with
// q half a pixel along u; v/2 is (-q.y, q.x).
template <int B>
void copy_rotated_line(unsigned char* out, int width, vmk_raw_image_type const& source, crop_point p,
                       crop_point q) {
    for (int i = 0; i < width; ++i, out += B) {
        unsigned sum[B] = {};
        add_sample<B>(sum, source, p);
        add_sample<B>(sum, source, {p.x - q.y, p.y + q.x});
        p.x += q.x;
        p.y += q.y;
        add_sample<B>(sum, source, p);
        add_sample<B>(sum, source, {p.x - q.y, p.y + q.x});
        p.x += q.x;
        p.y += q.y;
        for (int k = 0; k < B; ++k)
            out[k] = static_cast<unsigned char>(sum[k] >> 2);
    }
}

// A side of the crop: the size rounded half up, truncated towards zero; 0 for anything below 1 or not
// representable.
int crop_side(float length) {
    double const rounded = static_cast<double>(length) + 0.5;
    if (!(rounded >= 1.0) || rounded >= static_cast<double>(std::numeric_limits<int>::max())) return 0;
    return static_cast<int>(rounded);
}

} // namespace

const_raw_image_ptr raw_image_from_iplimage(ConstIplImage const& ipl) {
    if (ipl->depth != IPL_DEPTH_8U)
        applog::assertion_failed(
            "ipl->depth == IPL_DEPTH_8U",
            "vmk::const_raw_image_ptr vmk::raw_image_from_iplimage(const ConstIplImage&)", __FILE__,
            __LINE__);
    int32_t color_space = 0;
    switch (ipl->nChannels) {
    case 1:
        color_space = VMK_RAW_IMAGE_GRAY;
        break;
    case 3:
        color_space = VMK_RAW_IMAGE_BGR;
        break;
    default:
        APPLOG(applog::log_level::error) << "invalid number of channels: " << ipl->nChannels;
        throw raw_image_error(channel_count_refusal);
    }
    auto holder = boost::make_shared<raw_image_with_ipl_ptr>();
    holder->raw.data = reinterpret_cast<unsigned char*>(ipl->imageData);
    holder->raw.width = ipl->width;
    holder->raw.height = ipl->height;
    holder->raw.bytes_per_line = ipl->widthStep;
    holder->raw.color_space = color_space;
    holder->ipl = ipl;
    return const_raw_image_ptr(holder, &holder->raw);
}

raw_image_ptr crop_rotated_box(vmk_raw_image_type const& source, vmk_coordinate_type const& centre,
                               vmk_coordinate_type const& size, float angle) {
    int const width = crop_side(size.x);
    int const height = crop_side(size.y);
    if (width < 1 || height < 1) throw std::invalid_argument("invalid dimensions");
    if (!(centre.x >= 0 && centre.y >= 0 && centre.x < static_cast<float>(source.width) &&
          centre.y < static_cast<float>(source.height)))
        APPLOG(applog::log_level::warning)
            << "bounding box center outside image (" << centre.x << "," << centre.y << ")";
    int const bytes = crop_bytes_per_pixel(source.color_space);
    if (bytes == 0) {
        APPLOG(applog::log_level::error) << "invalid color space: " << source.color_space;
        throw std::invalid_argument("invalid color space");
    }

    // Rows padded to 4 bytes, in a malloc block of their own as the raw-image library's buffers are: a
    // conversion of the crop frees that block and installs another, and the release frees whichever the
    // record holds then.
    std::uint64_t const line = (static_cast<std::uint64_t>(bytes) * static_cast<std::uint64_t>(width) + 3) &
                               ~static_cast<std::uint64_t>(3);
    if (line > static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
    std::uint64_t const pixel_bytes = line * static_cast<std::uint64_t>(height);
    if (pixel_bytes > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    auto holder = boost::make_shared<raw_image_internal>();
    holder->data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(pixel_bytes)));
    if (holder->data == nullptr) throw std::bad_alloc();
    raw_image_ptr result(holder, static_cast<vmk_raw_image_type*>(holder.get()));
    unsigned char* pixels = result->data;
    std::memset(pixels, outside_level, static_cast<std::size_t>(pixel_bytes));
    result->width = width;
    result->height = height;
    result->bytes_per_line = static_cast<int32_t>(line);
    result->color_space = source.color_space;

    float const theta = static_cast<float>(static_cast<double>(angle) * crop_radians_per_degree);
    float const c = std::cos(theta);
    float const s = std::sin(theta);
    crop_point const q{c * 0.5f, -s * 0.5f};
    // P0 = C - (W/2)u - (H/2)v with u = (c, -s) and v = (s, c).
    float const half_w = static_cast<float>(width) * 0.5f;
    float const half_h = static_cast<float>(height) * 0.5f;
    crop_point row_start{centre.x - half_w * c - half_h * s, centre.y + half_w * s - half_h * c};
    for (int j = 0; j < height; ++j) {
        unsigned char* out = pixels + static_cast<std::size_t>(j) * static_cast<std::size_t>(line);
        switch (bytes) {
        case 1:
            copy_rotated_line<1>(out, width, source, row_start, q);
            break;
        case 3:
            copy_rotated_line<3>(out, width, source, row_start, q);
            break;
        default:
            copy_rotated_line<4>(out, width, source, row_start, q);
            break;
        }
        row_start.x += s;
        row_start.y += c;
    }
    return result;
}

ConstIplImage iplimage_from_raw_image(raw_image_ptr const& raw) {
    if (raw->color_space != VMK_RAW_IMAGE_GRAY) raw_image_convert(raw, VMK_RAW_IMAGE_BGR);
    int const channels = raw->color_space == VMK_RAW_IMAGE_GRAY ? 1 : 3;
    auto holder = boost::make_shared<ipl_with_raw_image_ptr>();
    std::memset(static_cast<void*>(&holder->header), 0, sizeof holder->header);
    holder->header.nSize = sizeof(IplImage);
    holder->header.nChannels = channels;
    holder->header.depth = IPL_DEPTH_8U;
    holder->header.width = raw->width;
    holder->header.height = raw->height;
    holder->header.imageSize = raw->height * raw->bytes_per_line;
    holder->header.imageData = reinterpret_cast<char*>(raw->data);
    holder->header.widthStep = raw->bytes_per_line;
    holder->raw = raw;
    return ConstIplImage(holder, &holder->header);
}

} // namespace vmk
