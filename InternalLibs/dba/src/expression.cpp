#include "dba/detail/expression.hpp"

namespace dba::detail {

std::string const true_text = "1=1";
std::string const false_text = "0=1";

expression::expression() : atoms{atom_type("INVALID")} {}

expression::expression(std::string text) : atoms{atom_type(std::move(text))} {}

expression::expression(atom_list a, table_set t) : atoms(std::move(a)), tables(std::move(t)) {}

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

atom_list expression::bracket_if(bool flag, atom_list a) {
    if (!flag) return a;
    a.push_front(atom_type("("));
    a.push_back(atom_type(")"));
    return a;
}

namespace {

std::string render_atoms(atom_list const& atoms, dba::table const* t, std::string const& prefix,
                         bool logged) {
    std::string out;
    for (auto const& a : atoms) {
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
    a.push_front(atom_type(text));
    return a;
}

atom_list operator+(atom_list a, atom_list const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace dba::detail
