#pragma once

// An SQL expression: its text as a sequence of atoms, and the qualified names of the tables it reads.
// A column atom remembers its column and table, so that a statement on one table (UPDATE, DELETE,
// trigger bodies) can write the column with a prefix such as "NEW" instead of the query alias; an atom
// may carry a shorter display text for log lines (the tail of a long IN list shows as ",...").

#include <deque>
#include <set>
#include <string>

namespace dba {

class table;

namespace detail {

struct atom_type {
    atom_type() = default;
    // A plain text atom.
    atom_type(std::string text_) : text(std::move(text_)) {}
    // A column atom: `text_` is the aliased name, `column_` the bare column name.
    atom_type(std::string text_, std::string column_, dba::table const* table_)
        : text(std::move(text_)), column_name(std::move(column_)), table(table_) {}

    std::string text;
    std::string column_name;
    dba::table const* table = nullptr;
    std::string display_text;
};

using atom_list = std::deque<atom_type>;
using table_set = std::set<std::string>;

// The always-true and always-false conditions.
extern std::string const true_text;  // "1=1"
extern std::string const false_text; // "0=1"

class expression {
  public:
    // The default expression is the text "INVALID", which no statement accepts.
    expression();
    explicit expression(std::string text);
    expression(atom_list atoms, table_set tables);
    expression(expression const&) = default;
    expression& operator=(expression const& other) {
        atoms = other.atoms;
        tables = other.tables;
        return *this;
    }
    virtual atom_list get_expression() const { return atoms; }
    virtual ~expression() = default;

    void set_expression(std::string const& text, table_set const& more_tables);
    void set_expression(atom_type const& atom, std::string const& table_name);

    table_set table_union(table_set const& other) const;
    static table_set table_union(table_set const& a, expression const& b);
    static table_set table_union(table_set const& a, table_set const& b);

    atom_list bracket_if(bool flag) const;
    static atom_list bracket_if(bool flag, atom_list atoms);

    // The SQL text. Column atoms of `t` are written as prefix.column, or the bare column with an
    // empty prefix; with a null table the atoms are written as they are.
    std::string render(dba::table const* t, std::string const& prefix) const;
    // The same with each atom's display text where it has one.
    std::string render_logged(dba::table const* t, std::string const& prefix) const;

    atom_list atoms;
    table_set tables;
};

atom_list operator+(atom_list a, std::string const& text);
atom_list operator+(std::string const& text, atom_list a);
atom_list operator+(atom_list a, atom_list const& b);

} // namespace detail
} // namespace dba
