#include "cvext/Image.hpp"

#include "applog/logger.hpp"

#include <exiv2/error.hpp>
#include <exiv2/image.hpp>
#include <exiv2/properties.hpp>
#include <opencv2/core/core_c.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

void cvImageReleaser::operator()(IplImage* image) const {
    cvReleaseImage(&image);
}

boost::shared_ptr<IplImage> cvCreateSharedImage(int width, int height, int depth, int channels) {
    return boost::shared_ptr<IplImage>(cvCreateImage(cvSize(width, height), depth, channels),
                                       cvImageReleaser());
}

boost::shared_ptr<IplImage> cvCloneSharedImage(boost::shared_ptr<IplImage const> const& image) {
    return boost::shared_ptr<IplImage>(cvCloneImage(image.get()), cvImageReleaser());
}

cvException::~cvException() = default;

char const* cvException::what() const noexcept {
    return message_.c_str();
}

int cvExceptionHandler(int status, char const* function_name, char const* description, char const* file_name,
                       int line, void* /*user_data*/) {
    std::ostringstream text;
    text << cvErrorStr(status) << " (" << (description ? description : "no description") << ")"
         << " in function " << (function_name ? function_name : "<unknown>") << ", "
         << (file_name ? file_name : "") << "(" << line << ")";
    throw cvException(text.str());
}

Image::Image() = default;

Image::Image(boost::shared_ptr<IplImage const> p) : pixels(std::move(p)) {}

namespace {

enum class image_format { jpeg, tiff, png };

// The decoder for a file: by its first four bytes, else by the name's extension, else JPEG.
image_format choose_format(boost::filesystem::path const& path, std::array<unsigned char, 4> const& h) {
    if (h[0] == 0xFF && h[1] == 0xD8) return image_format::jpeg;
    if (h[0] == 0x49 && h[1] == 0x49 && h[2] == 0x2A && h[3] == 0x00) return image_format::tiff;
    if (h[0] == 0x4D && h[1] == 0x4D && h[2] == 0x00 && h[3] == 0x2A) return image_format::tiff;
    if (h[0] == 0x89 && h[1] == 0x50 && h[2] == 0x4E && h[3] == 0x47) return image_format::png;
    if (h[0] == 'B' && (h[1] == 'M' || h[1] == 'A')) {
        // There is no BMP decoder: the JPEG decoder refuses the file with its usual error.
        APPLOG(applog::log_level::warning) << "Image::Load: BMP file detected";
        return image_format::jpeg;
    }
    std::string const ext = boost::algorithm::to_lower_copy(path.extension().string());
    if (ext == ".tif" || ext == ".tiff") return image_format::tiff;
    if (ext == ".png") return image_format::png;
    return image_format::jpeg;
}

image_format sniff(boost::filesystem::path const& path) {
    std::ifstream in(path.string(), std::ios::in | std::ios::binary);
    if (!in.is_open()) throw cvException("image open failed");
    std::array<unsigned char, 4> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size()))
        throw cvException("image read failed");
    std::ostringstream hex;
    hex << std::hex << unsigned(header[0]) << ' ' << unsigned(header[1]) << ' ' << unsigned(header[2]) << ' '
        << unsigned(header[3]);
    APPLOG(applog::log_level::debug) << "Image::Load: header " << hex.str();
    return choose_format(path, header);
}

image_size size_of(IplImage const& image) {
    return {image.width, image.height};
}

} // namespace

Image Image::Load(boost::filesystem::path const& path) {
    switch (sniff(path)) {
    case image_format::jpeg:
        return LoadJPEG(path);
    case image_format::tiff:
        return Image(LoadTIFF(path));
    case image_format::png:
        return Image(LoadPNG(path));
    }
    throw cvException("image read failed");
}

loaded_image Image::Load(boost::filesystem::path const& path, image_size needed) {
    image_format const format = sniff(path);
    if (format == image_format::jpeg) return LoadJPEG(path, needed);
    Image image(format == image_format::tiff ? LoadTIFF(path) : LoadPNG(path));
    image_size const full = size_of(*image.pixels);
    return {std::move(image), full};
}

// ---- metadata

namespace {

// Exiv2's XMP toolkit is not safe on several threads. It is initialised once with this lock, which Exiv2
// takes only around a namespace registration; writing XMP registers the namespaces of what it writes (a
// deletion then a new registration), so a read parsing XMP at that moment on another thread can miss one,
// fail to decode and come back without XMP, which a write then strips from its file. Every read and write
// of metadata therefore holds the lock throughout.
std::recursive_mutex xmp_toolkit_mutex;

void lock_xmp_toolkit(void* data, bool lock) {
    auto* m = static_cast<std::recursive_mutex*>(data);
    if (lock)
        m->lock();
    else
        m->unlock();
}

// Exiv2 frees the namespaces it registered (its own re-registrations during writes included) only when
// the toolkit ends. Ending it from an exit handler registered after Exiv2's statics were made runs before
// they are destroyed, so the registry's strings are freed instead of outliving their map.
void end_xmp_toolkit() {
    std::lock_guard<std::recursive_mutex> const lock(xmp_toolkit_mutex);
    Exiv2::XmpParser::terminate();
}

void initialize_xmp_toolkit() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize(lock_xmp_toolkit, &xmp_toolkit_mutex);
        std::atexit(end_xmp_toolkit);
    });
}

std::unique_lock<std::recursive_mutex> use_xmp_toolkit() {
    initialize_xmp_toolkit();
    return std::unique_lock<std::recursive_mutex>(xmp_toolkit_mutex);
}

} // namespace

char const* vellumo_xmp_namespace() {
    return VL_XMP_NAMESPACE;
}

void Image::read_metadata(std::string const& path) {
    auto const toolkit = use_xmp_toolkit();
    auto file = Exiv2::ImageFactory::open(path);
    if (!file.get()) throw cvException("open failed");
    file->readMetadata();
    exif_data = file->exifData();
    xmp_data = file->xmpData();
}

void Image::write_metadata(std::string const& path) const {
    auto const toolkit = use_xmp_toolkit();
    auto file = Exiv2::ImageFactory::open(path);
    if (!file.get()) throw cvException("open failed");
    file->setXmpData(xmp_data);
    file->setExifData(exif_data);
    file->writeMetadata();
}

void Image::register_namespace() {
    initialize_xmp_toolkit();
    Exiv2::XmpProperties::registerNs(VL_XMP_NAMESPACE, "vl");
}

void Image::unregister_namespace() {}
