/*
 * Requests for byte or float planes check the colour space, take the lock, and build what is
 * missing before returning the list. Byte planes are the hub: a float primary list is first turned
 * into bytes, the bytes are converted to the target space, and a float list for another space is
 * made from that result. Validity flags, one per space and sample type, decide which steps can be
 * skipped. The constructors set the primary flag and the prepare functions add the others.
 */
#include "core/types/image.hpp"

#include <cstring>
#include <ostream>

#include "core/general/exception.hpp"

char const* color_space_name(int color_space) {
    switch (color_space) {
    case GRAY:
        return "GRAY";
    case RGB:
        return "RGB";
    case YUV:
        return "YUV";
    default:
        return "unknown";
    }
}

std::ostream& operator<<(std::ostream& os, Color_Space color_space) {
    return os << color_space_name(color_space);
}

Image::byte_channel_list color_convert(Image::byte_channel_list const& channels, Color_Space source,
                                       Color_Space target) {
    // This test comes first so that RGB to RGB passes through; every other pair involving RGB ends
    // in a raise below.
    if (source == target) return channels;
    if (source == YUV && target == GRAY) {
        Image::byte_channel_list gray(1);
        gray.append(channels[0]);
        return gray;
    }
    if (source == GRAY && target == YUV) {
        Byte_Matrix const& y = channels[0];
        // The chroma plane takes the gray plane's ranges, so one row and column pair addresses the
        // same pixel in all three planes.
        Byte_Matrix chroma(y.get_rect());
        // row(r) points at column 0, which may lie outside the block, so x_start is added before
        // filling. The value 128 is the neutral chroma level, which leaves the picture gray.
        for (int r = chroma.y_start(); r <= chroma.y_end(); ++r)
            std::memset(chroma.row(r) + chroma.x_start(), 128, std::size_t(chroma.width()));
        Image::byte_channel_list yuv(3);
        yuv.append(y);
        yuv.append(chroma);
        yuv.append(chroma);
        return yuv;
    }
    if (source == RGB && target == GRAY) VMK_RAISE(ERR_UNIMPLEMENTED, "RGB to GRAY");
    if (source == RGB && target == YUV) VMK_RAISE(ERR_UNIMPLEMENTED, "RGB to YUV");
    VMK_RAISE(ERR_UNIMPLEMENTED, "conversion to RGB");
}

Image::Image(Color_Space color_space, bool is_float) : color_space_(color_space), is_float_(is_float) {
    // An unknown colour space would index past the six lists.
    num_channels(color_space);
}

// Delegating to the private constructor first means the colour space has been checked before it is
// used as an array index here.
Image::Image(channel_list const& channels, Color_Space color_space) : Image(color_space, true) {
    float_channels_[color_space] = channels;
    float_valid_[color_space] = true;
}

Image::Image(byte_channel_list const& channels, Color_Space color_space) : Image(color_space, false) {
    byte_channels_[color_space] = channels;
    byte_valid_[color_space] = true;
}

boost::shared_ptr<Image> Image::from_float_channels(channel_list const& channels, Color_Space color_space) {
    return boost::shared_ptr<Image>(new Image(channels, color_space));
}

boost::shared_ptr<Image> Image::from_byte_channels(byte_channel_list const& channels,
                                                   Color_Space color_space) {
    return boost::shared_ptr<Image>(new Image(channels, color_space));
}

boost::shared_ptr<Image> Image::from_float_matrix(Float_Matrix const& matrix) {
    channel_list channels(1);
    channels.append(matrix);
    return from_float_channels(channels, GRAY);
}

// Expects the caller to hold the lock and to have checked the target, because it neither locks nor
// tests the index.
void Image::prepare_byte_channels(Color_Space target) {
    if (byte_valid_[target]) return;
    Color_Space const source = color_space_;
    if (!byte_valid_[source]) {
        byte_channels_[source] = to_byte_channels(float_channels_[source]);
        byte_valid_[source] = true;
    }
    // The flag is set only after the conversion has returned. If it raises, the target stays
    // marked as missing and a later request tries again.
    byte_channel_list converted = color_convert(byte_channels_[source], source, target);
    byte_channels_[target] = converted;
    byte_valid_[target] = true;
}

void Image::prepare_float_channels(Color_Space target) {
    if (float_valid_[target]) return;
    prepare_byte_channels(target);
    float_channels_[target] = to_float_channels(byte_channels_[target]);
    float_valid_[target] = true;
}

Image::channel_list Image::get_float_channels(Color_Space color_space) {
    num_channels(color_space);
    // The mutex is not recursive, so the prepare functions called under this lock must not take it
    // again.
    std::lock_guard<std::mutex> lock(mutex_);
    prepare_float_channels(color_space);
    return float_channels_[color_space];
}

Image::byte_channel_list Image::get_byte_channels(Color_Space color_space) {
    num_channels(color_space);
    std::lock_guard<std::mutex> lock(mutex_);
    prepare_byte_channels(color_space);
    return byte_channels_[color_space];
}

// Needs at least one plane in the primary list. No lock is taken because the prepare functions
// write only lists whose flag is false, and the primary flag is true whenever the lock is free.
Rect_Generic<int> Image::get_rect() const {
    if (is_float_) return float_channels_[color_space_][0].get_rect();
    return byte_channels_[color_space_][0].get_rect();
}

int Image::width() const {
    return get_rect().width;
}
int Image::height() const {
    return get_rect().height;
}

int Image::num_channels(int color_space) {
    switch (color_space) {
    case GRAY:
        return 1;
    case RGB:
    case YUV:
        return 3;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "unknown color space");
    }
}

void Image::invalidate_derived() {
    // All flags are cleared and the primary one is then set again, so the lock hides a moment in
    // which even the primary list looks missing. The lists themselves stay in place until a
    // request replaces them.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < color_space_count; ++i)
        byte_valid_[i] = float_valid_[i] = false;
    (is_float_ ? float_valid_ : byte_valid_)[color_space_] = true;
}

Image::channel_list Image::to_float_channels(byte_channel_list const& channels) {
    // Planes are appended in list order, so Y, U and V keep their indexes in the new list.
    channel_list result(channels.count());
    for (Byte_Matrix const& plane : channels)
        result.append(plane.to_float_matrix());
    return result;
}

Image::byte_channel_list Image::to_byte_channels(channel_list const& channels) {
    byte_channel_list result(channels.count());
    for (Float_Matrix const& plane : channels)
        result.append(plane.to_byte_matrix_clamped());
    return result;
}
