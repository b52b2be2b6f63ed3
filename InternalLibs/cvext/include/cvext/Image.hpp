#pragma once
// A decoded photo: its pixels with the photo's Exif and XMP entries.
//
// Pixel buffers are OpenCV images with 8-bit samples, 1 channel (grey) or 3 channels stored blue, green,
// red, rows from top to bottom. A buffer that has been handed out is never changed again: whatever
// changes pixels works on a new buffer or a clone and then replaces the pointer, so one buffer may be
// shared by values on several threads.
//
// Every failure of a codec or of OpenCV is a cvException; OpenCV's errors become one once
// cvExceptionHandler is installed as its error callback (the application object does that at start).

#include "json/value.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <exiv2/exif.hpp>
#include <exiv2/xmp_exiv2.hpp>

#include <cstddef>
#include <exception>
#include <string>

struct _IplImage;
typedef struct _IplImage IplImage;
struct CvSize;

// Releases a pixel buffer with OpenCV's cvReleaseImage.
struct cvImageReleaser {
    void operator()(IplImage* image) const;
};

// A new buffer (samples not initialised), released by cvImageReleaser.
boost::shared_ptr<IplImage> cvCreateSharedImage(int width, int height, int depth, int channels);
// A deep copy, released by cvImageReleaser.
boost::shared_ptr<IplImage> cvCloneSharedImage(boost::shared_ptr<IplImage const> const& image);

// The one error of image files, codecs and OpenCV.
class cvException : public std::exception {
  public:
    explicit cvException(std::string const& message) : message_(message) {}
    ~cvException() override;
    char const* what() const noexcept override;

  private:
    std::string message_;
};

// OpenCV's error callback: raises cvException with "<status text> (<description>) in function
// <function>, <file>(<line>)". It never returns to OpenCV.
int cvExceptionHandler(int status, char const* function_name, char const* description, char const* file_name,
                       int line, void* user_data);

// A width and height for callers that include no OpenCV header.
struct image_size {
    int width = 0;
    int height = 0;
};

struct loaded_image;

class Image {
  public:
    Image();
    // Existing pixels with empty metadata.
    explicit Image(boost::shared_ptr<IplImage const> pixels);

    // Decodes a JPEG, PNG or TIFF file, chosen by its first bytes (by the name's extension when they
    // say nothing). The metadata lists of the result are empty.
    static Image Load(boost::filesystem::path const& path);
    // The same for a caller that shrinks the picture anyway: a JPEG is decoded at the strongest
    // reduction (1/2, 1/4 or 1/8) whose output still covers `needed` on both sides, in the file's own
    // orientation; PNG and TIFF decode whole. The result tells the full-scale size too.
    static loaded_image Load(boost::filesystem::path const& path, image_size needed);

    // libjpeg decoders and encoders; the encoders take the quality given to jpeg_set_quality.
    static Image LoadJPEG(boost::filesystem::path const& path);
    static loaded_image LoadJPEG(boost::filesystem::path const& path, image_size needed);
    // The decoded size at full scale, read from the headers without decoding pixels.
    static CvSize SizeJPEG(boost::filesystem::path const& path);
    // A JPEG held in memory; a truncated one ends as if its end-of-image marker followed.
    static Image LoadJPEGData(void const* bytes, std::size_t count);
    // Writes a new file; a failed encode leaves no file behind.
    void SaveJPEG(boost::filesystem::path const& path, int quality) const;
    json::binary SaveJPEGData(int quality) const;

    // Always 3 channels, 8 bits: 16-bit samples keep their high byte, alpha is dropped, not composed.
    static boost::shared_ptr<IplImage> LoadPNG(boost::filesystem::path const& path);
    // The first image of the file, always 3 channels, 8 bits.
    static boost::shared_ptr<IplImage> LoadTIFF(boost::filesystem::path const& path);

    // Replaces exif_data and xmp_data with those of the file.
    void read_metadata(std::string const& path);
    // Writes exactly this Exif and XMP into the file, replacing what it had.
    void write_metadata(std::string const& path) const;

    // Registers the XMP prefix "vl" with the engine's namespace URI in Exiv2's process-wide registry;
    // call it before any XMP is read or written. unregister_namespace does nothing: the registration
    // lasts until the process ends.
    static void register_namespace();
    static void unregister_namespace();

    // Resizes the pixels to exactly width x height (pixel-area interpolation); the aspect ratio is not
    // kept.
    void scale_image(int width, int height);

    Exiv2::ExifData exif_data;
    Exiv2::XmpData xmp_data;
    boost::shared_ptr<IplImage const> pixels;
};

struct loaded_image {
    Image image;
    // The picture's size when decoded at full scale.
    image_size full_size;
};

// Sizes from the file headers.
CvSize cvSizePNGImage(boost::filesystem::path const& path);
CvSize cvSizeTIFFImage(boost::filesystem::path const& path);

// The namespace URI of the XMP prefix "vl".
char const* vellumo_xmp_namespace();
