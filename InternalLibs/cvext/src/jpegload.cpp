/*
 * Decodes JPEGs from a file or from memory into 8-bit grey or blue-green-red buffers, and holds
 * the lock switches and file opening that the codecs share. A load takes the codec lock, then
 * decode creates the decompressor, and jpeg_load_image starts it, picks a row conversion and fills
 * a pooled buffer. libjpeg errors jump back into the guarded_ function that is running, which
 * returns false; the C++ code above turns that into jpeg_failure and finally cvException.
 */
#include "jpegload.hpp"
#include "codec_lock.hpp"
#include "cvext/Image.hpp"
#include "cvext/codec_locks.hpp"
#include "jpeg_common.hpp"
#include "pixel_pool.hpp"

#include "applog/logger.hpp"

#include <opencv2/core/core_c.h>

#include <algorithm>
#include <atomic>

namespace cvext::detail {

namespace {

// One per codec. Nothing is locked until an enable function turns `on` to true, and it is not
// turned off again.
struct codec_switch {
    boost::mutex mutex;
    std::atomic<bool> on{false};
};

// Function-local statics are built on first use, so an enable function works even when called
// during static initialisation.
codec_switch& switch_of(codec c) {
    static codec_switch jpeg, png, tiff;
    switch (c) {
    case codec::jpeg:
        return jpeg;
    case codec::png:
        return png;
    case codec::tiff:
        return tiff;
    }
    return jpeg;
}

void jpeg_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    // The cast holds because pub is the first member of jpeg_error_handler, so err must point at
    // the pub of such a handler. The value 1 makes setjmp return non-zero.
    std::longjmp(reinterpret_cast<jpeg_error_handler*>(cinfo->err)->jump, 1);
}

} // namespace

codec_lock::codec_lock(codec c, char const* prefix) {
    codec_switch& s = switch_of(c);
    // A codec_lock made before the switch went on holds nothing, so locking has to be enabled
    // before threads start to use the codec. The mutex is not recursive: a second lock for the
    // same codec on one thread would deadlock.
    if (!s.on.load(std::memory_order_acquire)) return;
    lock_ = boost::unique_lock<boost::mutex>(s.mutex);
    APPLOG(applog::log_level::debug) << prefix << "lock aquired";
}

boost::shared_ptr<std::FILE> open_file(boost::filesystem::path const& path, char const* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return {};
    return boost::shared_ptr<std::FILE>(f, safe_fclose());
}

void init_error_handler(jpeg_error_handler& handler) {
    jpeg_std_error(&handler.pub);
    // Must follow jpeg_std_error, which fills in its own error_exit.
    handler.pub.error_exit = jpeg_error_exit;
}

} // namespace cvext::detail

void enable_jpeg_locking() {
    cvext::detail::switch_of(cvext::detail::codec::jpeg).on.store(true, std::memory_order_release);
}

void enable_png_locking() {
    cvext::detail::switch_of(cvext::detail::codec::png).on.store(true, std::memory_order_release);
}

void enable_tiff_locking() {
    cvext::detail::switch_of(cvext::detail::codec::tiff).on.store(true, std::memory_order_release);
}

namespace cvext::detail {

namespace {

// libjpeg took its error exit.
struct jpeg_failure {};

// Destroys the decompressor on every way out (destroying twice does nothing).
class decompressor_guard {
  public:
    explicit decompressor_guard(jpeg_decompress_struct& cinfo) : cinfo_(cinfo) {}
    // Relies on cinfo having been zeroed at its definition, so that destroying is valid even if
    // creation failed.
    ~decompressor_guard() { jpeg_destroy_decompress(&cinfo_); }
    decompressor_guard(decompressor_guard const&) = delete;
    decompressor_guard& operator=(decompressor_guard const&) = delete;

