/* Raw image buffers: allocation, copies and conversions between the five pixel layouts. */

#include "vmk_raw_image.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Allocates, copies and converts pixel buffers described by a small record. buffer_size judges
   every size and layout code, for new buffers through allocate and for incoming ones through
   check_source. Conversion from colour to Y, Cb, Cr runs row by row in integers; other conversions
   go pixel by pixel, mostly by way of R, G, B. Copy and convert finish a new buffer in a local
   record before assigning it to the caller's, so a failure leaves that record alone. This macro
   marks the functions visible outside the shared library. */
#define VMK_EXPORT __attribute__((visibility("default")))

/* The 0 for an unknown code doubles as the validity test in buffer_size and vmk_raw_image_convert,
   so a new layout must be added here first. */
static int bytes_per_pixel(int32_t color_space) {
    switch (color_space) {
    case VMK_RAW_IMAGE_GRAY:
        return 1;
    case VMK_RAW_IMAGE_RGB:
        return 3;
    case VMK_RAW_IMAGE_BGR:
        return 3;
    case VMK_RAW_IMAGE_BGRA:
        return 4;
    case VMK_RAW_IMAGE_YCBCR:
        return 3;
    default:
        return 0;
    }
}

/* Checks a size and code and gives the byte count of a back-to-back buffer. */
static vmk_raw_image_error_type buffer_size(int32_t width, int32_t height, int32_t color_space,
                                            size_t* bytes) {
    /* The order of the tests decides which code is returned when several values are wrong: width,
       then height, then layout. */
    if (width < 1) return VMK_RAW_IMAGE_INVALID_WIDTH;
    if (height < 1) return VMK_RAW_IMAGE_INVALID_HEIGHT;
    int const bpp = bytes_per_pixel(color_space);
    if (bpp == 0) return VMK_RAW_IMAGE_INVALID_COLOR_SPACE;
    /* The record's fields are 32-bit: a picture of more bytes could not be described by them. */
    int64_t const n = (int64_t)width * bpp * height;
    if (n > INT32_MAX) return VMK_RAW_IMAGE_TOO_LARGE;
    *bytes = (size_t)n;
    return VMK_RAW_IMAGE_OK;
}

/* Sizes are judged before the pointer, so a record cleared by vmk_raw_image_invalidate is reported
   as an invalid width, not as holding no data. */
static vmk_raw_image_error_type check_source(vmk_raw_image_type const* source) {
    size_t bytes;
    vmk_raw_image_error_type const rc =
        buffer_size(source->width, source->height, source->color_space, &bytes);
    if (rc != VMK_RAW_IMAGE_OK) return rc;
    if (source->data == NULL) return VMK_RAW_IMAGE_NO_DATA;
    /* Only rows shorter than their pixels are refused; longer ones are accepted as padded. */
    if (source->bytes_per_line < source->width * bytes_per_pixel(source->color_space))
        return VMK_RAW_IMAGE_INVALID_BYTES_PER_LINE;
    return VMK_RAW_IMAGE_OK;
}

/* Limits the value before the cast, as converting an out-of-range float to unsigned char is
   undefined. lrintf follows the current rounding mode, by default halves to even, so 2.5 becomes
   2. */
