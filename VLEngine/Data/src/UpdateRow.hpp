#pragma once
// The keyed update of the current row that several library tables offer: the values set on the
// columns go to the one row whose key equals the key the current row holds. The query base's standing
// filter applies, so a soft-deleted row is never changed, and the logged statement shows the values.

#include "dba/column.hpp"
#include "dba/table.hpp"

namespace Data::detail {

template <class Key> int update_current_row(dba::table& t, Key const& key) {
    if (key.value().is_set()) t.raise_error("cannot update with primary key set");
    return static_cast<int>(t.updateWhere(key.testForValue(), true, false));
}

} // namespace Data::detail
