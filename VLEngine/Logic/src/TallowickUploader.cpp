#include "Logic/TallowickUploader.hpp"

#include "comm/exception.hpp"

#include <mutex>

namespace Logic {

namespace {

std::mutex uploader_factory_mutex;
TallowickUploader::factory uploader_factory;

struct built_in_uploader : TallowickUploader {};

} // namespace

boost::shared_ptr<TallowickUploader> TallowickUploader::construct() {
    factory f;
    {
        std::lock_guard<std::mutex> lock(uploader_factory_mutex);
        f = uploader_factory;
    }
    if (f) return f();
    return boost::shared_ptr<TallowickUploader>(new built_in_uploader);
}

void TallowickUploader::set_factory(factory f) {
    std::lock_guard<std::mutex> lock(uploader_factory_mutex);
    uploader_factory = std::move(f);
}

json::value TallowickUploader::send_invite(std::set<std::string> const&, std::string const&) {
    throw comm::connection_failure("upload service not available");
}

} // namespace Logic
