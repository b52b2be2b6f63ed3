/*
 * Combines conditions and numbers into larger SQL expressions. Each operator looks at the
 * outermost operator recorded in its operands to decide on brackets, then records its own and the
 * union of both table sets for the next one. Constant conditions are folded away before any text
 * is built.
 */
#include "dba/expressions.hpp"

namespace dba {

using detail::atom_list;
using detail::atom_type;
using detail::expression;

atom_list sql_boolean::get_expression() const {
    if (atoms.size() == 1 && atoms.front().table) {
        // A lone column is not yet a condition, so it gets =1 appended. The column stays an atom
        // of its own and can still take a prefix; the list is built once and reused.
        if (rendered.empty()) rendered = atoms + "=1";
        return rendered;
    }
    return atoms;
}

sql_boolean sql_boolean::isNull() const {
    return sql_boolean(get_expression() + " IS NULL", tables);
}

sql_boolean operator&&(sql_boolean const& l, sql_boolean const& r) {
    if (l.is_false() || r.is_false()) return sql_boolean(false);
    // A constant true side disappears together with its tables, and the other side is returned
    // unchanged. Without constants, a OR b joined with c gives (a OR b) AND c.
    if (l.is_true()) return r;
    if (r.is_true()) return l;
    return sql_boolean(l.bracket_if(l.connective == sql_boolean::or_connective) + " AND " +
                           r.bracket_if(r.connective == sql_boolean::or_connective),
                       l.table_union(r.tables), sql_boolean::and_connective);
}

sql_boolean operator||(sql_boolean const& l, sql_boolean const& r) {
    if (l.is_true() || r.is_true()) return sql_boolean(true);
    if (l.is_false()) return r;
    if (r.is_false()) return l;
    return sql_boolean(l.bracket_if(l.connective == sql_boolean::and_connective) + " OR " +
                           r.bracket_if(r.connective == sql_boolean::and_connective),
                       l.table_union(r.tables), sql_boolean::or_connective);
}

sql_boolean operator!(sql_boolean const& b) {
    if (b.is_true()) return sql_boolean(false);
    if (b.is_false()) return sql_boolean(true);
    return sql_boolean("NOT " + b.bracket_if(b.connective != sql_boolean::none), b.tables);
}

sql_number operator+(sql_number const& l, sql_number const& r) {
    return sql_number(l.get_expression() + " + " + r.get_expression(), l.table_union(r.tables),
                      sql_number::op_add);
}

sql_number operator/(sql_number const& l, sql_number const& r) {
    // On the left only a sum needs brackets, as in (a + b) / c. On the right any operator does,
    // because a / (b / c) is not a / b / c.
    return sql_number(l.bracket_if(l.top_operator == sql_number::op_add) + " / " +
                          r.bracket_if(r.top_operator != sql_number::op_none),
                      l.table_union(r.tables), sql_number::op_divide);
}

} // namespace dba
