#include "Logic/RegConnection.hpp"

#include <mutex>

namespace Logic {

namespace {

std::mutex local_ui_mutex;
std::string local_ui_text;

} // namespace

void RegConnection::set_local_ui_string(std::string const& text) {
    std::lock_guard<std::mutex> lock(local_ui_mutex);
    local_ui_text = text;
}

std::string RegConnection::local_ui_string() {
    std::lock_guard<std::mutex> lock(local_ui_mutex);
    return local_ui_text;
}

} // namespace Logic
