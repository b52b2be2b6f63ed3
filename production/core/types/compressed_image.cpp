/*
 * Moves pictures between raw records and JPEG bytes by giving libjpeg its own in-memory
 * destination, source and error handlers. The compress method checks the record, sizes a buffer
 * and calls encode, while decompress prepares an invalid record that decode fills. Library errors
 * jump back into encode or decode, which clean up and return normally; C++ exceptions are raised
 * only outside those two. The state of one run lives in structs on the stack, so runs share none
 * of it. Filled buffers replace the old storage as a whole, and data_ must be set again each time
 * storage_ changes.
 */
#include "core/types/compressed_image.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>

#include <jerror.h>
#include <jpeglib.h>

#include "core/general/exception.hpp"
#include "core/general/io/io.hpp"

namespace {

constexpr int staging_size = 4096;
constexpr int raw_gray = 0;
constexpr int raw_ycbcr = 4;

// libjpeg's standard error manager whose error exit jumps back into the running operation instead of
// ending the process. Warnings are not printed: the library runs inside another process.
struct error_jump {
    // Must stay the first member: the library hands back a pointer to pub, and the handler casts
    // it to the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Never returns, as libjpeg requires of an error exit. The setjmp in encode or decode must have
// run before a library call can fail.
[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<error_jump*>(cinfo->err)->jump, 1);
}

void silent_message(j_common_ptr) {}

void install_error_jump(error_jump& err) {
    // Fills in all the standard handlers, so the two replacements have to come after it.
    jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_on_error;
    err.pub.output_message = silent_message;
}

// Memory destination: the encoder writes into a 4096-byte staging buffer that is appended to the output
// whenever it is full, and once more at the end. A stream that would pass the output's capacity fails the
// encoding instead of writing past the buffer.
struct memory_destination {
    // First member for the same reason as in error_jump: cinfo->dest is cast back to the whole
    // struct.
    jpeg_destination_mgr pub;
    JOCTET staging[staging_size];
    int capacity;
    JOCTET* output;
    int written;
};

memory_destination* destination_of(j_compress_ptr cinfo) {
    return reinterpret_cast<memory_destination*>(cinfo->dest);
}

void append_staged(j_compress_ptr cinfo, int count) {
    memory_destination* dest = destination_of(cinfo);
    // written never exceeds capacity, so the subtraction cannot go negative. A 30 by 30 picture
    // has capacity 4624; after one block of 4096 only 528 bytes are left, and a second full block
    // is refused. The error exit does not return, so the copy below is not reached then.
    if (count > dest->capacity - dest->written) {
        cinfo->err->msg_code = JERR_BUFFER_SIZE;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    std::memcpy(dest->output + dest->written, dest->staging, std::size_t(count));
    dest->written += count;
}

void init_destination(j_compress_ptr cinfo) {
    memory_destination* dest = destination_of(cinfo);
    dest->pub.next_output_byte = dest->staging;
    dest->pub.free_in_buffer = staging_size;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    // The library calls this only when the staging buffer is used up, so the whole buffer is
    // appended whatever free_in_buffer says.
    append_staged(cinfo, staging_size);
    init_destination(cinfo);
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    // Only the used part is appended: with 4000 bytes still free, 96 are copied.
    append_staged(cinfo, staging_size - int(destination_of(cinfo)->pub.free_in_buffer));
}

// Memory source: hands the data out in 4096-byte pieces, then an end-of-image marker on every request
// after the end, so a stream cut short ends as if it were complete.
struct memory_source {
    jpeg_source_mgr pub;
    int remaining;
    JOCTET const* position;
    bool start_of_file;
    JOCTET staging[staging_size];
};

memory_source* source_of(j_decompress_ptr cinfo) {
    return reinterpret_cast<memory_source*>(cinfo->src);
}

void init_source(j_decompress_ptr cinfo) {
    source_of(cinfo)->start_of_file = true;
}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    memory_source* src = source_of(cinfo);
    if (src->remaining > 0) {
        // For 5000 bytes the requests yield 4096, then 904, then end markers. Returning TRUE each
        // time means the decoder is never suspended for lack of input.
        int const n = src->remaining < staging_size ? src->remaining : staging_size;
        std::memcpy(src->staging, src->position, std::size_t(n));
        src->position += n;
        src->remaining -= n;
        src->pub.next_input_byte = src->staging;
        src->pub.bytes_in_buffer = std::size_t(n);
    } else {
        src->staging[0] = 0xFF;
        src->staging[1] = JPEG_EOI;
        src->pub.next_input_byte = src->staging;
        src->pub.bytes_in_buffer = 2;
    }
    src->start_of_file = false;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    memory_source* src = source_of(cinfo);
    // A skip inside the staged bytes only moves the pointer. The test above has ruled out negative
    // counts, which would turn huge in the unsigned conversion.
    if (std::size_t(count) <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= std::size_t(count);
        return;
    }
    long const beyond = count - long(src->pub.bytes_in_buffer);
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    // Stops at the end of the data. With 100 bytes staged, 150 remaining and a skip of 300, 200
    // lie beyond the stage but only 150 are dropped, and the next fill supplies the end marker.
    // Zero staged bytes force that fill.
    long const step = beyond < src->remaining ? beyond : src->remaining;
    src->position += step;
    src->remaining -= int(step);
}

void term_source(j_decompress_ptr) {}

// The encoding itself. Only libjpeg's own C frames lie between the setjmp and the calls that may jump, and
// no object with a destructor lives here. Returns the number of bytes written, or -1 on a libjpeg error.
int encode(vmk_raw_image_type const* raw, int components, J_COLOR_SPACE color_space, int quality,
           JOCTET* output, int capacity) {
    jpeg_compress_struct cinfo;
    error_jump err;
    memory_destination dest;
    // The error manager must be in place before the library object is created, since creation
    // itself can report an error.
    cinfo.err = &err.pub;
    install_error_jump(err);
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    dest.pub.init_destination = init_destination;
    dest.pub.empty_output_buffer = empty_output_buffer;
    dest.pub.term_destination = term_destination;
    dest.capacity = capacity;
    dest.output = output;
    dest.written = 0;
    cinfo.dest = &dest.pub;
    cinfo.image_width = JDIMENSION(raw->width);
    cinfo.image_height = JDIMENSION(raw->height);
    cinfo.input_components = components;
    cinfo.in_color_space = color_space;
    // Reads in_color_space, so the input fields are set before it. It also sets a default quality,
    // so the requested one has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::size_t const row_bytes = std::size_t(raw->width) * std::size_t(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The library advances next_scanline with each row written, which moves both the loop and
        // the row address. Rows have no padding between them.
        JSAMPROW row = raw->data + std::size_t(cinfo.next_scanline) * row_bytes;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Finishing flushes the last partial block through term_destination, so the byte count is
    // complete only after this call.
    jpeg_finish_compress(&cinfo);
    int const written = dest.written;
    jpeg_destroy_compress(&cinfo);
    return written;
}

// The decoding into *result, which starts invalid. On a libjpeg error the rows decoded so far stay.
void decode(JOCTET const* data, int size, vmk_raw_image_type* result) {
    jpeg_decompress_struct cinfo;
    error_jump err;
    memory_source src;
    cinfo.err = &err.pub;
    install_error_jump(err);
    // An error lands here at any later stage. Rows already copied remain because they were written
    // through the caller's pointer, not into a local.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    src.pub.init_source = init_source;
    src.pub.fill_input_buffer = fill_input_buffer;
    src.pub.skip_input_data = skip_input_data;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = term_source;
    src.pub.next_input_byte = nullptr;
    // No bytes staged makes the library's first read call fill_input_buffer.
    src.pub.bytes_in_buffer = 0;
    src.remaining = size;
    src.position = data;
    src.start_of_file = true;
    cinfo.src = &src.pub;
    jpeg_read_header(&cinfo, TRUE);
    int code;
    // The component count is known only once the header is read, and the output format must be
    // chosen before decompression starts. One or two components give a gray record.
    if (cinfo.num_components < 3) {
        cinfo.out_color_space = JCS_GRAYSCALE;
        cinfo.out_color_components = 1;
        code = raw_gray;
    } else {
        cinfo.out_color_space = JCS_YCbCr;
        cinfo.out_color_components = 3;
        code = raw_ycbcr;
    }
    jpeg_start_decompress(&cinfo);
    // The output size is final only after decompression has started, so the record is created here
    // and not earlier.
    if (vmk_raw_image_create(result, int(cinfo.output_width), int(cinfo.output_height), code) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    std::size_t const row_bytes = std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components);
    // The row comes from the library's image pool, so destroying cinfo releases it on the normal
    // path and after an error jump alike.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                JDIMENSION(row_bytes), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        JDIMENSION const index = cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, row, 1) != 1) break;
        std::memcpy(result->data + std::size_t(index) * row_bytes, row[0], row_bytes);
    }
    // Destroying alone releases everything; the finishing call is not needed once the rows are
    // copied.
    jpeg_destroy_decompress(&cinfo);
}