  private:
    jpeg_decompress_struct& cinfo_;
};

// ---- source of a JPEG held in memory

void memory_init_source(j_decompress_ptr) {}

// Past the end, the data go on with an end-of-image marker, so a cut file ends as if complete.
boolean memory_fill_input_buffer(j_decompress_ptr cinfo) {
    // Static because libjpeg goes on reading from these bytes after the function has returned.
    static JOCTET const end_of_image[2] = {0xFF, JPEG_EOI};
    cinfo->src->next_input_byte = end_of_image;
    cinfo->src->bytes_in_buffer = sizeof end_of_image;
    return TRUE;
}

void memory_skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    // Clamped to what is left. Skipping 500 bytes with 200 remaining empties the buffer, and the
    // next read gets the end-of-image marker.
    std::size_t const skip = std::min(static_cast<std::size_t>(count), cinfo->src->bytes_in_buffer);
    cinfo->src->next_input_byte += skip;
    cinfo->src->bytes_in_buffer -= skip;
}

void memory_term_source(j_decompress_ptr) {}

// Either a file, which wins when set, or a block of memory. Neither is owned or copied, so both
// must stay valid until decoding ends.
struct source_spec {
    std::FILE* file = nullptr;
    JOCTET const* bytes = nullptr;
    std::size_t count = 0;
};

// How decoded rows reach the pixel buffer.
enum class row_conversion {
    direct,           // the decoder writes blue, green, red (or grey) straight into the buffer
    cmyk,             // four inks, stored as they are
    cmyk_inverted,    // four inks in Adobe's inverted storage
    first_components, // the first channels of the buffer's count, in reversed order
};

// ---- guarded steps (see jpeg_common.hpp): no object with a destructor lives in these frames

bool guarded_create(jpeg_decompress_struct* cinfo, jpeg_error_handler* err, source_spec const* source) {
    // The jump target is valid only while this frame is active, so each guarded function sets its
    // own. After a jump only the return runs, and no local changed since then is read.
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(cinfo);
    if (source->file) {
        jpeg_stdio_src(cinfo, source->file);
        return true;
    }
    // Allocated from libjpeg's permanent pool, so destroying the decompressor frees it.
    if (!cinfo->src)
        cinfo->src = static_cast<jpeg_source_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    cinfo->src->init_source = memory_init_source;
    cinfo->src->fill_input_buffer = memory_fill_input_buffer;
    cinfo->src->skip_input_data = memory_skip_input_data;
    cinfo->src->resync_to_restart = jpeg_resync_to_restart;
    cinfo->src->term_source = memory_term_source;
    cinfo->src->next_input_byte = source->bytes;
    cinfo->src->bytes_in_buffer = source->count;
    return true;
}

// The strongest reduction whose output still covers the needed size on both sides.
void choose_scale(jpeg_decompress_struct* cinfo, image_size const* needed) {
    static unsigned const denominators[] = {8, 4, 2};
    for (unsigned d : denominators) {
        // Rounds up as libjpeg does for its output size. For 4000 by 3000 and a needed 900 by 700,
        // 1/8 gives 500 by 375 and is too small, while 1/4 gives 1000 by 750 and is taken. If none
        // fits, the scale stays at full size.
        unsigned long const w = (cinfo->image_width + d - 1) / d;
        unsigned long const h = (cinfo->image_height + d - 1) / d;
        // Negative sizes count as 0; converted to unsigned they would become huge.
        if (w >= static_cast<unsigned long>(std::max(needed->width, 0)) &&
            h >= static_cast<unsigned long>(std::max(needed->height, 0))) {
            cinfo->scale_num = 1;
            cinfo->scale_denom = d;
            return;
        }
    }
}

// Reads the headers and starts decoding (only computes the output size when `size_only`).
bool guarded_start(jpeg_decompress_struct* cinfo, jpeg_error_handler* err, image_size const* needed,
                   bool size_only) {
    if (setjmp(err->jump)) return false;
    jpeg_read_header(cinfo, TRUE);
    // jpeg_read_header sets the default scale and colour space, so both overrides must come after
    // it and before the start. Grey and CMYK output keep their colour space.
    if (needed) choose_scale(cinfo, needed);
    // The same samples as RGB output, written in the buffer's channel order by the decoder itself.
    if (cinfo->out_color_space == JCS_RGB) cinfo->out_color_space = JCS_EXT_BGR;
    if (size_only)
        jpeg_calc_output_dimensions(cinfo);
    else
        jpeg_start_decompress(cinfo);
    return true;
}

// Ink to light without a colour profile: each colour is (1 - ink) x (1 - black).
inline unsigned char multiply_inks(unsigned paper_ink, unsigned paper_black) {
    // Adding 127 rounds to the nearest level: 200 and 100 give 20127 / 255, which is 78.
    return static_cast<unsigned char>((paper_ink * paper_black + 127) / 255);
}

void convert_row(row_conversion conversion, JSAMPLE const* src, unsigned width, int components,
                 unsigned char* dst, int channels) {
    switch (conversion) {
    case row_conversion::direct:
        return;
    case row_conversion::cmyk:
    case row_conversion::cmyk_inverted: {
        bool const inverted = conversion == row_conversion::cmyk_inverted;
        for (unsigned x = 0; x < width; ++x, src += components, dst += channels) {
            // Stored inverted, a sample already is 255 - ink.
            unsigned const c = inverted ? src[0] : 255u - src[0];
            unsigned const m = inverted ? src[1] : 255u - src[1];
            unsigned const y = inverted ? src[2] : 255u - src[2];
            unsigned const k = inverted ? src[3] : 255u - src[3];
            // Yellow ink governs blue, magenta green and cyan red. Plain inks 0, 255, 255, 0 give
            // blue 0, green 0, red 255.
            dst[0] = multiply_inks(y, k);
            dst[1] = multiply_inks(m, k);
            dst[2] = multiply_inks(c, k);
        }
        return;
    }
    case row_conversion::first_components:
        // src moves on by all the file's components and dst only by the channels kept, which drops
        // the rest.
        for (unsigned x = 0; x < width; ++x, src += components, dst += channels)
            for (int i = 0; i < channels; ++i)
                dst[channels - 1 - i] = src[i];
        return;
    }
}

bool guarded_read_rows(jpeg_decompress_struct* cinfo, jpeg_error_handler* err, IplImage* out,
                       row_conversion conversion) {
    if (setjmp(err->jump)) return false;
    int const components = cinfo->output_components;
    JSAMPARRAY row_buffer = nullptr;
    if (conversion != row_conversion::direct)
        row_buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width * components, 1);
    unsigned char* const data = reinterpret_cast<unsigned char*>(out->imageData);
    std::size_t const step = static_cast<std::size_t>(out->widthStep);
    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned const row = cinfo->output_scanline;
        if (conversion == row_conversion::direct) {
            enum { max_rows = 16 };
            JSAMPROW rows[max_rows];
            unsigned const n = std::min<unsigned>(max_rows, cinfo->output_height - row);
            // Rows are spaced by widthStep, which can include padding. libjpeg may deliver fewer
            // than n rows; the loop then goes on from output_scanline, so none is skipped.
            for (unsigned i = 0; i < n; ++i)
                rows[i] = data + (row + i) * step;
            jpeg_read_scanlines(cinfo, rows, n);
            continue;
        }
        jpeg_read_scanlines(cinfo, row_buffer, 1);
        convert_row(conversion, row_buffer[0], cinfo->output_width, components, data + row * step,
                    out->nChannels);
    }
    // Has to come after the last row, since finishing early is an error in libjpeg. It can itself
    // fail and jump.
    jpeg_finish_decompress(cinfo);
    return true;
}

} // namespace

