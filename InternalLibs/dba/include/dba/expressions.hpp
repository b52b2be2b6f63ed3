#pragma once

// Typed SQL expressions. A column compared with a value, a list of values, a pattern or a subquery
// gives a condition (sql_boolean); conditions combine with &&, || and !; numbers add and divide. Values
// inside conditions are bound as statement parameters, in the form the column's own writes bind; log
// lines show them as SQL literals of their type (text quoted with inner quotes doubled).
//
//     dba::sql_boolean c = (t.albumid == 5 || t.albumid.in(ids)) && !t.hidden;

#include <charconv>
#include <climits>
#include <cmath>
#include <concepts>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "dba/detail/expression.hpp"
#include "dba/logic_error.hpp"
#include "sqlite/db.hpp"

namespace dba {

class sql_boolean;
class sql_number;
class sql_query;
template <class Ops> class sql_key_type;
template <class Ops> class sql_string_type;

namespace detail {
// The literal text of a (text, quote) pair: quoted as "'%q'" quotes it when the flag is set.
inline std::string to_sql_text(std::pair<std::string, bool> const& literal) {
    return literal.second ? sqlite::quote(literal.first) : literal.first;
}

// The parameter value of a stored form.
template <class N>
requires(std::is_arithmetic_v<N> || std::is_enum_v<N>) bound_value to_bound(N n) {
    if constexpr (std::is_enum_v<N>)
        return bound_integer(static_cast<long long>(n));
    else if constexpr (std::is_floating_point_v<N>)
        return bound_real(static_cast<double>(n));
    else if constexpr (std::is_unsigned_v<N> && sizeof(N) >= sizeof(long long))
        // Past the 64-bit integers SQLite reads the literal as a real number.
        return n > static_cast<N>(LLONG_MAX) ? bound_real(static_cast<double>(n))
                                             : bound_integer(static_cast<long long>(n));
    else
        return bound_integer(static_cast<long long>(n));
}
inline bound_value to_bound(std::string const& s) {
    return bound_text(s);
}
inline bound_value to_bound(stdx::binary const& b) {
    bound_value v;
    v.kind = bound_value::blob_value;
    v.bytes.assign(reinterpret_cast<char const*>(b.data()), b.size());
    return v;
}
// A value of the type of Ops as the column's writes bind it: std::string up to its first NUL
// character, every other type in its full stored form.
template <class Ops> bound_value bound_of(typename Ops::value_type const& v) {
    if constexpr (std::is_same_v<typename Ops::value_type, std::string>)
        return bound_text(std::string(v.c_str()));
    else
        return to_bound(Ops::to_db(v));
}
// A pattern, bound as its literal was written: up to its first NUL character.
inline atom_type pattern_atom(std::string const& pattern) {
    return value_atom(sqlite::quote(pattern), bound_text(std::string(pattern.c_str())));
}
} // namespace detail

// A compiled subquery: its SELECT text and tables, and how many columns it selects.
class sql_query : public virtual detail::expression {
  public:
    sql_query(unsigned long columns, detail::atom_list atoms, detail::table_set tables)
        : detail::expression(std::move(atoms), std::move(tables)), column_count(columns) {}
    sql_query(sql_query const& o) : detail::expression(o), column_count(o.column_count) {}
    sql_query& operator=(sql_query const& o) {
        detail::expression::operator=(o);
        column_count = o.column_count;
        return *this;
    }

    unsigned long column_count;
};

// A condition. The true constant "1=1" and the false constant "0=1" stand for conditions known in
// advance; && and || drop them, so a statement never carries them needlessly.
class sql_boolean : public virtual detail::expression {
  public:
    enum connective_kind : int { none = 0, and_connective = 1, or_connective = 2 };

    sql_boolean(bool b) : detail::expression(b ? detail::true_text : detail::false_text) {}
    sql_boolean(detail::atom_list atoms, detail::table_set tables, int connective_ = none)
        : detail::expression(std::move(atoms), std::move(tables)), connective(connective_) {}
    sql_boolean(sql_boolean const& o)
        : detail::expression(o), connective(o.connective), rendered(o.rendered) {}
    sql_boolean& operator=(sql_boolean const& o) {
        detail::expression::operator=(o);
        connective = o.connective;
        rendered = o.rendered;
        return *this;
    }

    // A bare boolean column reads as "<column>=1".
    detail::atom_list get_expression() const override;

