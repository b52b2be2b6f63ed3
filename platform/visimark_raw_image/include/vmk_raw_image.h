#ifndef VMK_RAW_IMAGE_H
#define VMK_RAW_IMAGE_H

/* Raw image buffers: a record describing rows of 8-bit pixels in one of five layouts. Buffers are made,
 * copied, converted and released only by these calls; a record whose data is null holds no buffer and may
 * be released or returned safely.
 *
 * Colour-space codes and their pixels:
 *   0  gray, 1 byte
 *   1  R, G, B
 *   2  B, G, R
 *   3  B, G, R, A (the alpha byte is 255 in every converted picture)
 *   4  Y, Cb, Cr, full-range BT.601 as JPEG defines it
 * Buffers made here lay their rows back to back: bytes_per_line = width x bytes per pixel. A source
 * handed in may have longer rows. Every call returns 0 for success or one of the codes below. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t vmk_raw_image_error_type;

enum {
    VMK_RAW_IMAGE_OK = 0,
    VMK_RAW_IMAGE_NULL_RECORD = 1,
    VMK_RAW_IMAGE_INVALID_WIDTH = 2,
    VMK_RAW_IMAGE_INVALID_HEIGHT = 3,
    VMK_RAW_IMAGE_INVALID_COLOR_SPACE = 4,
    VMK_RAW_IMAGE_TOO_LARGE = 5,
    VMK_RAW_IMAGE_OUT_OF_MEMORY = 6,
    VMK_RAW_IMAGE_NO_DATA = 7,
    VMK_RAW_IMAGE_INVALID_BYTES_PER_LINE = 8
};

enum {
    VMK_RAW_IMAGE_GRAY = 0,
    VMK_RAW_IMAGE_RGB = 1,
    VMK_RAW_IMAGE_BGR = 2,
    VMK_RAW_IMAGE_BGRA = 3,
    VMK_RAW_IMAGE_YCBCR = 4
};

typedef struct vmk_raw_image_type {
    unsigned char* data;
    int32_t width;
    int32_t height;
    int32_t bytes_per_line;
    int32_t color_space;
} vmk_raw_image_type;

/* A new zero-filled buffer of width x height pixels. Refuses a width or height below 1, an unknown code and
 * a picture of more than 2^31 - 1 bytes; on failure the record is left as it was. */
vmk_raw_image_error_type vmk_raw_image_create(vmk_raw_image_type* image, int32_t width, int32_t height,
                                              int32_t color_space);

/* A buffer of its own for destination with the source's pixels, size and code, rows back to back. The
 * source is only read; on failure the destination is left as it was. */
vmk_raw_image_error_type vmk_raw_image_copy(vmk_raw_image_type* destination, vmk_raw_image_type source);

/* Replaces the record's buffer by one holding the same picture in the new layout (gray to colour repeats
 * the level with Cb = Cr = 128; colour to gray keeps Y). On failure the record is unchanged. */
vmk_raw_image_error_type vmk_raw_image_convert(vmk_raw_image_type* image, int32_t color_space);

/* Makes the record hold no buffer (it does not release one). */
vmk_raw_image_error_type vmk_raw_image_invalidate(vmk_raw_image_type* image);

/* Releases the record's buffer; a record without one is accepted and ignored. */
vmk_raw_image_error_type vmk_raw_image_free(vmk_raw_image_type image);

/* A fixed text for each code; "unknown error" for any other. */
const char* vmk_raw_image_error_message(vmk_raw_image_error_type code);

#ifdef __cplusplus
}
#endif

#endif
