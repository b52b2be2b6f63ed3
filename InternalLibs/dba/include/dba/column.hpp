/*
 * Connects columns, aggregates and computed conditions to typed values that can be read, set and
 * bound to a statement. Each selectable here owns one value object: a column has a column_value,
 * which can be written, the others a plain scalar_value without setters. Loading fills row_values
 * and row_presence side by side through push_row_value, and a read that needs the converted form
 * goes through load(), which caches it in current. A write puts its value into current and raises
 * value_set, or stores an expression instead, and commit() ends that pending state. Conversion,
 * display and binding come from the Ops parameter.
 */
#pragma once

// Declared columns and the value objects that carry their rows.
//
// A query loads every row of its result into the value objects of the selected columns; the cursor
// picks the current row, whose value is converted from its stored form on first access. A value set by
// the program (for the next INSERT or UPDATE) shadows the row value until it is written or the cursor
// moves. NULL is an empty boost::optional; get() on it fails with "attempt to get NULL value".
//
//     dba::column<std::string, dba::not_null> name{this, "name"};
//     ...
//     std::string n = table.name.get();
//     table.name.set("x");

#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "dba/detail/selectable.hpp"
#include "dba/expressions.hpp"
#include "dba/table.hpp"
#include "dba/type_ops.hpp"
#include "stdext/convertible_to.hpp"

