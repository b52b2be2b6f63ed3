#pragma once
// Variable-precision dates as nullable TEXT columns of declared tables, in their stored form.

#include "Data/VariablePrecisionDate.hpp"
#include "dba/type_ops.hpp"

namespace dba {
template <> struct type_ops<Data::variable_precision_date> : detail::text_ops<Data::variable_precision_date> {
    static std::string to_db(Data::variable_precision_date const& v) {
        return Data::variable_precision_date::to_string(v);
    }
    static Data::variable_precision_date from_db(std::string const& v) {
        return Data::variable_precision_date::from_stored_string(v);
    }
};
} // namespace dba
