/*
 * Builds a bare application object and reads the effects of its constructor back through the image
 * libraries. A log sink registered before the object is built collects the lines, and a small grey
 * picture is then encoded to JPEG and decoded again so that both codec functions write their lock
 * lines. The object lives in an inner block, so it is destroyed while the sink is still
 * registered.
 */
#include "Logic/ApplicationBase.hpp"

#include "Data/RuntimeSettings.hpp"
#include "applog/sink.hpp"
#include "cvext/Image.hpp"

#include <exiv2/properties.hpp>
#include <opencv2/core/core_c.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

class lines_sink : public applog::filter_sink {
  public:
    lines_sink() : filter_sink(applog::log_level::trace) {}
    void write(std::string const& text, bool partial, bool) override {
        if (partial) return;
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(text);
    }
    bool logged(std::string const& part) {
        std::lock_guard<std::mutex> g(m_);
        for (auto const& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

  private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

class idle_app : public Logic::ApplicationBase {
  protected:
    void mainLoop(unsigned short) override {}
};

// Constructing the application object prepares the image services before any of them runs: the XMP
// prefix "vl", OpenCV errors as cvException, and the codec locks the command line asks for.
TEST(ApplicationBaseImages, ConstructorPreparesTheImageServices) {
    using Data::RuntimeSettings;
    // Has to come before the constructor, which takes the codec locking from this setting.
    RuntimeSettings::set(RuntimeSettings::jpeg_locking, true);
    auto sink = std::make_shared<lines_sink>();
    applog::register_sink(sink);
    {
        idle_app app;
        EXPECT_EQ(Exiv2::XmpProperties::ns("vl"), vellumo_xmp_namespace());

        // A null array is an error to OpenCV, so this call provokes one without a picture.
        EXPECT_THROW(cvGetSize(nullptr), cvException);

        boost::shared_ptr<IplImage> grey = cvCreateSharedImage(16, 8, 8, 1);
        cvSet(grey.get(), cvScalarAll(128));
        json::binary const jpeg = Image(grey).SaveJPEGData(85);
        Image const back = Image::LoadJPEGData(jpeg.data(), jpeg.size());
        EXPECT_TRUE(sink->logged("LoadJPEGData: lock aquired"));
        EXPECT_TRUE(sink->logged("Image::SaveJPEGData: lock aquired"));
    }
    applog::remove_sink(sink);
}

} // namespace
