#pragma once

// Conversion between raw image records of the raw-image library and the face library's Image. The face
// library reads and writes code 0 (gray) and code 4 (Y, Cb, Cr) directly; codes 1 to 3 are read through a
// copy that the raw-image library converts to code 4, so the caller's buffer is never changed. Records
// made here have their rows back to back and are released by the caller with vmk_raw_image_free.

#include <string>

#include <boost/shared_ptr.hpp>

#include "vmk_raw_image.h"

class Image;

namespace image_raw_io {

// A new image with byte planes as its primary representation: GRAY for code 0, YUV for codes 1 to 4.
// Another code raises ERR_UNIMPLEMENTED; a failed copy or conversion of the raw-image library ERR_IO_ERROR.
boost::shared_ptr<Image> read_from_raw_image(vmk_raw_image_type raw);

// to_gray for a GRAY image, to_yuv for a YUV one; another colour space raises ERR_UNIMPLEMENTED.
vmk_raw_image_type write_to_raw_image(boost::shared_ptr<Image> const& image);
// A code-0 record of the image's GRAY byte planes; ERR_IO_ERROR when no buffer can be made.
vmk_raw_image_type to_gray(boost::shared_ptr<Image> const& image);
// A code-4 record of the image's YUV byte planes; ERR_IO_ERROR when no buffer can be made.
vmk_raw_image_type to_yuv(boost::shared_ptr<Image> const& image);

// Writes "<prefix>.pgm": the gray picture as a binary PGM, a debugging aid.
void write_pgm(std::string const& prefix, boost::shared_ptr<Image> const& image);

} // namespace image_raw_io
