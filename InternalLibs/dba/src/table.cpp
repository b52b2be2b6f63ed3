/*
 * Sets up a table's names and alias, keeps the lists of its columns and functions, and runs bulk
 * operations over them. Items enter and leave the lists through their own constructors and
 * destructors. The order of the column list becomes the order of names and values in insert
 * statements, so adding or removing a column drops the cached insert texts.
 */
#include "dba/table.hpp"

#include <algorithm>

#include "applog/logger.hpp"

namespace dba {

using applog::log_level;

// Plain ASCII ranges keep the result independent of the locale: _a1 passes, while 1a, a-b and an
// empty name fail.
bool is_plain_identifier(std::string const& name) {
    if (name.empty()) return false;
    auto const letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

table::table(std::string const& qualified, db_sqlite const& connection) {
    // Splits at the first dot: users becomes main.users, and a.b.c fails because b.c is no plain
    // identifier.
    std::string::size_type const dot = qualified.find('.');
    std::string schema = dot == std::string::npos ? "main" : qualified.substr(0, dot);
    std::string name = dot == std::string::npos ? qualified : qualified.substr(dot + 1);
    if (!is_plain_identifier(schema) || !is_plain_identifier(name))
        throw logic_error("invalid table name '" + qualified + "'");
    schema_ = std::move(schema);
    name_ = std::move(name);
    qualified_name_ = schema_ + "." + name_;
    alias_ = add_table(*this, qualified_table_name(), connection);
}

table::~table() {
    APPLOG(log_level::trace) << base_name() << "closing table " << qualified_table_name();
}

std::vector<detail::column_base const*> table::primaryKey() const {
    // The cast selects the non-const overload; without it this method would call itself endlessly.
    auto const key = const_cast<table*>(this)->primaryKey();
    return std::vector<detail::column_base const*>(key.begin(), key.end());
}

void table::ON(sql_boolean const& condition) {
    join_condition_ = join_condition_ && condition;
}

void table::append_column(column_base& c) {
    column_list_.push_back(&c);
    insert_heads_.clear();
}

void table::remove_column(column_base& c) {
    std::erase(column_list_, &c);
    insert_heads_.clear();
}

void table::remove_function(detail::selectable& s) {
    std::erase(function_list_, &s);
}

std::string table::addFunction(detail::selectable& s) {
    // Functions and aggregates share one list and so one numbering: with alias t, a function
    // followed by an aggregate get t_f0 and t_a1.
    std::string name = alias_ + "_f" + std::to_string(function_list_.size());
    function_list_.push_back(&s);
    return name;
}

std::string table::addAggregate(detail::selectable& s) {
    std::string name = alias_ + "_a" + std::to_string(function_list_.size());
    function_list_.push_back(&s);
    return name;
}

void table::setSelected(bool selected) {
    for (auto* c : column_list_)
        c->selected = selected;
}

void table::clearValues() {
    for (auto* c : column_list_)
        c->value_base().clear();
    for (auto* f : function_list_)
        f->value_base().clear();
}

void table::clearRowVectors() {
    for (auto* c : column_list_)
        c->value_base().clear_row_vector();
    for (auto* f : function_list_)
        f->value_base().clear_row_vector();
}

unsigned table::setValueCount() const {
    unsigned n = 0;
    for (auto* c : column_list_)
        if (c->value_base().is_set()) ++n;
    return n;
}

boost::shared_ptr<unsigned long> table::rowsAffectedCounter() {
    // Held weakly: callers share one counter while someone holds it, and after the last release
    // the next call starts again from 0.
    boost::shared_ptr<unsigned long> counter = rows_affected_counter_.lock();
    if (!counter) {
        counter = boost::shared_ptr<unsigned long>(new unsigned long(0));
        rows_affected_counter_ = counter;
    }
    return counter;
}

} // namespace dba
