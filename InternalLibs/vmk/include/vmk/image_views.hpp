#pragma once
// Pixels between OpenCV images and the face library's raw image records, and the rotated crop of a face
// box. The views copy no pixel: each shares ownership of the picture it describes, so the pixels live as
// long as any copy of the view. A view of an IplImage must not be written through; a crop is a picture
// of its own, writable.
//
//     vmk::const_raw_image_ptr raw = vmk::raw_image_from_iplimage(image.pixels);
//     vmk::raw_image_ptr face = vmk::crop_rotated_box(*raw, centre, size, -stored_rotation);
//     ConstIplImage thumbnail = vmk::iplimage_from_raw_image(face);
//
// The box convention is that of vmk/geometry.hpp; pixel (i, j) of a crop covers box coordinates
// [i, i+1) x [j, j+1).

#include "vmk_sdk.h"

#include <boost/shared_ptr.hpp>

struct _IplImage;
typedef struct _IplImage IplImage;

// A read-only OpenCV picture, shared with the decoded photos (cvext's pixel buffers).
typedef boost::shared_ptr<IplImage const> ConstIplImage;

namespace vmk {

typedef boost::shared_ptr<vmk_raw_image_type const> const_raw_image_ptr;
typedef boost::shared_ptr<vmk_raw_image_type> raw_image_ptr;

// A raw record over the image's pixels: colour space 0 for one channel, 2 (blue, green, red) for three.
// A depth other than 8 bits trips the engine assertion; another channel count (four included) is logged
// at ERROR "invalid number of channels: <n>" and refused with vmk::raw_image_error of code 2.
const_raw_image_ptr raw_image_from_iplimage(ConstIplImage const& ipl);

// An upright picture of the box turned by `angle` degrees: int(width + 0.5) x int(height + 0.5) pixels,
// each the average (rounded down) of a 2 x 2 nearest-neighbour grid inside it, with the source's colour
// space and rows padded to 4 bytes, in a buffer of the raw-image library's kind (a conversion may replace
// it). Samples outside the source, and the padding, are 128. Throws std::invalid_argument "invalid
// dimensions" for a side below 1 and "invalid color space" for a code outside 0..4 before anything is
// allocated; a centre outside the source is only a WARNING.
raw_image_ptr crop_rotated_box(vmk_raw_image_type const& source, vmk_coordinate_type const& centre,
                               vmk_coordinate_type const& size, float angle);

// An IplImage header over the raw image's pixels: one channel for colour space 0; any other colour space
// is first converted in place to 2 (blue, green, red), which gives three. A failed conversion throws
// vmk::raw_image_error and leaves the raw image as the conversion left it.
ConstIplImage iplimage_from_raw_image(raw_image_ptr const& raw);

} // namespace vmk
