#pragma once

// Compressed_Image: a small picture held as JPEG bytes in memory (face thumbnails, a track's kept frames).
// Encoding and decoding run in memory through libjpeg; no file is touched. Copies share the byte buffer,
// which is never changed once filled.

#include <iosfwd>
#include <memory>
#include <string>

#include "vmk_raw_image.h"

class Compressed_Image {
  public:
    // The quality at which the library compresses every picture.
    static constexpr int default_quality = 85;

    Compressed_Image();
    virtual ~Compressed_Image();
    Compressed_Image(Compressed_Image const&) = default;
    Compressed_Image& operator=(Compressed_Image const&) = default;

    // Replaces the picture by the JPEG encoding of a code-0 (gray) or code-4 (Y, Cb, Cr) record whose rows
    // lie back to back. Another code raises ERR_UNIMPLEMENTED; an encoding failure ERR_IO_ERROR. After a
    // failure the image holds no picture (data size 0).
    void compress(vmk_raw_image_type const& raw, int quality);

    // A new record (code 0 for fewer than three components, else code 4 with the JPEG's own Y, Cb, Cr
    // samples) that the caller releases with vmk_raw_image_free. It is invalid when there is no picture or
    // the stream fails before the picture's size is known; a stream that fails later gives the rows
    // decoded so far. Never raises for bad data.
    vmk_raw_image_type decompress() const;

    int data_size() const { return data_size_; }
    unsigned char const* data() const { return data_; }

    // Replaces the picture by a copy of the bytes as they are (a stored picture read back).
    void set_data(unsigned char const* bytes, int size);
    // Replaces the picture by the whole content of the file.
    void read_from_file(std::string const& path);
    // Writes the picture's bytes, nothing else.
    void write_to_file(std::string const& path) const;

  private:
    int data_size_ = 0;
    unsigned char* data_ = nullptr;
    std::shared_ptr<unsigned char[]> storage_;
};

// "compressed_image.data_size() = <n>" and an end of line.
std::ostream& operator<<(std::ostream& os, Compressed_Image const& image);
