#pragma once
// The account service's link to the account server. The process-wide local interface string is the
// "idString" that the local interface sent with its "version" call; the account service reports it to
// the account server.

#include <string>

namespace Logic {

class RegConnection {
  public:
    static void set_local_ui_string(std::string const& text);
    static std::string local_ui_string();
};

} // namespace Logic
