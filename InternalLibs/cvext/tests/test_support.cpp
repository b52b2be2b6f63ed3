/*
 * Prepares the process for image tests and supplies the helpers that make pictures, compare them
 * and watch the log. Fixture requests go from shared_fixtures through make_fixtures to run, which
 * starts the script as a child process and waits for it. Pictures meet in raw_picture as the
 * common form: read_raw and raw_of fill it, buffer_of turns it back into an image buffer, and
 * max_difference compares two of them. A captured_log must live across the calls whose messages a
 * test wants to see.
 */
#include "test_support.hpp"

#include <opencv2/core/utility.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace cvext_test {

namespace {

// Every test process runs as the engine does: OpenCV errors become cvException and the XMP prefix is
// registered.
class image_environment : public ::testing::Environment {
  public:
    void SetUp() override {
        Image::register_namespace();
        cv::redirectError(cvExceptionHandler);
    }
};

// The initializer runs with the program's other globals, so linking this object is enough to
// install the environment. GoogleTest takes ownership and deletes it; nothing here may.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new image_environment);

} // namespace

scratch_dir::scratch_dir(std::string const& name) {
    // The process id keeps parallel test processes apart, while two live objects with the same
    // name in one process would share a folder. Process 812 with the name "exif" gets
    // cvext_test_812_exif. A folder left behind under that name is emptied first.
    path_ = fs::temp_directory_path() / ("cvext_test_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
}

scratch_dir::~scratch_dir() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
}

