#pragma once
// A folder of rendered images: each rendering is named by a key and produced once into "<key>.jpg";
// later requests are served from the file. Requests for one key run one after the other; different keys
// render in parallel, and a request waiting for a busy key never holds up the others.
//
//     icache::processing cache(folder);
//     boost::filesystem::path p = cache.get_or_produce(key, false, [&](boost::filesystem::path const& tmp) {
//         picture.SaveJPEG(tmp, 90);
//     });

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "stdext/mutex_set.hpp"

namespace icache {

class processing {
  public:
    // Writes a complete JPEG file at the given path, or throws.
    using producer = std::function<void(boost::filesystem::path const&)>;

    explicit processing(boost::filesystem::path folder);
    ~processing();
    processing(processing const&) = delete;
    processing& operator=(processing const&) = delete;

    // The path of "<key>.jpg": served as it is unless `force`, else produced through "<key>_tmp.jpg" and
    // renamed over it, so that a reader never finds the file missing. A producer that throws leaves the
    // earlier "<key>.jpg" as it was and its exception reaches the caller; file-system errors propagate as
    // boost::filesystem::filesystem_error.
    boost::filesystem::path get_or_produce(std::string const& key, bool force, producer const& produce);

    boost::filesystem::path const& folder() const { return folder_; }

  private:
    boost::filesystem::path folder_;
    boostx::mutex_set<std::string> locks_;
};

} // namespace icache
