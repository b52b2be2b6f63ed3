/*
 * Copies pixels between raw image records, whose colour samples are interleaved, and images, whose
 * channels are separate planes. Reading chooses a path by the record's colour code and fills new
 * planes, so the resulting image does not depend on the record's buffer. Writing asks the image
 * for byte planes, which may trigger a conversion inside it, and packs them into a newly created
 * record. The PGM writer builds on the gray path and frees its record itself.
 */
#include "core/types/image_raw_io.hpp"

#include <cstddef>
#include <cstring>
#include <string>

#include "core/general/exception.hpp"
#include "core/general/io/io.hpp"
#include "core/types/image.hpp"

namespace image_raw_io {

namespace {

constexpr int raw_gray = 0;
constexpr int raw_ycbcr = 4;

// Row y of a record; offsets are computed in the pointer's width, since a large colour picture's byte
// offsets pass 2^31.
unsigned char* raw_row(vmk_raw_image_type const& raw, int y) {
    return raw.data + std::ptrdiff_t(y) * raw.bytes_per_line;
}

boost::shared_ptr<Image> read_gray(vmk_raw_image_type const& raw) {
    Byte_Matrix plane(raw.width, raw.height);
    // Rows are copied one at a time because bytes_per_line may differ from the width. The new
    // plane starts at row 0 and column 0, so its row pointer is also its first sample.
    for (int y = 0; y < raw.height; ++y)
        std::memcpy(plane.row(y), raw_row(raw, y), std::size_t(raw.width));
    Image::byte_channel_list channels(1);
    channels.append(plane);
    return Image::from_byte_channels(channels, GRAY);
}

boost::shared_ptr<Image> read_ycbcr(vmk_raw_image_type const& raw) {
    Byte_Matrix y_plane(raw.width, raw.height), u_plane(raw.width, raw.height),
        v_plane(raw.width, raw.height);
    for (int y = 0; y < raw.height; ++y) {
        unsigned char const* in = raw_row(raw, y);
        unsigned char* py = y_plane.row(y);
        unsigned char* pu = u_plane.row(y);
        unsigned char* pv = v_plane.row(y);
        // Each pixel takes three neighbouring bytes: for x = 2, bytes 6, 7 and 8 of the row go to
        // Y, U and V.
        for (int x = 0; x < raw.width; ++x) {
            py[x] = in[3 * x];
            pu[x] = in[3 * x + 1];
            pv[x] = in[3 * x + 2];
        }
    }
    Image::byte_channel_list channels(3);
    channels.append(y_plane);
    channels.append(u_plane);
    channels.append(v_plane);
    return Image::from_byte_channels(channels, YUV);
}

// Releases a record when the scope ends, also on an exception.
struct raw_guard {
    // Held by reference, so the destructor frees the record as it stands at the end of the scope,
    // including changes made to it after the guard was created.
    vmk_raw_image_type& raw;
    ~raw_guard() { vmk_raw_image_free(raw); }
};

} // namespace

boost::shared_ptr<Image> read_from_raw_image(vmk_raw_image_type raw) {
    switch (raw.color_space) {
    case raw_gray:
        return read_gray(raw);
    case raw_ycbcr:
        return read_ycbcr(raw);
    case 1:
    case 2:
    case 3: {
        // Passing the record by value copies only its fields, and its data pointer still refers to
        // the caller's pixels. The conversion therefore needs a record of its own.
        vmk_raw_image_type temporary;
        vmk_raw_image_invalidate(&temporary);
        if (vmk_raw_image_copy(&temporary, raw) != 0)
            VMK_RAISE(ERR_IO_ERROR, "the raw image could not be copied");
        // Created after the copy has succeeded and before the conversion, so a failed conversion
        // still frees the copy. On success the planes are filled before the guard runs.
        raw_guard release{temporary};
        if (vmk_raw_image_convert(&temporary, raw_ycbcr) != 0)
            VMK_RAISE(ERR_IO_ERROR, "the raw image could not be converted");
        return read_ycbcr(temporary);
    }
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unknown raw image color space");
    }
}

vmk_raw_image_type write_to_raw_image(boost::shared_ptr<Image> const& image) {
    switch (image->color_space()) {
    case GRAY:
        return to_gray(image);
    case YUV:
        return to_yuv(image);
    case RGB:
        // RGB leaves the switch and reaches the raise below, as would a value outside the
        // enumeration.
        break;
    }
    VMK_RAISE(ERR_UNIMPLEMENTED, "only GRAY and YUV images are written");
}

vmk_raw_image_type to_gray(boost::shared_ptr<Image> const& image) {
    // Also accepts a YUV image, for which the image supplies its Y plane. The local list keeps the
    // planes alive during the copy.
    Image::byte_channel_list const channels = image->get_byte_channels(GRAY);
    Byte_Matrix const& plane = channels[0];
    vmk_raw_image_type raw;
    if (vmk_raw_image_create(&raw, plane.width(), plane.height(), raw_gray) != 0) VMK_RAISE(ERR_IO_ERROR);
    // Record rows count from 0, while the plane may start elsewhere: with y_start 5, record row 0
    // comes from plane row 5. Adding x_start does the same for columns, since row() points at
    // column 0.
    for (int i = 0; i < raw.height; ++i)
        std::memcpy(raw_row(raw, i), plane.row(plane.y_start() + i) + plane.x_start(),
                    std::size_t(raw.width));
    return raw;
}

vmk_raw_image_type to_yuv(boost::shared_ptr<Image> const& image) {
    Image::byte_channel_list const channels = image->get_byte_channels(YUV);
    Byte_Matrix const& y_plane = channels[0];
    vmk_raw_image_type raw;
    if (vmk_raw_image_create(&raw, y_plane.width(), y_plane.height(), raw_ycbcr) != 0)
        VMK_RAISE(ERR_IO_ERROR);
    // The Y plane's start and size are used for all three planes, so U and V must cover the same
    // ranges.
    int const x0 = y_plane.x_start(), y0 = y_plane.y_start();
    for (int i = 0; i < raw.height; ++i) {
        unsigned char* out = raw_row(raw, i);
        unsigned char const* py = channels[0].row(y0 + i) + x0;
        unsigned char const* pu = channels[1].row(y0 + i) + x0;
        unsigned char const* pv = channels[2].row(y0 + i) + x0;
        for (int j = 0; j < raw.width; ++j) {
            out[3 * j] = py[j];
            out[3 * j + 1] = pu[j];
            out[3 * j + 2] = pv[j];
        }
    }
    return raw;
}

void write_pgm(std::string const& prefix, boost::shared_ptr<Image> const& image) {
    vmk_raw_image_type raw = to_gray(image);
    // From here on the record is freed even if opening or writing the file throws.
    raw_guard release{raw};
    std::string const path = prefix + ".pgm";
    IO::File_Writer writer(path.c_str());
    // A picture 640 wide and 480 high gets the lines "P5", "640 480" and "255". The pixel bytes
    // follow directly after the last newline.
    std::string const header =
        "P5\n" + std::to_string(raw.width) + " " + std::to_string(raw.height) + "\n255\n";
    writer.raw_write(header.data(), int(header.size()));
    // Only width bytes are written per row, so padding at the end of a record row never reaches
    // the file.
    for (int y = 0; y < raw.height; ++y)
        writer.raw_write(raw_row(raw, y), raw.width);
    writer.close();
}

} // namespace image_raw_io
