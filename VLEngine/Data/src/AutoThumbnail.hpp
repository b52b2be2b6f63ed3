#pragma once
// Writing the automatic thumbnail of an album or a person group: the chosen photo (or none) replaces the
// current one, marked automatic, and the row's serial number moves on so that interfaces fetch the new
// picture. Nothing is written when the choice equals what the row holds.

#include "Data/Ids.hpp"
#include "applog/assert.hpp"
#include "dba/db_sqlite.hpp"

#include <boost/optional.hpp>

namespace Data::detail {

// Returns whether the row changed. Table is the row's table type (with thumbid, thumb_auto,
// serial_number and updateRow(id)).
template <class Table, class Id>
bool write_auto_thumbnail(dba::db_sqlite const& db, Id const& row,
                          boost::optional<Lib::ImageId> const& current,
                          boost::optional<Lib::ImageId> const& pick, unsigned serial) {
    Table w(db);
    if (!pick) {
        if (!current) return false;
        w.thumbid.set_null();
    } else {
        if (current && *current == *pick) return false;
        w.thumbid.set(*pick);
        w.thumb_auto.set(true);
    }
    w.serial_number.set(serial + 1);
    if (w.updateRow(row) != 1) APPLOG_ASSERT(!"database failure");
    return true;
}

} // namespace Data::detail