std::shared_ptr<unsigned char[]> empty_buffer() {
    // A zero-length array still has a non-null address, so data() is not null for an empty image.
    return std::shared_ptr<unsigned char[]>(new unsigned char[0]);
}

} // namespace

Compressed_Image::Compressed_Image() : storage_(empty_buffer()) {
    // Set in the body because data_ is declared before storage_, and an initialiser for it would
    // run before storage_ exists.
    data_ = storage_.get();
}

Compressed_Image::~Compressed_Image() = default;

void Compressed_Image::compress(vmk_raw_image_type const& raw, int quality) {
    // The previous picture goes first: after any failure below the image holds none.
    storage_ = empty_buffer();
    data_ = storage_.get();
    data_size_ = 0;

    int components;
    J_COLOR_SPACE color_space;
    switch (raw.color_space) {
    case raw_ycbcr:
        components = 3;
        color_space = JCS_YCbCr;
        break;
    case raw_gray:
        components = 1;
        color_space = JCS_GRAYSCALE;
        break;
    default:
        VMK_RAISE(ERR_UNIMPLEMENTED, "only gray and YCbCr records are compressed");
    }
    if (raw.data == nullptr || raw.width < 1 || raw.height < 1)
        VMK_RAISE(ERR_IO_ERROR, "the raw image holds no picture");

    // Four bytes a pixel plus a fixed part for headers, which do not shrink with the picture: 640
    // by 480 gives 1229824, and 1 by 1 gives 1028. The 64-bit arithmetic lets 30000 by 30000,
    // about 3.6 billion bytes, be refused below instead of overflowing an int.
    std::int64_t const capacity = 4 * std::int64_t(raw.width) * raw.height + 1024;
    if (capacity > INT32_MAX) VMK_RAISE(ERR_IO_ERROR, "the picture is too large to compress");
    std::shared_ptr<unsigned char[]> buffer(new unsigned char[std::size_t(capacity)]);
    // The buffer is owned here, outside the frame that library errors jump into, so it is released
    // when the error is raised below.
    int const written = encode(&raw, components, color_space, quality, buffer.get(), int(capacity));
    if (written < 0) VMK_RAISE(ERR_IO_ERROR, "JPEG encoding failed");
    storage_ = std::move(buffer);
    data_ = storage_.get();
    // The allocation keeps its full capacity; data_size_ alone tells how many bytes belong to the
    // picture.
    data_size_ = written;
}

