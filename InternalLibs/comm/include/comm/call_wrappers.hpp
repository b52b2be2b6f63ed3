#pragma once
// Method-table entries: a call function (comm::state::method_handler) that runs a member function of an
// endpoint class, or of one of its member objects, with the call's argument object.
//
// Each wrapper first checks the endpoint's class against the entry's security class S: an endpoint
// that is not an S gets comm::method_not_found ("method not found") before the handler runs, so an entry
// meant for one kind of session cannot be reached through another. The handler's result (a json::value,
// a json::object, a signed 64-bit integer or a json::value_puller) becomes the call's puller; a puller
// is passed on as it is and streams. The handler's exceptions pass through unchanged.

#include "comm/exception.hpp"
#include "comm/state.hpp"

#include "json/puller.hpp"
#include "json/value.hpp"

#include <cstdint>

namespace comm {

// The endpoint as an S; comm::method_not_found when it is not one.
template <class S> S& security_cast(state& endpoint) {
    if (auto* s = dynamic_cast<S*>(&endpoint)) return *s;
    throw method_not_found();
}

namespace detail {

inline json::value_puller to_puller(json::value_puller p) {
    return p;
}
inline json::value_puller to_puller(json::value const& v) {
    return json::value_puller(v);
}
inline json::value_puller to_puller(json::object const& o) {
    return json::value_puller(json::value(o));
}
inline json::value_puller to_puller(std::int64_t i) {
    return json::value_puller(json::value(static_cast<long long>(i)));
}

} // namespace detail

template <class S, class R, class C> struct CallDirectObject {
    R (C::*handler)(json::object const&);
    json::value_puller operator()(state& endpoint, json::object const& args) const {
        C& self = security_cast<S>(endpoint);
        return detail::to_puller((self.*handler)(args));
    }
};

template <class S, class R, class C> struct CallDirectObjectConst {
    R (C::*handler)(json::object const&) const;
    json::value_puller operator()(state& endpoint, json::object const& args) const {
        C const& self = security_cast<S>(endpoint);
        return detail::to_puller((self.*handler)(args));
    }
};

template <class S, class R, class C, class M> struct CallIndirectObject {
    M C::*member;
    R (M::*handler)(json::object const&);
    json::value_puller operator()(state& endpoint, json::object const& args) const {
        C& self = security_cast<S>(endpoint);
        return detail::to_puller(((self.*member).*handler)(args));
    }
};

template <class S, class R, class C, class M> struct CallIndirectObjectConst {
    M C::*member;
    R (M::*handler)(json::object const&) const;
    json::value_puller operator()(state& endpoint, json::object const& args) const {
        C const& self = security_cast<S>(endpoint);
        return detail::to_puller(((self.*member).*handler)(args));
    }
};

template <class S, class R, class C> state::method_handler CallDirect(R (C::*handler)(json::object const&)) {
    return CallDirectObject<S, R, C>{handler};
}

template <class S, class R, class C>
state::method_handler CallDirect(R (C::*handler)(json::object const&) const) {
    return CallDirectObjectConst<S, R, C>{handler};
}

template <class S, class R, class C, class M>
state::method_handler CallIndirect(M C::*member, R (M::*handler)(json::object const&)) {
    return CallIndirectObject<S, R, C, M>{member, handler};
}

template <class S, class R, class C, class M>
state::method_handler CallIndirect(M C::*member, R (M::*handler)(json::object const&) const) {
    return CallIndirectObjectConst<S, R, C, M>{member, handler};
}

} // namespace comm
