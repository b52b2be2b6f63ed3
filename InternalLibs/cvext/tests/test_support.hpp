#pragma once
// What the image tests share: a scratch folder, the fixture script, raw pictures, outside programs and
// a log capture.

#include "applog/sink.hpp"
#include "cvext/Image.hpp"

#include <opencv2/core/core_c.h>

#include <boost/shared_ptr.hpp>

#include <boost/filesystem.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cvext_test {

namespace fs = boost::filesystem;

// A folder of its own under the system's temporary folder, removed with the object.
class scratch_dir {
  public:
    explicit scratch_dir(std::string const& name);
    ~scratch_dir();
    scratch_dir(scratch_dir const&) = delete;
    scratch_dir& operator=(scratch_dir const&) = delete;
    fs::path const& path() const { return path_; }
    fs::path operator/(std::string const& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Runs a program (no shell) and returns its exit status; its standard output (and standard error with
// `with_errors`) goes to `output` when given.
int run(std::vector<std::string> const& argv, std::string* output = nullptr, bool with_errors = false);

// Writes a binary PPM (3 channels, blue, green, red in the picture) or PGM (1 channel).
void write_pnm(fs::path const& path, IplImage const& image);

// Runs tools/image_fixtures.py with Debian's Python; fails the test when it does not succeed.
void make_fixtures(std::string const& mode, fs::path const& where);

// The fixtures of a mode, written once into the build folder and shared by the test processes (a new
// version of the script writes a new set). Read-only for the tests.
fs::path shared_fixtures(std::string const& mode);

// A picture in the raw form of the fixture script: "<w> <h> <c>\n" and unpadded rows.
struct raw_picture {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> bytes;
};
raw_picture read_raw(fs::path const& path);
raw_picture raw_of(IplImage const& image);
boost::shared_ptr<IplImage> buffer_of(raw_picture const& raw);

// Largest absolute difference of two pictures of the same shape, -1 when their shapes differ.
int max_difference(raw_picture const& a, raw_picture const& b);
std::string describe(raw_picture const& p);

std::string read_file(fs::path const& path);
void write_file(fs::path const& path, std::string const& bytes);

// Copies a file's bytes with plain reads and writes, throwing std::runtime_error when either side
// fails. The fixtures live in the build folder and the scratch folders under TMPDIR, which may be
// another file system (a tmpfs), where Boost's copy_file fails with "Invalid cross-device link".
void copy_bytes(fs::path const& from, fs::path const& to);

// Keeps every finished line.
class capture_sink : public applog::filter_sink {
  public:
    capture_sink() : filter_sink(applog::log_level::trace) {}
    void write(std::string const& text, bool partial, bool) override;
    std::vector<std::string> lines() const;
    std::vector<std::string> lines_with(std::string const& part) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Registers a capture sink for the lifetime of the object.
struct captured_log {
    std::shared_ptr<capture_sink> sink = std::make_shared<capture_sink>();
    captured_log();
    ~captured_log();
};

} // namespace cvext_test
