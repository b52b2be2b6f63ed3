#pragma once

// The fixed table of album types. Each album keeps its type key in its column "album_type"; this
// table gives the type its display name, whether albums of the type may contain child albums,
// whether the interface may place an item in several albums of the type, and the orderings offered.
// Built once during static initialisation and never changed; read from any thread without locks.
//
//     auto it = Data::Lib::AlbumsTypes::find(type);
//     if (it == Data::Lib::AlbumsTypes::end()) ...        // unknown type
//     for (auto const& t : Data::Lib::AlbumsTypes{}) ...  // event, place, keyword, fixed

#include <map>
#include <string>
#include <vector>

namespace Data::Lib {

class AlbumsTypes {
  public:
    struct album_type {
        std::string type;                     // the key kept in "album_type"
        std::string description;              // display name
        bool hierarchy;                       // albums of the type may contain child albums
        bool multi_membership;                // reported to the interface as "MultiMembership"
        std::vector<std::string> album_order; // orderings offered, in order
    };
    using list_type = std::vector<album_type>;
    using const_iterator = list_type::const_iterator;
    using iterator = const_iterator;

    // The four type keys.
    static std::string const event;
    static std::string const place;
    static std::string const keyword;
    static std::string const fixed;

    static const_iterator begin() noexcept { return list_.begin(); }
    static const_iterator end() noexcept { return list_.end(); }
    static std::size_t size() noexcept { return list_.size(); }

    // The record of a type key (compared exactly, case included), or end() when there is none.
    static const_iterator find(std::string const& type);

    // Fills the table; one static instance runs during static initialisation.
    struct initialize {
        initialize();
    };

  private:
    static list_type list_;
    static std::map<std::string, const_iterator> map_;
};

} // namespace Data::Lib
