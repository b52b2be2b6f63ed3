#pragma once
// Typed ids as columns of declared tables: INTEGER columns holding the id's number.

#include "Data/Ids.hpp"
#include "dba/type_ops.hpp"

namespace dba {
template <class Tag> struct type_ops<Data::typed_id<Tag>, void> : id_type_ops<Data::typed_id<Tag>> {};
} // namespace dba