int run(std::vector<std::string> const& argv, std::string* output, bool with_errors) {
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which stay alive until the spawn is done. args[0]
    // also names the program to look up, so argv must not be empty.
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (::pipe(pipe_fds) != 0) return -1;
        // The child performs these actions in the order added, so the duplicates must come before
        // the closes.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        if (with_errors) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    }
    pid_t pid = -1;
    int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading starts: read reports the end only once no
    // write end is open, and the loop would otherwise never finish.
    if (output) {
        ::close(pipe_fds[1]);
        if (spawned == 0) {
            char buffer[4096];
            ssize_t n;
            // Drained before waitpid, because a child that fills the pipe blocks until somebody
            // reads. The text is appended, so earlier content of output stays.
            while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
                output->append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // An exit code of 3 comes back as 3; a child ended by a signal gives -1, the same as one that
    // could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_fixtures(std::string const& mode, fs::path const& where) {
    int const status = run(
        {"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/image_fixtures.py", mode, where.string()});
    // ASSERT_EQ returns without a value, so this function has to stay void.
    ASSERT_EQ(status, 0) << "tools/image_fixtures.py " << mode << " failed";
}

fs::path shared_fixtures(std::string const& mode) {
    fs::path const script = fs::path(VL_SOURCE_DIR) / "tools" / "image_fixtures.py";
    // The script's size and modification time form the version, so mode "a" with 5120 bytes and
    // time 1700000000 gives the folder a-5120-1700000000.
    std::string const version =
        std::to_string(fs::file_size(script)) + "-" + std::to_string(fs::last_write_time(script));
    fs::path const ready = fs::path(VL_BINARY_DIR) / "cvext_fixtures" / (mode + "-" + version);
    if (fs::exists(ready / "manifest.txt")) return ready;
    // Written aside and renamed into place, so that a parallel test process sees all or nothing.
    fs::path const writing = ready.string() + ".writing-" + std::to_string(::getpid());
    make_fixtures(mode, writing);
    boost::system::error_code failed;
    // Fails when another process has already put its filled folder there; this process then drops
    // its own copy and uses the other one.
    fs::rename(writing, ready, failed);
    if (failed) fs::remove_all(writing, failed);
    return ready;
}

raw_picture read_raw(fs::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    raw_picture p;
    in >> p.width >> p.height >> p.channels;
    // Takes exactly the one newline after the header. Skipping white space instead could swallow
    // first pixels of value 10 or 32.
    in.get();
    p.bytes.resize(std::size_t(p.width) * p.height * p.channels);
    in.read(reinterpret_cast<char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    // A missing file, a bad header and too few pixel bytes all leave the stream failed and end
    // here.
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return p;
}

raw_picture raw_of(IplImage const& image) {
    raw_picture p;
    p.width = image.width;
    p.height = image.height;
    p.channels = image.nChannels;
    std::size_t const row = std::size_t(p.width) * p.channels;
    p.bytes.resize(row * p.height);
    // Rows are copied one by one because widthStep may include padding: 5 pixels of 3 channels are
    // 15 bytes but can occupy 16. One byte per channel is assumed, so the image must be 8 bits
    // deep.
    for (int y = 0; y < p.height; ++y) {
        auto const* src =
            reinterpret_cast<unsigned char const*>(image.imageData) + std::size_t(y) * image.widthStep;
        std::copy(src, src + row, p.bytes.begin() + static_cast<std::ptrdiff_t>(row * y));
    }
    return p;
}

boost::shared_ptr<IplImage> buffer_of(raw_picture const& raw) {
    // The new buffer chooses its own widthStep, hence the row-wise copy back from unpadded bytes.
    boost::shared_ptr<IplImage> image = cvCreateSharedImage(raw.width, raw.height, 8, raw.channels);
    std::size_t const row = std::size_t(raw.width) * raw.channels;
    for (int y = 0; y < raw.height; ++y)
        std::copy(raw.bytes.begin() + static_cast<std::ptrdiff_t>(row * y),
                  raw.bytes.begin() + static_cast<std::ptrdiff_t>(row * (y + 1)),
                  reinterpret_cast<unsigned char*>(image->imageData) + std::size_t(y) * image->widthStep);
    return image;
}

int max_difference(raw_picture const& a, raw_picture const& b) {
    // Real differences lie between 0 and 255, so -1 cannot be mistaken for one.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < a.bytes.size(); ++i)
        worst = std::max(worst, std::abs(int(a.bytes[i]) - int(b.bytes[i])));
    return worst;
}

std::string describe(raw_picture const& p) {
    std::ostringstream s;
    s << p.width << "x" << p.height << "x" << p.channels;
    return s.str();
}

void write_pnm(fs::path const& path, IplImage const& image) {
    raw_picture p = raw_of(image);
    // PPM wants red first, so the outer two channels change places. This works on the copy made by
    // raw_of and leaves the image as it was.
    if (p.channels == 3)
        for (std::size_t i = 0; i + 2 < p.bytes.size(); i += 3)
            std::swap(p.bytes[i], p.bytes[i + 2]);
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << (p.channels == 3 ? "P6" : "P5") << "\n" << p.width << " " << p.height << "\n255\n";
    out.write(reinterpret_cast<char const*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
}

std::string read_file(fs::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(fs::path const& path, std::string const& bytes) {
    std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
}

void copy_bytes(fs::path const& from, fs::path const& to) {
    std::ifstream in(from.string(), std::ios::binary);
    std::string const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty source that opens is copied as an empty file; only a failed open or read throws.
    if (!in.is_open() || in.bad()) throw std::runtime_error("cannot read " + from.string());
    std::ofstream out(to.string(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing writes out what is still buffered, so the check must follow it to notice a full
    // disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + to.string());
}

void capture_sink::write(std::string const& text, bool partial, bool) {
    if (partial) return;
    std::lock_guard<std::mutex> g(mutex_);
    lines_.push_back(text);
}

std::vector<std::string> capture_sink::lines() const {
    // Returns a copy made under the lock, so a test can walk the lines while other threads still
    // log.
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

std::vector<std::string> capture_sink::lines_with(std::string const& part) const {
    std::vector<std::string> out;
    // Searches a snapshot with the lock released; an empty part matches each line.
    for (auto const& l : lines())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

captured_log::captured_log() {
    applog::register_sink(sink);
}

captured_log::~captured_log() {
    applog::remove_sink(sink);
}

} // namespace cvext_test
