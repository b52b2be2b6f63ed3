/*
 * Backs the device_manager interface with a private class whose two enumerations throw, and hands
 * out one shared instance of it.
 */
#include "acquisition/device_manager.hpp"

#include <stdexcept>

namespace acquisition {

namespace {

class linux_device_manager : public device_manager {
  public:
    std::vector<device_info> enumerate_device_info() override { throw std::runtime_error("not implemented"); }
    std::vector<item_info> enumerate_item_info(std::string const&) override {
        throw std::runtime_error("not implemented");
    }
};

} // namespace

device_manager::~device_manager() = default;

std::shared_ptr<device_manager> device_manager::get_instance() {
    // The static local is initialised once, even when several threads make the first call
    // together.
    static std::shared_ptr<device_manager> const instance = std::make_shared<linux_device_manager>();
    return instance;
}

} // namespace acquisition
