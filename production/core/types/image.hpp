#pragma once

// Image: the face library's picture, a set of channel planes in one colour space. It keeps up to six
// representations of the same picture (gray, RGB and YUV, each as byte planes and as float planes) and
// builds a missing one on its first request only; later requests hand out the same shared planes.
//
// The primary representation (the list the image was made from) is always valid. Every colour conversion
// runs on byte planes, so a float representation of another colour space is the float form of its byte
// representation. Planes are never written through the image. Requests may come from any number of threads
// at once (one image handle submitted twice, or handles sharing an image): the image's lock serialises
// them, so a missing representation is built once and the second request waits for it and gets the same
// planes. The lists and planes handed out may be read from any thread.

#include <cstdint>
#include <iosfwd>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

enum Color_Space : std::int32_t { GRAY = 0, RGB = 1, YUV = 2 };

// "GRAY", "RGB", "YUV", or "unknown" for any other value.
char const* color_space_name(int color_space);
std::ostream& operator<<(std::ostream& os, Color_Space color_space);

class Image {
  public:
    using channel_list = Array_List<Float_Matrix>;
    using byte_channel_list = Array_List<Byte_Matrix>;

    Image(channel_list const& channels, Color_Space color_space);
    Image(byte_channel_list const& channels, Color_Space color_space);

    static boost::shared_ptr<Image> from_float_channels(channel_list const& channels,
                                                        Color_Space color_space);
    static boost::shared_ptr<Image> from_byte_channels(byte_channel_list const& channels,
                                                       Color_Space color_space);
    // A GRAY image whose one float plane shares the matrix's buffer.
    static boost::shared_ptr<Image> from_float_matrix(Float_Matrix const& matrix);

    // The list of a colour space, prepared on the first request; it shares the image's planes. A request
    // that needs RGB planes, or a conversion from RGB, raises ERR_UNIMPLEMENTED in "color_convert".
    channel_list get_float_channels(Color_Space color_space);
    byte_channel_list get_byte_channels(Color_Space color_space);

    // The region of the first primary plane.
    Rect_Generic<int> get_rect() const;
    int width() const;
    int height() const;
    Color_Space color_space() const { return color_space_; }
    bool is_float() const { return is_float_; }

    // Whether a list is current (prepared or primary).
    bool is_byte_valid(Color_Space color_space) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return byte_valid_[color_space];
    }
    bool is_float_valid(Color_Space color_space) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return float_valid_[color_space];
    }

    // 1 for GRAY, 3 for RGB and YUV; another value raises ERR_UNIMPLEMENTED.
    static int num_channels(int color_space);

    // Marks every list but the primary one as to be rebuilt.
    void invalidate_derived();

    static channel_list to_float_channels(byte_channel_list const& channels);
    // Each sample: 0 below 0.1, 255 from 254.9, else the integer part of f + 0.5.
    static byte_channel_list to_byte_channels(channel_list const& channels);

  private:
    static constexpr int color_space_count = 3;

    Image(Color_Space color_space, bool is_float);
    void prepare_byte_channels(Color_Space target);
    void prepare_float_channels(Color_Space target);

    // Guards the lists and their flags; the primary list's region never changes.
    mutable std::mutex mutex_;
    channel_list float_channels_[color_space_count];
    byte_channel_list byte_channels_[color_space_count];
    bool byte_valid_[color_space_count] = {};
    bool float_valid_[color_space_count] = {};
    Color_Space color_space_;
    bool is_float_;
};

// The list in the target colour space: the given list itself for the same space, the Y plane for YUV to
// GRAY, and for GRAY to YUV the gray plane with one shared plane of 128s as U and V. Conversions from or
// to RGB raise ERR_UNIMPLEMENTED.
Image::byte_channel_list color_convert(Image::byte_channel_list const& channels, Color_Space source,
                                       Color_Space target);
