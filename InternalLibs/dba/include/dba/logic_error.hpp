#pragma once

// Every misuse of the database layer: a transaction used after it ended or out of order, a write
// outside a unique transaction, a handle on a closed database.

#include <stdexcept>

namespace dba {

class logic_error : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

} // namespace dba
