#pragma once
// Typed ids: the integer row keys of the library, user and temporary tables and the interface's query
// and array handles, each kind its own value type with its own json token, so that an album id is never
// passed where a person id is expected and a json id names its kind on the wire.
//
// Writers use the run's id form (Data/IdForm.hpp): {"a": 5}, ["a", 5] or "a5". Readers accept every
// form whatever the run writes. Albums, photos, faces, persons and person groups also have a tagged
// integer, n * 16 + 2 * code + 1 (album 5 is 83), which the local interface and undo records write.
//
//     Data::Lib::AlbumId a(json_value);            // std::invalid_argument "invalid id" and others
//     json::value v = Data::Lib::AlbumId::to_json(a);

#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include "json/value.hpp"

namespace Data {

namespace detail {

// Reads and tests the json forms of an id with this token; `code` 0 means no tagged-integer form.
std::int64_t id_from_json(json::value const& v, json::string const& token, int code, bool negative_ok);
bool id_is_json(json::value const& v, json::string const& token, int code);
json::value id_as_integer(std::int64_t value, int code);
json::value id_write_json(std::int64_t value, json::string const& token);

} // namespace detail

// One member of the family. Tag gives `token_text` and `code` (0 without the integer form) and
// `negative_ok` (a negative tagged integer is the id itself).
template <class Tag> class typed_id {
  public:
    static constexpr std::int64_t null_value = -666666666;

    typed_id() = default;
    explicit typed_id(std::int64_t v) : value_(v) {}
    explicit typed_id(json::value const& v) : value_(from_json(v)) {}

    static json::string const& token() {
        static json::string const t(Tag::token_text);
        return t;
    }

    std::int64_t value() const noexcept { return value_; }
    explicit operator long long() const noexcept { return value_; }
    bool is_null() const noexcept { return value_ == null_value; }

    static std::int64_t from_json(json::value const& v) {
        return detail::id_from_json(v, token(), Tag::code, Tag::negative_ok);
    }
    static std::int64_t from_json(json::value const& v, int code, bool negative_ok) requires(Tag::code != 0) {
        return detail::id_from_json(v, token(), code, negative_ok);
    }
    static json::value to_json(typed_id id) {
        return id.is_null() ? json::value() : detail::id_write_json(id.value_, token());
    }
    static bool is_json(json::value const& v) { return detail::id_is_json(v, token(), Tag::code); }
    static bool is_json(json::value const& v, int code) requires(Tag::code != 0) {
        return detail::id_is_json(v, token(), code);
    }
    // The SQL text: decimal digits, not quoted.
    static std::pair<std::string, bool> to_string(typed_id id) { return {std::to_string(id.value_), false}; }

    static boost::optional<typed_id> optional(json::value const& v) {
        if (v.is_null()) return boost::none;
        return typed_id(v);
    }
    static std::set<typed_id> from_array(json::value const& v) { return from_array(v.get<json::array>()); }
    static std::set<typed_id> from_array(json::array const& a) {
        std::set<typed_id> out;
        for (auto const& e : a)
            out.insert(typed_id(e));
        return out;
    }
    static std::set<typed_id> from_array_safe(json::value const& v) {
        if (v.is_null()) return {};
        return from_array(v);
    }
    template <class It> static std::set<typed_id> from_seq(It first, It last) {
        std::set<typed_id> out;
        for (; first != last; ++first)
            out.insert(typed_id(static_cast<std::int64_t>(*first)));
        return out;
    }
    static std::set<typed_id> from_seq(std::set<long long> const& s) { return from_seq(s.begin(), s.end()); }

    // The tagged integer; json null for the null id.
    json::value as_integer() const requires(Tag::code != 0) {
        return is_null() ? json::value() : detail::id_as_integer(value_, Tag::code);
    }

    friend bool operator==(typed_id a, typed_id b) noexcept { return a.value_ == b.value_; }
    friend auto operator<=>(typed_id a, typed_id b) noexcept { return a.value_ <=> b.value_; }

  private:
    std::int64_t value_ = null_value;
};

#define VL_DATA_ID_TAG(tag, text, code_, negative)                                                           \
    struct tag {                                                                                             \
        static constexpr char const* token_text = text;                                                      \
        static constexpr int code = code_;                                                                   \
        static constexpr bool negative_ok = negative;                                                        \
    }

namespace id_tags {
VL_DATA_ID_TAG(album, "a", 1, true);
VL_DATA_ID_TAG(image, "i", 2, false);
VL_DATA_ID_TAG(face, "f", 3, false);
VL_DATA_ID_TAG(person, "p", 4, false);
VL_DATA_ID_TAG(group, "g", 5, false);
VL_DATA_ID_TAG(cluster, "l", 0, false);
VL_DATA_ID_TAG(transfer, "t", 0, false);
VL_DATA_ID_TAG(email, "e", 0, false);
VL_DATA_ID_TAG(peer, "r", 0, false);
VL_DATA_ID_TAG(peer_group, "h", 0, false);
VL_DATA_ID_TAG(call, "c", 0, false);
VL_DATA_ID_TAG(query_handle, "qh", 0, false);
VL_DATA_ID_TAG(array_handle, "ah", 0, false);
} // namespace id_tags

#undef VL_DATA_ID_TAG

namespace Lib {
using AlbumId = typed_id<id_tags::album>;
using ImageId = typed_id<id_tags::image>;
using FaceId = typed_id<id_tags::face>;
using PersonId = typed_id<id_tags::person>;
using GroupId = typed_id<id_tags::group>;
using ClusterId = typed_id<id_tags::cluster>;
using TransferId = typed_id<id_tags::transfer>;
using EmailId = typed_id<id_tags::email>;

// json null for none, else the tagged integer.
template <class Tag>
requires(Tag::code != 0) json::value as_integer(boost::optional<typed_id<Tag>> const& id) {
    return id ? id->as_integer() : json::value();
}
} // namespace Lib

namespace User {
using PeerId = typed_id<id_tags::peer>;
using PeerGroupId = typed_id<id_tags::peer_group>;
} // namespace User

namespace Temp {
using CallId = typed_id<id_tags::call>;
}

using QueryHandle = typed_id<id_tags::query_handle>;
using ArrayHandle = typed_id<id_tags::array_handle>;

// The tagged integers of a range of ids, in range order.
template <class It> json::array as_integer_array(It first, It last) {
    json::array out;
    for (; first != last; ++first)
        out.push_back(first->as_integer());
    return out;
}

} // namespace Data