static unsigned char clamp_round(float v) {
    if (v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return (unsigned char)lrintf(v);
}

/* A pixel as R, G, B, in any layout. */
static void to_rgb(unsigned char const* p, int32_t color_space, unsigned char rgb[3]) {
    switch (color_space) {
    case VMK_RAW_IMAGE_GRAY:
        rgb[0] = rgb[1] = rgb[2] = p[0];
        break;
    case VMK_RAW_IMAGE_RGB:
        rgb[0] = p[0];
        rgb[1] = p[1];
        rgb[2] = p[2];
        break;
    /* Both layouts start with B, G, R; the alpha byte is dropped. */
    case VMK_RAW_IMAGE_BGR:
    case VMK_RAW_IMAGE_BGRA:
        rgb[0] = p[2];
        rgb[1] = p[1];
        rgb[2] = p[0];
        break;
    case VMK_RAW_IMAGE_YCBCR: {
        /* Chroma is stored with 128 as its zero. For Y = 100, Cb = 128, Cr = 228 the offsets are 0
           and 100, which gives R = 240, G = 29 and B = 100. */
        float const y = p[0], cb = p[1] - 128.0f, cr = p[2] - 128.0f;
        rgb[0] = clamp_round(y + 1.402f * cr);
        rgb[1] = clamp_round(y - 0.344136f * cb - 0.714136f * cr);
        rgb[2] = clamp_round(y + 1.772f * cb);
        break;
    }
    }
}

static void from_rgb(unsigned char const rgb[3], int32_t color_space, unsigned char* p) {
    float const r = rgb[0], g = rgb[1], b = rgb[2];
    switch (color_space) {
    case VMK_RAW_IMAGE_GRAY:
        /* The weights add up to 1, so equal R, G and B give back the same level, while pure red
           gives 76.245, rounded to 76. */
        p[0] = clamp_round(0.299f * r + 0.587f * g + 0.114f * b);
        break;
    case VMK_RAW_IMAGE_RGB:
        p[0] = rgb[0];
        p[1] = rgb[1];
        p[2] = rgb[2];
        break;
    case VMK_RAW_IMAGE_BGR:
        p[0] = rgb[2];
        p[1] = rgb[1];
        p[2] = rgb[0];
        break;
    case VMK_RAW_IMAGE_BGRA:
        p[0] = rgb[2];
        p[1] = rgb[1];
        p[2] = rgb[0];
        p[3] = 255;
        break;
    case VMK_RAW_IMAGE_YCBCR:
        p[0] = clamp_round(0.299f * r + 0.587f * g + 0.114f * b);
        p[1] = clamp_round(128.0f - 0.168736f * r - 0.331264f * g + 0.5f * b);
        p[2] = clamp_round(128.0f + 0.5f * r - 0.418688f * g - 0.081312f * b);
        break;
    }
}

/* One pixel from one layout to another. Gray and Y pass through unchanged between codes 0 and 4 so that a
 * gray picture keeps its exact levels. */
static void convert_pixel(unsigned char const* in, int32_t from, unsigned char* out, int32_t to) {
    if (from == VMK_RAW_IMAGE_GRAY && to == VMK_RAW_IMAGE_YCBCR) {
        out[0] = in[0];
        out[1] = out[2] = 128;
        return;
    }
    if (from == VMK_RAW_IMAGE_YCBCR && to == VMK_RAW_IMAGE_GRAY) {
        out[0] = in[0];
        return;
    }
    /* The remaining pairs meet in R, G, B, so each layout needs one way in and one way out instead
       of a conversion for every pair. */
    unsigned char rgb[3] = {0, 0, 0};
    to_rgb(in, from, rgb);
    from_rgb(rgb, to, out);
}

/* Colour rows to Y, Cb, Cr in 16-bit fixed point (the JPEG coefficients times 65536, each row of the
 * chroma coefficients summing to 0), rounded half up: the path every colour photo takes into the face
 * library. */
static unsigned char clamp_fixed(int32_t v) {
    /* Drops the 16 fraction bits; the callers have already added 32768, one half, for rounding. */
    v >>= 16;
    return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
}

/* r_at, g_at and b_at are byte offsets within an input pixel, so one loop serves R, G, B as well
   as B, G, R with or without alpha, which a bpp of 4 steps over. */
static void row_to_ycbcr(unsigned char const* in, int bpp, int r_at, int g_at, int b_at, unsigned char* out,
                         int32_t width) {
    for (int32_t x = 0; x < width; ++x, in += bpp, out += 3) {
        int32_t const r = in[r_at], g = in[g_at], b = in[b_at];
        /* The luma weights sum to exactly 65536, so a grey pixel keeps its level. Pure red gives
           5029493 >> 16 = 76. */
        out[0] = clamp_fixed(19595 * r + 38470 * g + 7471 * b + 32768);
        /* Pure blue reaches 16777216 >> 16 = 256, one more than a byte holds, which is why the
           upper clamp is needed; pure red does the same in Cr. */
        out[1] = clamp_fixed((128 << 16) + 32768 - 11059 * r - 21709 * g + 32768 * b);
        out[2] = clamp_fixed((128 << 16) + 32768 + 32768 * r - 27439 * g - 5329 * b);
    }
}

/* A new buffer; zero-filled unless the caller writes every byte of it at once. */
static vmk_raw_image_error_type allocate(vmk_raw_image_type* image, int32_t width, int32_t height,
                                         int32_t color_space, int zero_fill) {
    if (image == NULL) return VMK_RAW_IMAGE_NULL_RECORD;
    size_t bytes;
    vmk_raw_image_error_type const rc = buffer_size(width, height, color_space, &bytes);
    if (rc != VMK_RAW_IMAGE_OK) return rc;
    /* The copy and convert paths pass 0 for zero_fill because they overwrite the whole buffer,
       which spares them clearing it. */
    unsigned char* data = zero_fill ? calloc(bytes, 1) : malloc(bytes);
    if (data == NULL) return VMK_RAW_IMAGE_OUT_OF_MEMORY;
    /* The fields are set only once the memory is there, so a failed call changes nothing. A buffer
       the record already held is not released; its owner must do that beforehand. */
    image->data = data;
    image->width = width;
    image->height = height;
    image->bytes_per_line = width * bytes_per_pixel(color_space);
    image->color_space = color_space;
    return VMK_RAW_IMAGE_OK;
}

VMK_EXPORT vmk_raw_image_error_type vmk_raw_image_create(vmk_raw_image_type* image, int32_t width,
                                                         int32_t height, int32_t color_space) {
    /* Zero-filled, so that no byte of an earlier allocation reaches a caller. */
    return allocate(image, width, height, color_space, 1);
}

VMK_EXPORT vmk_raw_image_error_type vmk_raw_image_copy(vmk_raw_image_type* destination,
                                                       vmk_raw_image_type source) {
    if (destination == NULL) return VMK_RAW_IMAGE_NULL_RECORD;
    vmk_raw_image_error_type rc = check_source(&source);
    if (rc != VMK_RAW_IMAGE_OK) return rc;
    vmk_raw_image_type copy;
    rc = allocate(&copy, source.width, source.height, source.color_space, 0);
    if (rc != VMK_RAW_IMAGE_OK) return rc;
    /* Goes row by row because the source may be padded: with 5 grey pixels in rows of 8 bytes, 5
       are copied and 3 skipped. The destination's earlier buffer, if any, is not released. */
    for (int32_t y = 0; y < source.height; ++y)
        memcpy(copy.data + (size_t)y * copy.bytes_per_line, source.data + (size_t)y * source.bytes_per_line,
               (size_t)copy.bytes_per_line);
    *destination = copy;
    return VMK_RAW_IMAGE_OK;
}

VMK_EXPORT vmk_raw_image_error_type vmk_raw_image_convert(vmk_raw_image_type* image, int32_t color_space) {
    if (image == NULL) return VMK_RAW_IMAGE_NULL_RECORD;
    vmk_raw_image_error_type rc = check_source(image);
    if (rc != VMK_RAW_IMAGE_OK) return rc;
    if (bytes_per_pixel(color_space) == 0) return VMK_RAW_IMAGE_INVALID_COLOR_SPACE;
    /* Nothing is touched when the layout already matches, so padded rows stay padded. */
    if (image->color_space == color_space) return VMK_RAW_IMAGE_OK;
    /* Three-byte colour to Y, Cb, Cr keeps the pixel size: each pixel is read whole before it is written,
     * so the buffer is converted where it lies, sparing a second picture's worth of memory. */
    if (color_space == VMK_RAW_IMAGE_YCBCR &&
        (image->color_space == VMK_RAW_IMAGE_RGB || image->color_space == VMK_RAW_IMAGE_BGR)) {
        int const rgb = image->color_space == VMK_RAW_IMAGE_RGB;
        for (int32_t y = 0; y < image->height; ++y) {
            unsigned char* row = image->data + (size_t)y * image->bytes_per_line;
            row_to_ycbcr(row, 3, rgb ? 0 : 2, 1, rgb ? 2 : 0, row, image->width);
        }
        /* Only the code changes: the pointer, size and row length still describe the buffer,
           including any padding. */
        image->color_space = color_space;
        return VMK_RAW_IMAGE_OK;
    }
    vmk_raw_image_type converted;
    rc = allocate(&converted, image->width, image->height, color_space, 0);
    if (rc != VMK_RAW_IMAGE_OK) return rc;
    int const in_bpp = bytes_per_pixel(image->color_space);
    int const out_bpp = bytes_per_pixel(color_space);
    for (int32_t y = 0; y < image->height; ++y) {
        unsigned char const* in = image->data + (size_t)y * image->bytes_per_line;
        unsigned char* out = converted.data + (size_t)y * converted.bytes_per_line;
        /* Only B, G, R, A pictures get here, since the three-byte layouts were handled in place
           above and an equal layout returned earlier. */
        if (color_space == VMK_RAW_IMAGE_YCBCR && image->color_space != VMK_RAW_IMAGE_GRAY) {
            int const rgb = image->color_space == VMK_RAW_IMAGE_RGB;
            row_to_ycbcr(in, in_bpp, rgb ? 0 : 2, 1, rgb ? 2 : 0, out, image->width);
            continue;
        }
        for (int32_t x = 0; x < image->width; ++x)
            convert_pixel(in + (size_t)x * in_bpp, image->color_space, out + (size_t)x * out_bpp,
                          color_space);
    }
    /* The old buffer goes only after every row has been read. It must come from this allocator, so
       a record that merely points into other memory must not be converted this way, and other
       copies of the record are left with a dead pointer. */
    free(image->data);
    *image = converted;
    return VMK_RAW_IMAGE_OK;
}

VMK_EXPORT vmk_raw_image_error_type vmk_raw_image_invalidate(vmk_raw_image_type* image) {
    if (image == NULL) return VMK_RAW_IMAGE_NULL_RECORD;
    /* Clearing the pointer makes a later vmk_raw_image_free harmless, as free accepts null. */
    image->data = NULL;
    image->width = 0;
    image->height = 0;
    image->bytes_per_line = 0;
    image->color_space = VMK_RAW_IMAGE_GRAY;
    return VMK_RAW_IMAGE_OK;
}

/* The record arrives by value, so the caller's copy still holds the old pointer;
   vmk_raw_image_invalidate clears it and so prevents a second release. */
VMK_EXPORT vmk_raw_image_error_type vmk_raw_image_free(vmk_raw_image_type image) {
    free(image.data);
    return VMK_RAW_IMAGE_OK;
}

/* The texts are string literals: they last as long as the library is loaded, and the caller must
   not free them. */
VMK_EXPORT const char* vmk_raw_image_error_message(vmk_raw_image_error_type code) {
    switch (code) {
    case VMK_RAW_IMAGE_OK:
        return "no error";
    case VMK_RAW_IMAGE_NULL_RECORD:
        return "null raw image record";
    case VMK_RAW_IMAGE_INVALID_WIDTH:
        return "invalid width";
    case VMK_RAW_IMAGE_INVALID_HEIGHT:
        return "invalid height";
    case VMK_RAW_IMAGE_INVALID_COLOR_SPACE:
        return "unknown color space";
    case VMK_RAW_IMAGE_TOO_LARGE:
        return "image too large";
    case VMK_RAW_IMAGE_OUT_OF_MEMORY:
        return "out of memory";
    case VMK_RAW_IMAGE_NO_DATA:
        return "raw image holds no data";
    case VMK_RAW_IMAGE_INVALID_BYTES_PER_LINE:
        return "bytes per line shorter than a row";
    default:
        return "unknown error";
    }
}
