#pragma once

// An SQL expression: its text as a sequence of atoms, and the qualified names of the tables it reads.
// A column atom remembers its column and table, so that a statement on one table (UPDATE, DELETE,
// trigger bodies) can write the column with a prefix such as "NEW" instead of the query alias; an atom
// may carry a shorter display text for log lines (the tail of a long IN list shows as ",...").
//
// A value atom also carries the values it stands for. Its text is their SQL literal, which log lines
// and render() show; a statement is made with render_bound(), which writes parameters in their place
// and collects the values to bind, so that a statement's text depends only on its shape and no value
// ever becomes SQL text.

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dba {

class table;

namespace detail {

class scalar_value_base;

// One value for a statement parameter, in SQLite's storage classes.
struct bound_value {
    enum kind_type : unsigned char { null_value, integer_value, real_value, text_value, blob_value };
    kind_type kind = null_value;
    long long integer = 0;
    double real = 0;
    std::string bytes; // text or blob
};
using bound_list = std::vector<bound_value>;

inline bound_value bound_integer(long long v) {
    bound_value b;
    b.kind = bound_value::integer_value;
    b.integer = v;
    return b;
}
inline bound_value bound_real(double v) {
    bound_value b;
    b.kind = bound_value::real_value;
    b.real = v;
    return b;
}
inline bound_value bound_text(std::string v) {
    bound_value b;
    b.kind = bound_value::text_value;
    b.bytes = std::move(v);
    return b;
}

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
    // The values of a value atom: one parameter for a single value; for an IN list the list's
    // parameters, whose count is rounded up to a bucket by repeating the last value, so that lists of
    // similar lengths share a statement.
    std::shared_ptr<bound_list const> values;
    // The rest of an IN list whose first atom carries all the values: text only, no parameters.
    bool list_tail = false;
};

// A value atom: `literal` for logs and render(), the value for statements.
atom_type value_atom(std::string literal, bound_value value);

// A statement's text with its parameters, and what to bind to them in order: a value of an
// expression, or the value assigned to a column for a write.
struct bound_sql {
    struct parameter {
        bound_value const* value = nullptr;
        scalar_value_base const* column = nullptr;
    };
    std::string text;
    std::vector<parameter> parameters;
    // Keeps the value lists and the values made while rendering (the JSON form of long lists) alive.
    std::vector<std::shared_ptr<bound_list const>> kept;
    // A list: it allocates nothing until a value is made, and its elements stay in place.
    std::list<bound_value> made;

    bound_sql& operator+=(std::string const& more) {
        text += more;
        return *this;
    }
    // A parameter for the value assigned to a column.
    void add_column(scalar_value_base const& c) {
        text += '?';
        parameters.push_back({nullptr, &c});
    }
};
using atom_list = std::vector<atom_type>;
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
    // The statement form: appends the text to `out` with parameters in place of the values.
    void render_bound(dba::table const* t, std::string const& prefix, bound_sql& out) const;

    atom_list atoms;
    table_set tables;
};

atom_list operator+(atom_list a, std::string const& text);
atom_list operator+(std::string const& text, atom_list a);
atom_list operator+(atom_list a, atom_list const& b);

// Appends the atoms' statement form to `out`, as expression::render_bound does.
void render_bound(atom_list const& atoms, dba::table const* t, std::string const& prefix, bound_sql& out);

} // namespace detail
} // namespace dba