    bool is_true() const { return atoms.size() == 1 && atoms.front().text == detail::true_text; }
    bool is_false() const { return atoms.size() == 1 && atoms.front().text == detail::false_text; }
    sql_boolean isNull() const;

    int connective = none;
    mutable detail::atom_list rendered;

  protected:
    // For boolean columns and functions, whose expression is set by their own base.
    sql_boolean() = default;
};

sql_boolean operator&&(sql_boolean const& l, sql_boolean const& r);
sql_boolean operator||(sql_boolean const& l, sql_boolean const& r);
sql_boolean operator!(sql_boolean const& b);

namespace detail {

// Equality, NULL tests and IN lists of the typed expression E.
template <class E> class testable : public virtual expression {
  public:
    sql_boolean operator==(E const& r) const { return binary(" = ", r); }
    sql_boolean operator!=(E const& r) const { return binary(" <> ", r); }
    sql_boolean isNull() const { return sql_boolean(get_expression() + " IS NULL", tables); }
    sql_boolean isNotNull() const { return sql_boolean(get_expression() + " IS NOT NULL", tables); }

    // An empty list is the false constant for `in` and the true constant for `notIn`.
    template <class C> sql_boolean in(C const& values) const {
        return in(std::begin(values), std::end(values));
    }
    template <std::input_iterator It> sql_boolean in(It first, It last) const {
        return list(" IN (", first, last, false);
    }
    template <class C> sql_boolean notIn(C const& values) const {
        return notIn(std::begin(values), std::end(values));
    }
    template <std::input_iterator It> sql_boolean notIn(It first, It last) const {
        return list(" NOT IN (", first, last, true);
    }
    sql_boolean in(sql_query const& q) const { return subquery(" IN (", q); }
    sql_boolean notIn(sql_query const& q) const { return subquery(" NOT IN (", q); }

    // The literals of the values, comma-separated; the values after the tenth go into a second atom
    // that logs show as ",...". The first atom carries every value for the statement.
    template <class It> static atom_list container2csv(It first, It last) {
        atom_list out;
        std::string text;
        auto values = std::make_shared<bound_list>();
        std::size_t n = 0;
        for (; first != last; ++first, ++n) {
            if (n == 10) {
                out.push_back(atom_type(text));
                text.clear();
            }
            if (n > 0) text += ',';
            text += E::to_sql_literal(*first);
            values->push_back(E::to_bound_value(*first));
        }
        if (n == 0) return out;
        out.push_back(atom_type(text));
        if (n > 10) {
            out.back().display_text = ",...";
            out.back().list_tail = true;
        }
        out.front().values = std::move(values);
        return out;
    }

  protected:
    testable() = default;
    testable(testable const&) = default;
    testable& operator=(testable const&) { return *this; }

    sql_boolean binary(char const* op, expression const& r) const {
        // Built in one list of the final size: the condition of every keyed write is made this way.
        atom_list atoms = get_expression();
        atom_list right = r.get_expression();
        atoms.reserve(atoms.size() + 1 + right.size());
        atoms.emplace_back(std::string(op));
        atoms.insert(atoms.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
        return sql_boolean(std::move(atoms), table_union(r.tables));
    }

  private:
    template <class It> sql_boolean list(char const* op, It first, It last, bool negated) const {
        atom_list values = container2csv(first, last);
        if (values.empty()) return sql_boolean(negated);
        return sql_boolean((get_expression() + op + values) + ")", tables);
    }
    sql_boolean subquery(char const* op, sql_query const& q) const {
        if (q.column_count != 1) throw dba::logic_error("subquery selects more than one column");
        return sql_boolean((get_expression() + op + q.get_expression()) + ")", table_union(q.tables));
    }
};

// Ordering comparisons of the typed expression E.
template <class E> class comparable : public testable<E>, public virtual expression {
  public:
    sql_boolean operator<(E const& r) const { return this->binary(" < ", r); }
    sql_boolean operator>(E const& r) const { return this->binary(" > ", r); }
    sql_boolean operator<=(E const& r) const { return this->binary(" <= ", r); }
    sql_boolean operator>=(E const& r) const { return this->binary(" >= ", r); }

  protected:
    comparable() = default;
    comparable(comparable const&) = default;
    comparable& operator=(comparable const&) { return *this; }
};

// The default stream form; integers skip the stream, whose setup costs more than a short statement.
template <class T> std::string stream_literal(T const& v) {
    if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(
            static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
    } else {
        if constexpr (std::is_floating_point_v<T> && sizeof(T) <= sizeof(double)) {
            // A finite number as the default stream writes it (printf's "%.6g"), without the stream.
            if (std::isfinite(v)) {
                char buffer[32];
                auto const r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(v),
                                             std::chars_format::general, 6);
                if (r.ec == std::errc()) return std::string(buffer, r.ptr);
            }
        }
        std::ostringstream s;
        s << v;
        return s.str();
    }
}

} // namespace detail

// Numbers: integer, float and enumeration columns, literals and arithmetic results.
class sql_number : public detail::comparable<sql_number>, public virtual detail::expression {
  public:
    enum OPS : int { op_none = 0, op_divide = 1, op_add = 2 };

