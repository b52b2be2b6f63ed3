// The methods of the advertising interface and "getSSL", which this engine does not have: the ones that
// fetch fail with "not implemented", the ones that record succeed with a null reply.

#include "Logic/UI.hpp"

#include <stdexcept>

namespace Logic {

json::value UI::getZoneAds(json::object const&) {
    throw std::runtime_error("not implemented");
}

json::value UI::getAd(json::object const&) {
    throw std::runtime_error("not implemented");
}

json::value UI::getSSL(json::object const&) {
    throw std::runtime_error("not implemented");
}

json::value UI::recordAdClicked(json::object const&) {
    return json::value();
}

json::value UI::recordAdDisplayTime(json::object const&) {
    return json::value();
}

} // namespace Logic
