#pragma once
// External acquisition devices (cameras, card readers) from which photos could be imported. This
// platform supports no device: both enumerations throw std::runtime_error "not implemented".

#include <memory>
#include <string>
#include <vector>

namespace acquisition {

struct device_info {
    std::string id;
    std::string name;
    std::string description;
};

struct item_info {
    std::string id;
    std::string name;
};

class device_manager {
  public:
    virtual ~device_manager();
    virtual std::vector<device_info> enumerate_device_info() = 0;
    virtual std::vector<item_info> enumerate_item_info(std::string const& device_id) = 0;

    // The one manager of the process, made at the first call.
    static std::shared_ptr<device_manager> get_instance();
};

} // namespace acquisition
