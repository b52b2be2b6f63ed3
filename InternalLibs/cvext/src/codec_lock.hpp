#pragma once
// The codec lock pattern shared by the JPEG, PNG and TIFF functions, and the file handle they share.

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdio>

namespace cvext::detail {

enum class codec { jpeg, png, tiff };

// Holds the codec's mutex for its lifetime when that codec's locking is switched on, and then logs
// `prefix` + "lock aquired" at DEBUG; takes nothing otherwise.
class codec_lock {
  public:
    codec_lock(codec c, char const* prefix);
    codec_lock(codec_lock const&) = delete;
    codec_lock& operator=(codec_lock const&) = delete;

  private:
    boost::unique_lock<boost::mutex> lock_;
};

// Closes a file that was opened.
struct safe_fclose {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// fopen of the path; empty when it fails.
boost::shared_ptr<std::FILE> open_file(boost::filesystem::path const& path, char const* mode);

} // namespace cvext::detail
