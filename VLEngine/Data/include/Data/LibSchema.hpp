#pragma once
// The library database's schema: which tables a library connection registers, how they reference one
// another, and the side databases attached next to "library.db". Opening, creating and upgrading a
// library use these; the version handling lives with the library database itself.

#include <filesystem>

#include "dba/db_sqlite.hpp"

namespace Data::Lib {

// Sets the connection to exclusive locking and a 1000 ms busy timeout, then attaches "faces.db",
// "templates.db", "images.db" and "quiverly.db" of the data folder as "faces", "templates", "images"
// and "quiverly" (a missing file is created empty).
void attach_side_databases(dba::db_sqlite const& db, std::filesystem::path const& data_folder);

// Registers every library table on the connection and declares their references and the face count
// of clusters. Stand-alone (a library file without its side databases) leaves out the tables of the
// side databases. When "main.config_vars" exists, the album-permission table of every account is
// registered too; a stored name that is not a valid table name is skipped with an ERROR line.
void register_tables(dba::db_sqlite const& db, bool stand_alone);

// Creates, in one unique transaction, every registered table that is missing with its columns,
// indexes and reference triggers (the triggers are always made again), and the temporary tables.
void create_schema(dba::db_sqlite const& db);

} // namespace Data::Lib
