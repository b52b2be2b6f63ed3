#pragma once

// One interface call on an in-process local session, with its arguments as JSON text, as the benchmarks of
// the interface handlers make it.

#include <string>

#include "Logic/LocalUI.hpp"
#include "json/json_decoder.hpp"

namespace bench_session {

inline json::value call(Logic::LocalUI& session, std::string const& method, std::string const& args) {
    return session
        .dispatch_call(json::string(method), json::decode_json(json::string(args)).get<json::object>(), {})
        .to_value();
}

} // namespace bench_session
