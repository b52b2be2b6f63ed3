#include "codec_lock.hpp"
#include "cvext/Image.hpp"

#include "applog/logger.hpp"

#include <opencv2/core/core_c.h>
#include <tiffio.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace cvext::detail {

namespace {

// libtiff's messages reach the log with their module only; libtiff reports the failure itself through
// its return values.
void tiff_error_handler(char const* module, char const*, va_list) {
    APPLOG(applog::log_level::error) << "TIFF: " << (module ? module : "");
}

void tiff_warning_handler(char const* module, char const*, va_list) {
    APPLOG(applog::log_level::warning) << "TIFF: " << (module ? module : "");
}

struct tiff_closer {
    void operator()(TIFF* tif) const {
        if (tif) TIFFClose(tif);
    }
};

struct tiff_freer {
    void operator()(std::uint32_t* raster) const { _TIFFfree(raster); }
};

// Pixel buffers hold their byte count in an int; a raster (4 bytes a pixel, more than the buffer's 3)
// beyond that size cannot become one, whatever the header claims.
constexpr std::uint64_t max_raster_bytes = INT_MAX;

} // namespace

// Opens with libtiff, after installing its message handlers once in the process.
TIFF* tiff_open(boost::filesystem::path const& path, char const* mode) {
    static std::once_flag handlers_installed;
    std::call_once(handlers_installed, [] {
        TIFFSetErrorHandler(tiff_error_handler);
        TIFFSetWarningHandler(tiff_warning_handler);
    });
    return TIFFOpen(path.c_str(), mode);
}

namespace {

// The first directory's width and height; 0 for a tag libtiff cannot give.
void read_dimensions(TIFF* tif, std::uint32_t& width, std::uint32_t& height) {
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width)) width = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) height = 0;
}

} // namespace

} // namespace cvext::detail

boost::shared_ptr<IplImage> Image::LoadTIFF(boost::filesystem::path const& path) {
    using namespace cvext::detail;
    static char const prefix[] = "Image::LoadTIFF: ";
    APPLOG(applog::log_level::debug) << prefix << path;
    codec_lock lock(codec::tiff, prefix);
    std::unique_ptr<TIFF, tiff_closer> tif(tiff_open(path, "r"));
    if (!tif) throw cvException("failed to open file");

    std::uint32_t width = 0, height = 0;
    read_dimensions(tif.get(), width, height);
    std::uint64_t const raster_bytes = std::uint64_t(width) * height * sizeof(std::uint32_t);
    if (raster_bytes > max_raster_bytes) throw cvException("failed to allocate image buffer");

    boost::shared_ptr<IplImage> pixels =
        cvCreateSharedImage(static_cast<int>(width), static_cast<int>(height), 8, 3);
    std::unique_ptr<std::uint32_t, tiff_freer> raster(
        static_cast<std::uint32_t*>(_TIFFmalloc(static_cast<tmsize_t>(raster_bytes))));
    if (!raster) throw cvException("failed to allocate image buffer");
    // Parts that libtiff skips after an error stay black instead of showing earlier heap contents.
    std::memset(raster.get(), 0, raster_bytes);
    if (!TIFFReadRGBAImage(tif.get(), width, height, raster.get(), 0))
        throw cvException("failed to access raster data");

    // Raster row 0 is the bottom of the picture.
    unsigned char* const data = reinterpret_cast<unsigned char*>(pixels->imageData);
    for (std::uint32_t i = 0; i < height; ++i) {
        std::uint32_t const* src = raster.get() + std::size_t(i) * width;
        unsigned char* dst = data + std::size_t(height - 1 - i) * pixels->widthStep;
        for (std::uint32_t j = 0; j < width; ++j, dst += 3) {
            std::uint32_t const p = src[j];
            dst[0] = static_cast<unsigned char>((p >> 16) & 255);
            dst[1] = static_cast<unsigned char>((p >> 8) & 255);
            dst[2] = static_cast<unsigned char>(p & 255);
        }
    }
    raster.reset();
    tif.reset();
    APPLOG(applog::log_level::debug) << prefix << "done";
    return pixels;
}

CvSize cvSizeTIFFImage(boost::filesystem::path const& path) {
    using namespace cvext::detail;
    static char const prefix[] = "cvSizeTIFFImage: ";
    APPLOG(applog::log_level::debug) << prefix << path;
    codec_lock lock(codec::tiff, prefix);
    std::unique_ptr<TIFF, tiff_closer> tif(tiff_open(path, "r"));
    if (!tif) throw cvException("failed to open file");
    std::uint32_t width = 0, height = 0;
    read_dimensions(tif.get(), width, height);
    tif.reset();
    APPLOG(applog::log_level::debug) << prefix << width << "x" << height;
    if (width == 0 && height == 0) throw cvException("cvSizeTIFFImage failed");
    return cvSize(static_cast<int>(width), static_cast<int>(height));
}