namespace dba {

// Holds the loaded rows in storage form and at most one converted value. While current_loaded is
// true, current is the answer and the rows are not consulted; an empty current then means NULL,
// not "unknown".
template <class Ops>
class scalar_value : public detail::scalar_value_base,
                     public stdx::convertible_to<boost::optional<typename Ops::value_type>,
                                                 boost::optional<typename Ops::value_type> const&> {
  public:
    using value_type = typename Ops::value_type;
    using storage_type = typename Ops::storage_type;
    using expression_type = typename Ops::expression_type;

    explicit scalar_value(detail::selectable* owner) : detail::scalar_value_base(owner) {}

    operator boost::optional<value_type> const&() const override {
        load();
        return current;
    }
    // Returns a reference into row_values or current, so it must not be kept across a clear, a new
    // load or a set. When both types are the same the row path skips load(), and current stays
    // unloaded.
    value_type const& get() const {
        if constexpr (std::is_same_v<value_type, storage_type>) {
            // A row value stored in its own type is handed out where it lies, without a copy.
            if (!current_loaded) {
                unsigned const row = current_row();
                if (!row_presence[row]) raise_error("attempt to get NULL value");
                return row_values[row];
            }
        }
        load();
        if (!current) raise_error("attempt to get NULL value");
        return *current;
    }
    // Answers from the presence flag when nothing is cached, so asking costs no conversion.
    bool is_null() const {
        if (current_loaded) return !current;
        return !row_presence[current_row()];
    }
    value_type get_value_or(value_type const& fallback) const { return is_null() ? fallback : get(); }
    value_type get_if_null(value_type const& fallback) const { return get_value_or(fallback); }
    // The stored text of the current value, without decoding.
    storage_type raw_get() const {
        // A set value has no stored form yet and is encoded here. Otherwise the row's own storage
        // value is returned, even if current already holds its converted form.
        if (this->is_set()) {
            if (!current) raise_error("attempt to get NULL value");
            return Ops::to_db(*current);
        }
        unsigned const row = current_row();
        if (!row_presence[row]) raise_error("attempt to get NULL value");
        return row_values[row];
    }

    bool is_set_expression() const override { return static_cast<bool>(expression); }
    std::string sql_display() const override {
        load();
        if (!current) return "NULL";
        return detail::to_sql_text(Ops::sql_display(*current));
    }
    detail::expression const& get_expression_raw() const override {
        if (!expression) raise_error("expression not set");
        return *expression;
    }
    // Returns the size of the bound value for types that have size(), and 0 for NULL and for types
    // without it. A three-character string in storage form therefore gives 3, an integer 0.
    std::size_t bind(sqlite::stmt& s, int index) const override {
        // Checked before load(), so that a value neither set nor available from a row raises this
        // error instead of being looked up.
        if (!is_available()) raise_error("no value available to bind");
        load();
        if (!current) {
            sqlite::bind_null(s, index);
            return 0;
        }
        // The const reference keeps a temporary returned by to_db alive to the end of the
        // function, past both the bind and the size query.
        auto const& stored = Ops::to_db(*current);
        Ops::bind(s, index, stored);
        if constexpr (requires { stored.size(); })
            return stored.size();
        else
            return 0;
    }
    // Forgets the cached value and the expression but keeps the rows, so the next read converts
    // again from whichever row is current.
    void clear() override {
        expression.reset();
        current_loaded = false;
        current.reset();
    }
    void clear_row_vector() override {
        clear();
        row_presence.clear();
        row_values.clear();
    }
    void push_row_value(sqlite::stmt const& s, unsigned int index) override {
        // A NULL also gets a default-constructed slot, because both vectors are indexed by the
        // same row number. Rows 7, NULL, 9 give presence true, false, true, with 9 still at index
        // 2.
        row_values.emplace_back();
        if (sqlite::column_is_null(s, static_cast<int>(index))) {
            row_presence.push_back(false);
        } else {
            row_presence.push_back(true);
            Ops::read(row_values.back(), s, static_cast<int>(index));
        }
    }
    // Converts the current row's value.
    void set_value_from_row_vector() const {
        // Const because reads trigger it: it changes only the cache. NULL is cached too, as an
        // empty current with current_loaded set, so it is not looked up again.
        unsigned const row = current_row();
        if (row_presence[row])
            current = Ops::from_db(row_values[row]);
        else
            current.reset();
        current_loaded = true;
    }

    std::vector<storage_type> row_values;
    mutable boost::optional<value_type> current;
    boost::optional<expression_type> expression;

  protected:
    void load() const {
        if (!current_loaded) set_value_from_row_vector();
    }
};

namespace detail {

// Adds the pending-write state. A value to write is marked by value_set and an expression to write
// by the expression itself; each setter drops the other, so the last call wins.
template <class Ops> class column_value_base : public scalar_value<Ops> {
  public:
    using value_type = typename Ops::value_type;
    using storage_type = typename Ops::storage_type;
    using scalar_value<Ops>::scalar_value;

    void set(value_type const& v) {
        this->expression.reset();
        this->current = v;
        // Without this flag the next load() would overwrite the new value with that of the row.
        this->current_loaded = true;
        value_set = true;
        this->set_dirty();
    }
    // The next UPDATE assigns the expression to the column.
    void set_expression(typename Ops::expression_type const& e) {
        // After set(5) and then this call, is_set() is false and is_set_expression() true, so the
        // 5 no longer counts as the value to write.
        value_set = false;
        this->expression = e;
        this->set_dirty();
    }

    // A value set by the program is available even where no row was loaded, as before an INSERT.
    bool is_available() const override { return value_set || scalar_value_base::is_available(); }
    bool is_set() const override { return value_set; }
    // Takes over a row id as the column's value without marking it as set, so it does not count as
    // a pending change. A value set by the program is refused instead of being replaced.
    void set_rowid(long long rowid) override {
        if (value_set) this->raise_error("rowid cannot overwrite set value");
        if constexpr (std::is_arithmetic_v<storage_type>) {
            this->expression.reset();
            // numeric_cast throws when the id does not fit the storage type: 300 is refused for an
            // unsigned 8-bit type, not cut to 44.
            this->current = Ops::from_db(boost::numeric_cast<storage_type>(rowid));
            this->current_loaded = true;
        } else {
            this->raise_error("cannot set column to rowid (type mismatch)");
        }
    }
    // Ends the pending state but leaves current and current_loaded alone, so the value just
    // written can still be read.
    void commit() override {
        this->expression.reset();
        value_set = false;
    }
    void clear() override {
        scalar_value<Ops>::clear();
        value_set = false;
    }

    bool value_set = false;
};

} // namespace detail

// The value object of a column; a NOT NULL column's cannot be set to NULL.
template <class Ops, bool NotNull> class column_value : public detail::column_value_base<Ops> {
  public:
    using detail::column_value_base<Ops>::column_value_base;
};

// The nullable case. set_null and the setters taking something that may be NULL exist only here,
// so calling set_null() on a NOT NULL column fails to compile.
template <class Ops> class column_value<Ops, false> : public detail::column_value_base<Ops> {
  public:
    using value_type = typename Ops::value_type;
    using detail::column_value_base<Ops>::column_value_base;
    using detail::column_value_base<Ops>::set;

    void set_null() {
        this->set_dirty();
        // An empty current together with current_loaded and value_set means "write NULL"; without
        // value_set it would be merely a NULL that was read.
        this->current.reset();
        this->current_loaded = true;
        this->value_set = true;
        this->expression.reset();
    }
    // Goes through value_type, so an optional of another type works if value_type can be
    // constructed from it.
    template <class X> void set(boost::optional<X> const& v) {
        if (v)
            this->set(value_type(*v));
        else
            set_null();
    }
    // Copies the value, not the state: an expression pending in the other object is not taken
    // over.
    void set(scalar_value<Ops> const& other) {
        if (other.is_null())
            set_null();
        else
            this->set(other.get());
    }
};

// Being also the expression type of its Ops, a column can stand directly in conditions. The
// not_null bit of Flags picks the value object at compile time.
template <class T, int Flags = 0, class Ops = type_ops<T>>
class column : public detail::column_base, public Ops::expression_type {
  public:
    using value_type = T;
    using ops = Ops;
    using value_object = column_value<Ops, (Flags & not_null) != 0>;