// Expects a decompressor that guarded_create has set up, and destroys it on success. On
// jpeg_failure the cleanup is left to the caller. needed and full_size may be null.
Image jpeg_load_image(jpeg_decompress_struct& cinfo, jpeg_error_handler& err, image_size const* needed,
                      image_size* full_size) {
    if (!guarded_start(&cinfo, &err, needed, false)) throw jpeg_failure();
    // image_width is the size stored in the file; output_width, used for the buffer below, is the
    // size after reduction.
    if (full_size) *full_size = {static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};

    int const components = cinfo.output_components;
    int channels = components;
    row_conversion conversion = row_conversion::direct;
    if (components == 2) {
        APPLOG(applog::log_level::warning) << "limiting components from " << components << " to 1";
        channels = 1;
        conversion = row_conversion::first_components;
    } else if (components == 4 && cinfo.out_color_space == JCS_CMYK) {
        channels = 3;
        conversion = cinfo.saw_Adobe_marker ? row_conversion::cmyk_inverted : row_conversion::cmyk;
    } else if (components > 3) {
        APPLOG(applog::log_level::warning) << "limiting components from " << components << " to 3";
        channels = 3;
        conversion = row_conversion::first_components;
    }

    boost::shared_ptr<IplImage> pixels = pooled_image(
        static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), 8, channels);
    if (!guarded_read_rows(&cinfo, &err, pixels.get(), conversion)) throw jpeg_failure();
    jpeg_destroy_decompress(&cinfo);
    APPLOG(applog::log_level::debug) << "jpeg_load_image: done";
    return Image(std::move(pixels));
}

