// A second source file with its own copy of the key constants.
#include "Data/ProgressSteps.hpp"

#include "json/value.hpp"

namespace keys_other_file {

stdx::basic_const_string<char> const* album_id_address() {
    return &Keys::AlbumId;
}
stdx::basic_const_string<char> const* send_complete_address() {
    return &ProgressSteps::SendComplete;
}

json::object album_object() {
    json::object o;
    o[Keys::AlbumId] = json::value(7LL);
    return o;
}

} // namespace keys_other_file
