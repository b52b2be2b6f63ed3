#pragma once
// "main.persons": the persons of the library. A person's thumbnail is a face or, chosen by the user, a
// JPEG image. "dirty_sem" counts changes of the person's faces that recognition has not seen yet.
// Deletes are soft, and the library's "db/soft_delete_count" follows the marked rows.

#include <string>
#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/undo_table.hpp"
#include "stdext/binary.hpp"

namespace Data::Lib {

class PersonsBase : public dba::undo_table {
  public:
    explicit PersonsBase(dba::db_sqlite const& db);

    dba::column<PersonId, dba::not_null | dba::const_column> personid{this, "personid"};
    dba::column<std::string> first_name{this, "first_name"};
    dba::column<std::string> last_name{this, "last_name"};
    dba::column<FaceId> thumbid{this, "thumbid"};
    dba::column<stdx::binary> thumb_jpeg{this, "thumb_jpeg"};
    dba::column<bool, dba::not_null> thumb_auto{this, "thumb_auto", "0"};
    dba::column<unsigned int, dba::not_null | dba::indexed> dirty_sem{this, "dirty_sem", "1"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};

    std::vector<column_base*> primaryKey() override { return {&personid}; }
    void deletedRowsChanged(long count) override;
    deleted_rows_function deletedRowsFunction() override;

    // A new local external id: "vl:" and the engine's base32 text of 20 random bytes (21 characters).
    // Readers treat external ids as opaque text.
    static std::string make_local_external_id();
};

class Persons : public PersonsBase {
  public:
    explicit Persons(dba::db_sqlite const& db) : PersonsBase(db) {}
};

} // namespace Data::Lib