vmk_raw_image_type Compressed_Image::decompress() const {
    vmk_raw_image_type result;
    // Done first so that each early way out returns a defined, invalid record.
    vmk_raw_image_invalidate(&result);
    if (data_size_ <= 0) return result;
    decode(data_, data_size_, &result);
    return result;
}

void Compressed_Image::set_data(unsigned char const* bytes, int size) {
    std::shared_ptr<unsigned char[]> buffer(new unsigned char[std::size_t(size > 0 ? size : 0)]);
    // The bytes are copied before the old storage is let go, so they may come from this image's
    // own buffer. A size below 1 leaves an empty image.
    if (size > 0) std::memcpy(buffer.get(), bytes, std::size_t(size));
    storage_ = std::move(buffer);
    data_ = storage_.get();
    data_size_ = size > 0 ? size : 0;
}

void Compressed_Image::read_from_file(std::string const& path) {
    IO::File_Reader reader(path.c_str());
    int const size = reader.file_size();
    std::shared_ptr<unsigned char[]> buffer(new unsigned char[std::size_t(size > 0 ? size : 0)]);
    // Reads into a new buffer first: if the reader raises, the earlier picture is still in place,
    // unlike in compress.
    if (size > 0) reader.raw_read(buffer.get(), size);
    storage_ = std::move(buffer);
    data_ = storage_.get();
    data_size_ = size > 0 ? size : 0;
}

void Compressed_Image::write_to_file(std::string const& path) const {
    IO::File_Writer writer(path.c_str());
    // An image without a picture writes no bytes.
    if (data_size_ > 0) writer.raw_write(data_, data_size_);
    writer.close();
}

std::ostream& operator<<(std::ostream& os, Compressed_Image const& image) {
    return os << "compressed_image.data_size() = " << image.data_size() << std::endl;
}
