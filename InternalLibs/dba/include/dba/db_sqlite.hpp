#pragma once

// A handle to one database connection. Copies share the connection; destroying a handle releases
// its share. This minimal form carries no connection yet: it only lets tables be declared on a handle.

namespace dba {

class db_sqlite {
  public:
    db_sqlite() = default;
};

} // namespace dba