    template <class N>
    requires(std::is_arithmetic_v<N> || std::is_enum_v<N>) sql_number(N n)
        : detail::expression(detail::atom_list{detail::value_atom(to_sql_literal(n), detail::to_bound(n))},
                             detail::table_set()) {}
    sql_number(detail::atom_list atoms, detail::table_set tables, OPS top)
        : detail::expression(std::move(atoms), std::move(tables)), top_operator(top) {}
    sql_number(sql_number const& o) : detail::expression(o), top_operator(o.top_operator) {}
    sql_number& operator=(sql_number const& o) {
        detail::expression::operator=(o);
        top_operator = o.top_operator;
        return *this;
    }

    template <class N> static std::string to_sql_literal(N const& n) { return detail::stream_literal(n); }
    template <class N> static detail::bound_value to_bound_value(N const& n) { return detail::to_bound(n); }

    OPS top_operator = op_none;

  protected:
    sql_number() = default;
};

sql_number operator+(sql_number const& l, sql_number const& r);
sql_number operator/(sql_number const& l, sql_number const& r);

// Typed ids.
template <class Ops>
class sql_key_type : public detail::comparable<sql_key_type<Ops>>, public virtual detail::expression {
  public:
    using value_type = typename Ops::value_type;

    sql_key_type(value_type const& v)
        : detail::expression(detail::atom_list{detail::value_atom(to_sql_literal(v), to_bound_value(v))},
                             detail::table_set()) {}
    sql_key_type(sql_key_type const& o) : detail::expression(o) {}
    sql_key_type& operator=(sql_key_type const& o) {
        detail::expression::operator=(o);
        return *this;
    }

    static std::string to_sql_literal(value_type const& v) {
        return detail::to_sql_text(Ops::sql_literal(v));
    }
    static detail::bound_value to_bound_value(value_type const& v) { return detail::bound_of<Ops>(v); }

  protected:
    sql_key_type() = default;
};

// Values stored as text (and byte ranges): strings, paths, times, dates and json.
template <class Ops>
class sql_string_type : public detail::comparable<sql_string_type<Ops>>, public virtual detail::expression {
  public:
    using value_type = typename Ops::value_type;

    sql_string_type(value_type const& v) : detail::expression(value_expression(v)) {}
    template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, value_type> &&
             std::is_convertible_v<V const&, value_type> && !std::is_base_of_v<detail::expression, V>)
        sql_string_type(V const& v)
        : detail::expression(value_expression(value_type(v))) {}
    sql_string_type(sql_string_type const& o) : detail::expression(o) {}
    sql_string_type& operator=(sql_string_type const& o) {
        detail::expression::operator=(o);
        return *this;
    }

    // The caller writes the wildcards; no ESCAPE clause is added.
    sql_boolean like(std::string const& pattern) const {
        detail::atom_list atoms = this->get_expression() + " LIKE ";
        atoms.push_back(detail::pattern_atom(pattern));
        return sql_boolean(std::move(atoms), this->tables);
    }
    sql_boolean notLike(std::string const& pattern) const {
        detail::atom_list atoms = this->get_expression() + " NOT LIKE ";
        atoms.push_back(detail::pattern_atom(pattern));
        return sql_boolean(std::move(atoms), this->tables);
    }

    static std::string to_sql_literal(value_type const& v) {
        return detail::to_sql_text(Ops::sql_literal(v));
    }
    static detail::bound_value to_bound_value(value_type const& v) { return detail::bound_of<Ops>(v); }

  protected:
    sql_string_type() = default;

  private:
    static detail::expression value_expression(value_type const& v) {
        return detail::expression(detail::atom_list{detail::value_atom(to_sql_literal(v), to_bound_value(v))},
                                  detail::table_set());
    }
};

} // namespace dba
