#pragma once
// The interface method table: every method a user interface can call, by key, with the session class
// that may call it. Built once per process (at the first lookup), read without a lock afterwards.

#include "comm/state.hpp"

#include <map>
#include <string>

namespace Logic {

// Who may call a method: any interface session, or the local interface only.
enum class ui_security { any_session, local_only };

struct ui_method {
    comm::state::method_handler call;
    ui_security security;
};

using ui_method_map = std::map<std::string, ui_method>;

// The table, built on first use.
ui_method_map const& ui_method_table();

} // namespace Logic