    column(dba::table* t, std::string const& name, std::string const& default_text = std::string())
        : detail::column_base(t, name, detail::column_type<typename Ops::storage_type>::type(), default_text,
                              Flags),
          value_(this) {}

    std::type_info const& type() const override { return typeid(T); }
    detail::scalar_value_base& value_base() override { return value_; }
    detail::scalar_value_base const& value_base() const override { return value_; }

    // The condition that addresses the current value: " IS NULL" for NULL, else " = " and its literal.
    sql_boolean testForValue() const {
        boost::optional<T> const& v = value_;
        // Comparing with " = " would never be true for NULL in SQL, so NULL needs its own test.
        if (!v) return this->isNull();
        detail::atom_list atoms = this->get_expression() + " = ";
        // The atom carries both the literal text and the value for binding. For a value of 5 the
        // condition is the column's expression, " = " and this atom.
        atoms.push_back(
            detail::value_atom(detail::to_sql_text(Ops::sql_literal(*v)), detail::bound_of<Ops>(*v)));
        return sql_boolean(std::move(atoms), this->tables);
    }

    value_object& value() { return value_; }
    value_object const& value() const { return value_; }
    T const& get() const { return value_.get(); }
    bool is_null() const { return value_.is_null(); }
    T get_value_or(T const& fallback) const { return value_.get_value_or(fallback); }
    operator boost::optional<T> const&() const { return value_; }
    template <class X> void set(X const& v) { value_.set(v); }
    void set_null() { value_.set_null(); }

  private:
    value_object value_;
};

namespace detail {

// Holds a plain scalar_value, so a result can be read like a column's but offers no set().
template <class T, aggregates Kind, class Ops>
class aggregate_type : public aggregate_base, public Ops::expression_type {
  public:
    using value_type = T;
    using ops = Ops;

    aggregate_type(dba::table& t, selectable const& c) : aggregate_base(t, &c, Kind), value_(this) {}

    std::type_info const& type() const override { return typeid(T); }
    scalar_value_base& value_base() override { return value_; }
    scalar_value_base const& value_base() const override { return value_; }

    scalar_value<Ops>& value() { return value_; }
    T const& get() const { return value_.get(); }
    bool is_null() const { return value_.is_null(); }

  private:
    scalar_value<Ops> value_;
};

} // namespace detail

// An aggregate over a column, computed in the column's table or in another table of the same view.
template <class T, aggregates Kind, class Ops = type_ops<T>>
class aggregate : public detail::aggregate_type<T, Kind, Ops> {
  public:
    // Uses the column's own table, so the column must already belong to one: the pointer is
    // dereferenced here.
    explicit aggregate(detail::column_base const& c)
        : detail::aggregate_type<T, Kind, Ops>(*c.get_table(), c) {}
    aggregate(dba::table& t, detail::selectable const& c) : detail::aggregate_type<T, Kind, Ops>(t, c) {}
};

// Declared without a body; only the bool specialization below is defined, so another result type
// does not compile.
template <class T, class Ops = type_ops<T>> class function;

// A computed boolean column: the condition, selected under the function's name.
template <class Ops> class function<bool, Ops> : public detail::function_base, public sql_boolean {
  public:
    // Takes its tables from the condition, and keeps a copy of the condition for rendering the
    // select list.
    function(dba::table& t, sql_boolean const& condition)
        : detail::function_base(t, condition.tables), condition_(condition), value_(this) {}

    // Gives the same text whatever the argument: the rendered condition, " AS " and the name under
    // which the result is selected.
    std::string select_expression(bool = false) const override {
        return condition_.render(nullptr, "") + " AS " + name;
    }
    std::type_info const& type() const override { return typeid(bool); }
    detail::scalar_value_base& value_base() override { return value_; }
    detail::scalar_value_base const& value_base() const override { return value_; }

    bool get() const { return value_.get(); }
    bool is_null() const { return value_.is_null(); }

  private:
    sql_boolean condition_;
    scalar_value<Ops> value_;
};

} // namespace dba
