/*
 * Turns a key into a finished image file, calling the producer when the file is absent or a new
 * rendering is forced. Check, production and rename all run under the key's lock.
 */
#include "icache/processing.hpp"

#include <boost/filesystem/operations.hpp>

#include "applog/logger.hpp"

namespace icache {

namespace bfs = boost::filesystem;
using applog::log_level;

processing::processing(bfs::path folder) : folder_(std::move(folder)) {
    APPLOG(log_level::info) << "icache: " << folder_.string();
}

processing::~processing() {
    APPLOG(log_level::info) << "icache: destructor " << folder_.string();
}

bfs::path processing::get_or_produce(std::string const& key, bool force, producer const& produce) {
    APPLOG(log_level::debug) << "icache[" << folder_.string() << "] processing " << key;
    // Taken before the existence check, so a request that waited finds the file just made instead
    // of rendering it again.
    boost::shared_ptr<void> const held = locks_.lock(key);
    bfs::path const final_path = folder_ / (key + ".jpg");
    if (!force && bfs::exists(final_path)) {
        APPLOG(log_level::debug) << "icache[" << folder_.string() << "] serving from cache";
        return final_path;
    }
    // Beside the target, so the rename stays within one folder.
    bfs::path const tmp = folder_ / (key + "_tmp.jpg");
    produce(tmp);
    // The rename replaces an earlier rendering in one step.
    bfs::rename(tmp, final_path);
    APPLOG(log_level::debug) << "icache[" << folder_.string() << "] save done";
    return final_path;
}

} // namespace icache
