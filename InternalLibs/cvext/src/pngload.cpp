#include "codec_lock.hpp"
#include "cvext/Image.hpp"

#include "applog/logger.hpp"

#include <opencv2/core/core_c.h>
#include <png.h>

#include <vector>

namespace cvext::detail {

namespace {

void png_warning_handler(png_structp, png_const_charp text) {
    APPLOG(applog::log_level::warning) << "PNG warning: " << (text ? text : "");
}

// Logs and jumps back into the guarded step that made the failing libpng call; that step reports the
// failure and its caller raises "error reading png".
void png_error_handler(png_structp png, png_const_charp text) {
    APPLOG(applog::log_level::error) << "PNG error: " << (text ? text : "");
    png_longjmp(png, 1);
}

struct png_failure {};

// The read and info structures, destroyed on every way out.
struct png_reader {
    png_structp png = nullptr;
    png_infop info = nullptr;

    png_reader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_handler, png_warning_handler);
        if (!png) throw png_failure();
        info = png_create_info_struct(png);
        if (!info) {
            png_destroy_read_struct(&png, nullptr, nullptr);
            throw png_failure();
        }
    }
    ~png_reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
    png_reader(png_reader const&) = delete;
    png_reader& operator=(png_reader const&) = delete;
};

// ---- guarded steps: libpng's error handler jumps back to the setjmp of these frames, which hold no
// object with a destructor.

bool guarded_read_header(png_structp png, png_infop info, std::FILE* file, png_uint_32* width,
                         png_uint_32* height) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_read_info(png, info);
    int bit_depth = 0, color_type = 0;
    png_get_IHDR(png, info, width, height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
    return true;
}

// Every PNG arrives as 8-bit blue, green, red rows without alpha. `rows` must hold 3 x width bytes
// each; a layout that would not fit them is refused through the error handler.
bool guarded_read_pixels(png_structp png, png_infop info, png_bytepp rows, png_uint_32 width) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_palette_to_rgb(png);
    png_set_gray_to_rgb(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) > static_cast<png_size_t>(width) * 3)
        png_error(png, "unexpected row layout after transformations");
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

} // namespace

} // namespace cvext::detail

boost::shared_ptr<IplImage> Image::LoadPNG(boost::filesystem::path const& path) {
    using namespace cvext::detail;
    static char const prefix[] = "Image::LoadPNG: ";
    APPLOG(applog::log_level::debug) << prefix << path;
    codec_lock lock(codec::png, prefix);
    boost::shared_ptr<std::FILE> file = open_file(path, "rb");
    if (!file) throw cvException("failed to open file");
    try {
        png_reader reader;
        png_uint_32 width = 0, height = 0;
        if (!guarded_read_header(reader.png, reader.info, file.get(), &width, &height)) throw png_failure();
        boost::shared_ptr<IplImage> pixels =
            cvCreateSharedImage(static_cast<int>(width), static_cast<int>(height), 8, 3);
        std::vector<png_bytep> rows(height);
        for (png_uint_32 i = 0; i < height; ++i)
            rows[i] = reinterpret_cast<png_bytep>(pixels->imageData) +
                      static_cast<std::size_t>(i) * pixels->widthStep;
        if (!guarded_read_pixels(reader.png, reader.info, rows.data(), width)) throw png_failure();
        APPLOG(applog::log_level::debug) << prefix << "done";
        return pixels;
    } catch (png_failure const&) {
        throw cvException("error reading png");
    }
}

CvSize cvSizePNGImage(boost::filesystem::path const& path) {
    using namespace cvext::detail;
    static char const prefix[] = "cvSizePNGImage: ";
    APPLOG(applog::log_level::debug) << prefix << path;
    codec_lock lock(codec::png, prefix);
    boost::shared_ptr<std::FILE> file = open_file(path, "rb");
    if (!file) throw cvException("failed to open file");
    png_uint_32 width = 0, height = 0;
    try {
        png_reader reader;
        if (!guarded_read_header(reader.png, reader.info, file.get(), &width, &height)) throw png_failure();
    } catch (png_failure const&) {
        throw cvException("error reading png");
    }
    APPLOG(applog::log_level::debug) << prefix << width << "x" << height;
    if (width == 0 && height == 0) throw cvException("cvSizePNGImage failed");
    return cvSize(static_cast<int>(width), static_cast<int>(height));
}
