#include "comm/id_string.hpp"

namespace comm {

std::string local_id_string;

} // namespace comm
