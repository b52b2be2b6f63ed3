#include "codec_lock.hpp"
#include "cvext/Image.hpp"
#include "jpeg_common.hpp"

#include "applog/logger.hpp"

#include <jerror.h>
#include <opencv2/core/core_c.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <memory>
#include <string>

namespace cvext::detail {

namespace {

// Destroys the compressor on every way out (destroying twice does nothing).
class compressor_guard {
  public:
    explicit compressor_guard(jpeg_compress_struct& cinfo) : cinfo_(cinfo) {}
    ~compressor_guard() { jpeg_destroy_compress(&cinfo_); }
    compressor_guard(compressor_guard const&) = delete;
    compressor_guard& operator=(compressor_guard const&) = delete;

  private:
    jpeg_compress_struct& cinfo_;
};

// ---- destination growing a byte string

enum { output_chunk = 4096 };

struct memory_destination {
    jpeg_destination_mgr pub;
    JOCTET* buffer;
    std::string* out;
};

// Appends to the string; a failed allocation becomes libjpeg's own out-of-memory error, raised after
// the handler has ended so that the jump leaves no exception behind.
void append_or_fail(j_compress_ptr cinfo, JOCTET const* bytes, std::size_t count) {
    auto* dest = reinterpret_cast<memory_destination*>(cinfo->dest);
    bool appended = true;
    try {
        dest->out->append(reinterpret_cast<char const*>(bytes), count);
    } catch (...) {
        appended = false;
    }
    if (!appended) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
}

void memory_init_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<memory_destination*>(cinfo->dest);
    dest->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, output_chunk));
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = output_chunk;
}

boolean memory_empty_output_buffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<memory_destination*>(cinfo->dest);
    append_or_fail(cinfo, dest->buffer, output_chunk);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = output_chunk;
    return TRUE;
}

void memory_term_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<memory_destination*>(cinfo->dest);
    append_or_fail(cinfo, dest->buffer, output_chunk - dest->pub.free_in_buffer);
}

struct destination_spec {
    std::FILE* file = nullptr;
    std::string* out = nullptr;
};

// ---- guarded steps (see jpeg_common.hpp): no object with a destructor lives in these frames

bool guarded_create(jpeg_compress_struct* cinfo, jpeg_error_handler* err, destination_spec const* target) {
    if (setjmp(err->jump)) return false;
    jpeg_create_compress(cinfo);
    if (target->file) {
        jpeg_stdio_dest(cinfo, target->file);
        return true;
    }
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr*>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(memory_destination)));
    auto* dest = reinterpret_cast<memory_destination*>(cinfo->dest);
    dest->pub.init_destination = memory_init_destination;
    dest->pub.empty_output_buffer = memory_empty_output_buffer;
    dest->pub.term_destination = memory_term_destination;
    dest->out = target->out;
    return true;
}

// The encode loop: libjpeg's defaults at the given quality, baseline. Colour pixels go in as blue,
// green, red, which the compressor reads in that order: the file is the one that red, green, blue
// input gives.
bool guarded_encode(jpeg_compress_struct* cinfo, jpeg_error_handler* err, IplImage const* pixels,
                    int quality) {
    if (setjmp(err->jump)) return false;
    cinfo->image_width = static_cast<JDIMENSION>(pixels->width);
    cinfo->image_height = static_cast<JDIMENSION>(pixels->height);
    cinfo->input_components = pixels->nChannels;
    cinfo->in_color_space = pixels->nChannels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    unsigned char const* const data = reinterpret_cast<unsigned char const*>(pixels->imageData);
    std::size_t const step = static_cast<std::size_t>(pixels->widthStep);
    while (cinfo->next_scanline < cinfo->image_height) {
        enum { max_rows = 16 };
        JSAMPROW rows[max_rows];
        unsigned const n = std::min<unsigned>(max_rows, cinfo->image_height - cinfo->next_scanline);
        for (unsigned i = 0; i < n; ++i)
            rows[i] = const_cast<JSAMPROW>(data + (cinfo->next_scanline + i) * step);
        jpeg_write_scanlines(cinfo, rows, n);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

void check_channels(IplImage const& pixels) {
    if (pixels.nChannels != 1 && pixels.nChannels != 3)
        throw cvException("jpeg_save_image: invalid nChannels (must be 1 or 3)");
}

} // namespace

// Encodes with a compressor whose destination is set; false when libjpeg took its error exit.
bool jpeg_save_image(jpeg_compress_struct& cinfo, jpeg_error_handler& err, IplImage const& pixels,
                     int quality) {
    check_channels(pixels);
    if (!guarded_encode(&cinfo, &err, &pixels, quality)) return false;
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace cvext::detail

void Image::SaveJPEG(boost::filesystem::path const& path, int quality) const {
    using namespace cvext::detail;
    static char const prefix[] = "Image::SaveJPEG: ";
    if (!pixels || pixels->depth != IPL_DEPTH_8U) throw cvException("Image::SaveJPEG: invalid image depth");
    // Checked before the file exists, so that a refused picture leaves no empty file.
    check_channels(*pixels);
    codec_lock lock(codec::jpeg, prefix);
    std::unique_ptr<std::FILE, safe_fclose> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw cvException("failed to open file");

    jpeg_error_handler err;
    jpeg_compress_struct cinfo{};
    cinfo.err = &err.pub;
    init_error_handler(err);
    bool encoded;
    {
        compressor_guard guard(cinfo);
        destination_spec target;
        target.file = file.get();
        encoded = guarded_create(&cinfo, &err, &target) && jpeg_save_image(cinfo, err, *pixels, quality);
    }
    // A file that does not close cleanly was not written completely.
    if (std::fclose(file.release()) != 0) encoded = false;
    if (!encoded) {
        boost::system::error_code ignored;
        boost::filesystem::remove(path, ignored);
        throw cvException("jpeg compress failed");
    }
}

json::binary Image::SaveJPEGData(int quality) const {
    using namespace cvext::detail;
    static char const prefix[] = "Image::SaveJPEGData: ";
    if (!pixels || pixels->depth != IPL_DEPTH_8U)
        throw cvException("cvSaveSharedJPEGImage: invalid image depth");
    check_channels(*pixels);
    codec_lock lock(codec::jpeg, prefix);

    std::string out;
    jpeg_error_handler err;
    jpeg_compress_struct cinfo{};
    cinfo.err = &err.pub;
    init_error_handler(err);
    compressor_guard guard(cinfo);
    destination_spec target;
    target.out = &out;
    if (!guarded_create(&cinfo, &err, &target) || !jpeg_save_image(cinfo, err, *pixels, quality))
        throw cvException("jpeg compress failed");
    return json::binary(std::move(out));
}
