#include "dba/table.hpp"

namespace dba {

table::table(std::string const& name, db_sqlite const&) {
    std::string::size_type const dot = name.find('.');
    if (dot == std::string::npos) {
        schema_ = "main";
        name_ = name;
    } else {
        schema_ = name.substr(0, dot);
        name_ = name.substr(dot + 1);
    }
}

table::~table() = default;

std::string table::qualified_table_name() const {
    return schema_ + "." + name_;
}

} // namespace dba
