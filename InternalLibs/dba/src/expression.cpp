/*
 * Builds SQL from lists of atoms, each holding literal text, a column of some table or a list of
 * bound values, and carries along the set of tables involved. Operators and bracket_if join small
 * lists into larger ones; nothing becomes a string until one of the render functions walks the
 * list. render and render_logged produce complete text, while render_bound writes question marks
 * and collects the matching values in a bound_sql, in the order of the marks.
 */
#include "dba/detail/expression.hpp"

namespace dba::detail {

std::string const true_text = "1=1";
std::string const false_text = "0=1";

// An expression that was never given content shows up as the word INVALID in the SQL instead of
// silently vanishing from it.
expression::expression() : atoms{atom_type("INVALID")} {}

expression::expression(std::string text) : atoms{atom_type(std::move(text))} {}

expression::expression(atom_list a, table_set t) : atoms(std::move(a)), tables(std::move(t)) {}

// Replaces the atoms but only adds to tables, so tables from an earlier expression stay in the
// set.
void expression::set_expression(std::string const& text, table_set const& more_tables) {
    atoms = atom_list{atom_type(text)};
    tables.insert(more_tables.begin(), more_tables.end());
}

void expression::set_expression(atom_type const& atom, std::string const& table_name) {
    atoms = atom_list{atom};
    tables.insert(table_name);
}

table_set expression::table_union(table_set const& other) const {
    return table_union(tables, other);
}

table_set expression::table_union(table_set const& a, expression const& b) {
    return table_union(a, b.tables);
}

table_set expression::table_union(table_set const& a, table_set const& b) {
    table_set out = a;
    out.insert(b.begin(), b.end());
    return out;
}

atom_list expression::bracket_if(bool flag) const {
    return bracket_if(flag, get_expression());
}

// The list is taken by value, so the brackets go into a copy and the caller's atoms stay as they
// were.
atom_list expression::bracket_if(bool flag, atom_list a) {
    if (!flag) return a;
    a.insert(a.begin(), atom_type("("));
    a.push_back(atom_type(")"));
    return a;
}

namespace {

std::string render_atoms(atom_list const& atoms, dba::table const* t, std::string const& prefix,
                         bool logged) {
    std::string out;
    for (auto const& a : atoms) {
        // Tables are compared by address. With prefix "o" a column id of t becomes o.id, with an
        // empty prefix just id; columns of other tables, or all of them when t is null, use their
        // stored text.
        if (t && a.table == t) {
            if (!prefix.empty()) {
                out += prefix;
                out += '.';
            }
            out += a.column_name;
        } else if (logged && !a.display_text.empty()) {
            out += a.display_text;
        } else {
            out += a.text;
        }
    }
    return out;
}

} // namespace

namespace {

// IN lists up to this length are written as parameters, their count rounded up to a power of two;
// longer ones in multiples of it.
constexpr std::size_t largest_bucket = 64;
// Integer lists longer than a bucket go into one JSON array parameter read by json_each: one statement
// for every such list, however long, and never near SQLite's limit on the number of parameters.
constexpr std::size_t json_list_minimum = largest_bucket + 1;

// Rounding leaves few distinct list lengths, and so few distinct statement texts. 5 doubles
// through 1, 2, 4 to 8; 64 stays 64; 65 gives (65 + 63) / 64 * 64 = 128. 0 and 1 come back
// unchanged.
std::size_t bucket(std::size_t n) {
    if (n <= 1) return n;
    std::size_t b = 1;
    while (b < n && b < largest_bucket)
        b <<= 1;
    if (n <= b) return b;
    return (n + largest_bucket - 1) / largest_bucket * largest_bucket;
}

bool all_integers(bound_list const& list) {
    for (auto const& v : list)
        if (v.kind != bound_value::integer_value) return false;
    return true;
}

void render_values(std::shared_ptr<bound_list const> const& values, bound_sql& out) {
    bound_list const& list = *values;
    std::size_t const n = list.size();
    // The parameters hold raw pointers into this list, so out shares its ownership for as long as
    // they are used.
    out.kept.push_back(values);
    if (n >= json_list_minimum && all_integers(list)) {
        std::string json = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) json += ',';
            json += std::to_string(list[i].integer);
        }
        json += ']';
        // The parameter points at the element inside made, so made must keep its elements in place
        // while it grows.
        out.made.push_back(bound_text(std::move(json)));
        out.text += "SELECT value FROM json_each(?)";
        out.parameters.push_back({&out.made.back(), nullptr});
        return;
    }
    std::size_t const m = bucket(n);
    // Padding repeats the last value, which cannot change what an IN list matches: three values
    // give ?,?,?,? with the third bound twice. An empty list writes nothing.
    for (std::size_t i = 0; i < m; ++i) {
        out.text += i ? ",?" : "?";
        out.parameters.push_back({&list[i < n ? i : n - 1], nullptr});
    }
}

} // namespace

atom_type value_atom(std::string literal, bound_value value) {
    atom_type a(std::move(literal));
    a.values = std::make_shared<bound_list const>(1, std::move(value));
    return a;
}

void render_bound(atom_list const& atoms, dba::table const* t, std::string const& prefix, bound_sql& out) {
    for (auto const& a : atoms) {
        if (t && a.table == t) {
            if (!prefix.empty()) {
                out.text += prefix;
                out.text += '.';
            }
            out.text += a.column_name;
        } else if (a.values && !a.values->empty()) {
            // Reached only for a list with values; an atom with an empty one falls through to its
            // literal text. Atoms marked list_tail add nothing here, as their text counts only in
            // the unbound renderings.
            render_values(a.values, out);
        } else if (!a.list_tail) {
            out.text += a.text;
        }
    }
}

void expression::render_bound(dba::table const* t, std::string const& prefix, bound_sql& out) const {
    detail::render_bound(get_expression(), t, prefix, out);
}

std::string expression::render(dba::table const* t, std::string const& prefix) const {
    return render_atoms(get_expression(), t, prefix, false);
}

std::string expression::render_logged(dba::table const* t, std::string const& prefix) const {
    return render_atoms(get_expression(), t, prefix, true);
}

atom_list operator+(atom_list a, std::string const& text) {
    a.push_back(atom_type(text));
    return a;
}

atom_list operator+(std::string const& text, atom_list a) {
    a.insert(a.begin(), atom_type(text));
    return a;
}

atom_list operator+(atom_list a, atom_list const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace dba::detail
