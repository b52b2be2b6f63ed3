#include "Data/AlbumsTypes.hpp"

namespace Data::Lib {

// Construction order matters: the keys, then the empty list and map, then the initializer.
std::string const AlbumsTypes::event("event");
std::string const AlbumsTypes::place("place");
std::string const AlbumsTypes::keyword("keyword");
std::string const AlbumsTypes::fixed("fixed");

AlbumsTypes::list_type AlbumsTypes::list_;
std::map<std::string, AlbumsTypes::const_iterator> AlbumsTypes::map_;

AlbumsTypes::initialize::initialize() {
    list_.reserve(4);
    list_.push_back({event, "Events", true, false, {"hierarchy", "date"}});
    list_.push_back({place, "Places", true, false, {"hierarchy", "name"}});
    list_.push_back({keyword, "Keywords", false, true, {"name"}});
    list_.push_back({fixed, "Collections", true, true, {"hierarchy", "name"}});
    // Only once the list is complete, so that no iterator kept in the map is invalidated.
    for (auto it = list_.cbegin(); it != list_.cend(); ++it)
        map_.emplace(it->type, it);
}

namespace {
AlbumsTypes::initialize const albums_types_initializer;
}

AlbumsTypes::const_iterator AlbumsTypes::find(std::string const& type) {
    auto const it = map_.find(type);
    return it == map_.end() ? list_.cend() : it->second;
}

} // namespace Data::Lib
