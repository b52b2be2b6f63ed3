#pragma once

// Per value type: the SQL column type, the storage form in which values are bound and read, the SQL
// literal used inside conditions and the display form used in logs.
//
//   bool, int, unsigned int, unsigned long, long long, enumerations  INTEGER
//   float                                                            FLOAT (REAL affinity)
//   std::string, path, ptime, json::value, json::object, json::array TEXT
//   stdx::binary                                                     BLOB
//
// A time is stored as its ISO basic text without fraction ("20240131T235959"); json values as their
// JSON text. A type of another module gets its type_ops next to it, for example a typed id:
//
//     template <> struct dba::type_ops<AlbumId> : dba::id_type_ops<AlbumId> {};

#include <string>
#include <type_traits>
#include <utility>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "dba/expressions.hpp"
#include "sqlite/db.hpp"
#include "stdext/binary.hpp"
#include "json/value.hpp"

namespace dba {

using literal_pair = std::pair<std::string, bool>;

template <class T, class Enable = void> struct type_ops;

namespace detail {

// The SQL type text of a storage family.
template <class Storage> struct column_type;
template <> struct column_type<int> {
    static std::string type() { return "INTEGER"; }
};
template <> struct column_type<unsigned int> : column_type<int> {};
template <> struct column_type<unsigned long> : column_type<int> {};
template <> struct column_type<long long> : column_type<int> {};
template <> struct column_type<float> {
    static std::string type() { return "FLOAT"; }
};
template <> struct column_type<double> : column_type<float> {};
template <> struct column_type<std::string> {
    static std::string type() { return "TEXT"; }
};
template <> struct column_type<char const*> : column_type<std::string> {};
template <> struct column_type<stdx::binary> {
    static std::string type() { return "BLOB"; }
};

// Integers: bound as 64-bit integers, read with the wrapper's (range-checked) column reader.
template <class T, class Storage> struct integer_ops {
    using value_type = T;
    using storage_type = Storage;
    static void bind(sqlite::stmt const& s, int i, Storage const& v) {
        sqlite::bind_int64(s, i, boost::numeric_cast<long long>(v));
    }
    static void read(Storage& out, sqlite::stmt const& s, int i) { sqlite::column<Storage>(out, s, i); }
    static literal_pair sql_literal(T const& v) { return {std::to_string(static_cast<Storage>(v)), false}; }
    static literal_pair sql_display(T const& v) { return sql_literal(v); }
};

// Text with its full length.
template <class T> struct text_ops {
    using value_type = T;
    using storage_type = std::string;
    using expression_type = sql_string_type<type_ops<T>>;
    static void bind(sqlite::stmt const& s, int i, std::string const& v) { sqlite::bind_text(s, i, v); }
    static void read(std::string& out, sqlite::stmt const& s, int i) { sqlite::column_text(out, s, i); }
    static literal_pair sql_literal(T const& v) { return {type_ops<T>::to_db(v), true}; }
    static literal_pair sql_display(T const& v) { return sql_literal(v); }
};

std::string ptime_to_db(boost::posix_time::ptime const& t);
boost::posix_time::ptime ptime_from_db(std::string const& text);
std::string json_to_db(json::value const& v);
json::value json_from_db(std::string const& text);
json::value json_from_db_expecting(std::string const& text, json::kind expected);
literal_pair json_display(json::value const& v);

} // namespace detail

template <> struct type_ops<bool> {
    using value_type = bool;
    using storage_type = int;
    using expression_type = sql_boolean;
    static int to_db(bool v) { return v ? 1 : 0; }
    static bool from_db(int v) { return v != 0; }
    static void bind(sqlite::stmt const& s, int i, int v) { sqlite::bind_int64(s, i, v); }
    static void read(int& out, sqlite::stmt const& s, int i) { sqlite::column<int>(out, s, i); }
    // Conditions on a boolean column use the column itself; the literal is the stored number.
    static literal_pair sql_literal(bool v) { return {v ? "1" : "0", false}; }
    static literal_pair sql_display(bool v) { return {v ? "TRUE" : "FALSE", false}; }
};

template <class T>
requires(std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long> ||
         std::is_same_v<T, long long>) struct type_ops<T, void> : detail::integer_ops<T, T> {
    using expression_type = sql_number;
    static T to_db(T v) { return v; }
    static T from_db(T v) { return v; }
};

// Enumerations by their number.
template <class E>
requires std::is_enum_v<E>
struct type_ops<E, void> : detail::integer_ops<E, int> {
    using expression_type = sql_number;
    static int to_db(E v) { return static_cast<int>(v); }
    static E from_db(int v) { return static_cast<E>(v); }
};

template <> struct type_ops<float> {
    using value_type = float;
    using storage_type = float;
    using expression_type = sql_number;
    static float to_db(float v) { return v; }
    static float from_db(float v) { return v; }
    static void bind(sqlite::stmt const& s, int i, float v) { sqlite::bind_double(s, i, v); }
    static void read(float& out, sqlite::stmt const& s, int i) { sqlite::column<float>(out, s, i); }
    // The default stream form: at most six significant digits.
    static literal_pair sql_literal(float v) { return {detail::stream_literal(v), false}; }
    static literal_pair sql_display(float v) { return sql_literal(v); }
};

template <> struct type_ops<std::string> : detail::text_ops<std::string> {
    static std::string const& to_db(std::string const& v) { return v; }
    static std::string const& from_db(std::string const& v) { return v; }
    // Bound up to the first NUL character.
    static void bind(sqlite::stmt const& s, int i, std::string const& v) {
        sqlite::bind_text(s, i, v.c_str());
    }
};

template <> struct type_ops<boost::filesystem::path> : detail::text_ops<boost::filesystem::path> {
    static std::string to_db(boost::filesystem::path const& v) { return v.native(); }
    static boost::filesystem::path from_db(std::string const& v) { return boost::filesystem::path(v); }
};

template <> struct type_ops<boost::posix_time::ptime> : detail::text_ops<boost::posix_time::ptime> {
    static std::string to_db(boost::posix_time::ptime const& v) { return detail::ptime_to_db(v); }
    static boost::posix_time::ptime from_db(std::string const& v) { return detail::ptime_from_db(v); }
};

template <> struct type_ops<json::value> : detail::text_ops<json::value> {
    static std::string to_db(json::value const& v) { return detail::json_to_db(v); }
    // Text that is not JSON logs an ERROR line and reads as null.
    static json::value from_db(std::string const& v) { return detail::json_from_db(v); }
    static literal_pair sql_display(json::value const& v) { return detail::json_display(v); }
};

template <> struct type_ops<json::object> : detail::text_ops<json::object> {
    static std::string to_db(json::object const& v) { return detail::json_to_db(json::value(v)); }
    // Another kind logs an ERROR line and throws json::bad_get.
    static json::object from_db(std::string const& v) {
        return detail::json_from_db_expecting(v, json::kind::object).get<json::object>();
    }
    static literal_pair sql_display(json::object const&) { return {"OBJECT", false}; }
};

template <> struct type_ops<json::array> : detail::text_ops<json::array> {
    static std::string to_db(json::array const& v) { return detail::json_to_db(json::value(v)); }
    static json::array from_db(std::string const& v) {
        return detail::json_from_db_expecting(v, json::kind::array).get<json::array>();
    }
    static literal_pair sql_display(json::array const&) { return {"ARRAY", false}; }
};

template <> struct type_ops<stdx::binary> {
    using value_type = stdx::binary;
    using storage_type = stdx::binary;
    using expression_type = sql_string_type<type_ops<stdx::binary>>;
    static stdx::binary const& to_db(stdx::binary const& v) { return v; }
    static stdx::binary const& from_db(stdx::binary const& v) { return v; }
    static void bind(sqlite::stmt const& s, int i, stdx::binary const& v) { sqlite::bind_blob(s, i, v); }
    static void read(stdx::binary& out, sqlite::stmt const& s, int i) {
        sqlite::column<stdx::binary>(out, s, i);
    }
    // Byte ranges take no part in conditions; the literal is SQLite's blob form.
    static literal_pair sql_literal(stdx::binary const& v);
    static literal_pair sql_display(stdx::binary const&) { return {"BLOB", false}; }
};

// The type operations of a typed id: its row number as an INTEGER. The id must be constructible from
// a long long and give it back through static_cast<long long>.
template <class Id> struct id_type_ops {
    using value_type = Id;
    using storage_type = long long;
    using expression_type = sql_key_type<type_ops<Id>>;
    static long long to_db(Id const& v) { return static_cast<long long>(v); }
    static Id from_db(long long v) { return Id(v); }
    static void bind(sqlite::stmt const& s, int i, long long v) { sqlite::bind_int64(s, i, v); }
    static void read(long long& out, sqlite::stmt const& s, int i) { sqlite::column<long long>(out, s, i); }
    static literal_pair sql_literal(Id const& v) { return {std::to_string(to_db(v)), false}; }
    static literal_pair sql_display(Id const& v) { return sql_literal(v); }
};

} // namespace dba