namespace {

// The file and memory decoders: the same steps with their own log prefix.
Image decode(char const* prefix, source_spec const& source, image_size const* needed, image_size* full_size) {
    jpeg_error_handler err;
    jpeg_decompress_struct cinfo{};
    cinfo.err = &err.pub;
    init_error_handler(err);
    decompressor_guard guard(cinfo);
    // Only jpeg_failure is translated here. Other exceptions pass through, and the guard still
    // destroys the decompressor.
    try {
        if (!guarded_create(&cinfo, &err, &source)) throw jpeg_failure();
        return jpeg_load_image(cinfo, err, needed, full_size);
    } catch (jpeg_failure const&) {
        jpeg_destroy_decompress(&cinfo);
        APPLOG(applog::log_level::warning) << prefix << "exception";
        throw cvException("jpeg decompress failed");
    }
}

Image load_jpeg_file(boost::filesystem::path const& path, image_size const* needed, image_size* full_size) {
    static char const prefix[] = "Image::LoadJPEG: ";
    APPLOG(applog::log_level::debug) << prefix << path;
    // Declared before the file, so the file is closed before the lock is released.
    codec_lock lock(codec::jpeg, prefix);
    boost::shared_ptr<std::FILE> file = open_file(path, "rb");
    if (!file) throw cvException("failed to open file");
    APPLOG(applog::log_level::debug) << prefix << "open";
    source_spec source;
    source.file = file.get();
    return decode(prefix, source, needed, full_size);
}

} // namespace

} // namespace cvext::detail

Image Image::LoadJPEG(boost::filesystem::path const& path) {
    return cvext::detail::load_jpeg_file(path, nullptr, nullptr);
}

// The picture may be reduced but still covers needed, unless the file itself is smaller; full_size
// reports the stored size.
loaded_image Image::LoadJPEG(boost::filesystem::path const& path, image_size needed) {
    loaded_image result;
    result.image = cvext::detail::load_jpeg_file(path, &needed, &result.full_size);
    return result;
}

Image Image::LoadJPEGData(void const* bytes, std::size_t count) {
    using namespace cvext::detail;
    static char const prefix[] = "LoadJPEGData: ";
    APPLOG(applog::log_level::debug) << prefix << "mem " << count << " bytes";
    codec_lock lock(codec::jpeg, prefix);
    source_spec source;
    // The bytes are read in place, so the caller must keep them unchanged until this returns.
    source.bytes = static_cast<JOCTET const*>(bytes);
    source.count = count;
    return decode(prefix, source, nullptr, nullptr);
}

CvSize Image::SizeJPEG(boost::filesystem::path const& path) {
    using namespace cvext::detail;
    static char const prefix[] = "Image::SizeJPEG: ";
    APPLOG(applog::log_level::debug) << prefix << path;
    codec_lock lock(codec::jpeg, prefix);
    boost::shared_ptr<std::FILE> file = open_file(path, "rb");
    if (!file) throw cvException("failed to open file");
    APPLOG(applog::log_level::debug) << prefix << "open";

    jpeg_error_handler err;
    jpeg_decompress_struct cinfo{};
    cinfo.err = &err.pub;
    init_error_handler(err);
    decompressor_guard guard(cinfo);
    source_spec source;
    source.file = file.get();
    // Start runs only if creation succeeded. It computes the output size from the headers without
    // decoding pixels, and with no needed size the scale stays full.
    if (!guarded_create(&cinfo, &err, &source) || !guarded_start(&cinfo, &err, nullptr, true)) {
        jpeg_destroy_decompress(&cinfo);
        APPLOG(applog::log_level::warning) << prefix << "exception";
        throw cvException("jpeg decompress failed");
    }
    CvSize const size = cvSize(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
    jpeg_destroy_decompress(&cinfo);
    APPLOG(applog::log_level::debug) << prefix << size.width << "x" << size.height;
    if (size.width == 0 && size.height == 0) throw cvException("Image::SizeJPEG failed");
    return size;
}
