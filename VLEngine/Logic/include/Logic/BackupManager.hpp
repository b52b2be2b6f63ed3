#pragma once
// The online backup of a library. The library worker holds no manager: its slot stays empty.

#include <boost/shared_ptr.hpp>

namespace Logic {

class BackupManager {
  public:
    // The handle on the backup server connection.
    using connection_type = boost::shared_ptr<void>;
};

} // namespace Logic
