#pragma once
// The decode loop shared by the file and memory decoders.

#include "cvext/Image.hpp"
#include "jpeg_common.hpp"

namespace cvext::detail {

// Reads the headers of a decompressor whose source is set, decodes the picture (reduced to cover
// `needed` when given) and destroys the decompressor. Stores the full-scale size in `full_size` when
// given. Raises jpeg_failure (local to the decoders) when libjpeg takes its error exit.
Image jpeg_load_image(jpeg_decompress_struct& cinfo, jpeg_error_handler& err, image_size const* needed,
                      image_size* full_size);

} // namespace cvext::detail
