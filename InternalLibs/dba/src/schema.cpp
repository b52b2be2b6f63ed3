// Schema statements of a declared table, the statement executor, the connection's table registry and
// schema steps, the catalogue test and the user version.

#include <map>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "connection.hpp"
#include "dba/detail/transaction_internal.hpp"
#include "dba/query.hpp"
#include "dba/sqlite_master.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"
#include "statement_cache.hpp"

namespace dba {

using applog::log_level;
using column_base = detail::column_base;

namespace {

constexpr char LF = '\n';
constexpr char TAB = '\t';

// The prefix marks indexes managed here; indexSQL finds the existing ones by it.
std::string const index_prefix = "dba_index_";
std::string const trigger_prefix = "dba_trig_";

// The abort of a trigger for the verb: the statement fails with a constraint error naming the table.
std::string abort_text(char const* verb, std::string const& table_name) {
    // The caller appends a WHERE, so the SELECT raises only when that condition holds. ABORT
    // undoes the failed statement but leaves the transaction open.
    return std::string("SELECT RAISE(ABORT,") + " '" + verb + " on table \"" + table_name +
           "\" violates foreign key constraint')";
}

std::string const& table_of(column_base const& c) {
    // The bare name, not the qualified one: SQLite rejects a schema in front of the table that a
    // statement inside a trigger changes.
    return c.get_table()->table_name();
}

std::string key_column_name(dba::table const& t) {
    // Gives an empty string for a table without a key, and only the first column of a compound
    // key.
    auto const key = t.primaryKey();
    return key.empty() ? std::string() : key.front()->column_name;
}

// The check lines of the references of column c for the verb.
void reference_lines(std::string& body, column_base const& c, char const* verb, std::string const& t) {
    for (auto const& r : c.references) {
        std::string const& o = r.column->column_name;
        std::string const& R = table_of(*r.column);
        body += TAB;
        body += abort_text(verb, t);
        // For a not_null column a NULL finds no referenced row and so aborts as well. A nullable
        // column gets an extra test that lets NULL pass unchecked.
        if (c.flags & not_null)
            body += " WHERE (SELECT " + o + " FROM " + R + " WHERE " + o + " = NEW." + c.column_name +
                    ") IS NULL;";
        else
            body += " WHERE NEW." + c.column_name + " IS NOT NULL AND (SELECT " + o + " FROM " + R +
                    " WHERE " + o + " = NEW." + c.column_name + ") IS NULL;";
        body += LF;
    }
}

// Adds to or subtracts from the counter k in the row whose key equals the value of c, for example
// UPDATE users SET n = n + 1 WHERE id = NEW.user. A NULL value matches no row and counts nowhere.
// The table of k must have a primary key, or the WHERE has no column.
void counter_line(std::string& body, column_base const& c, column_base const& k, char const* op,
                  char const* row) {
    std::string const& K = table_of(k);
    std::string const kp = key_column_name(*k.get_table());
    body += TAB;
    body += "UPDATE " + K + " SET " + k.column_name + " = " + k.column_name + " " + op + " 1 WHERE " + kp +
            " = " + row + c.column_name + ";";
    body += LF;
}

std::string trigger(std::string const& schema, std::string const& name, std::string const& event,
                    std::string const& table_name, std::string const& body) {
    // With neither BEFORE nor AFTER in the text SQLite takes BEFORE, so the checks and the changes
    // to other tables run ahead of the change to the row itself.
    return "CREATE TRIGGER " + schema + "." + trigger_prefix + name + " " + event + " ON " + table_name + LF +
           "BEGIN" + LF + body + "END;" + LF;
}

// Index and trigger names read back from a file are outside input: a name that is not a plain
// identifier is quoted, so it can only ever name the object that carries it.
std::string object_name_sql(std::string const& name) {
    if (is_plain_identifier(name)) return name;
    std::string out = "\"";
    for (char c : name) {
        out += c;
        // A quote inside the name is doubled, so a"b becomes "a""b".
        if (c == '"') out += '"';
    }
    return out + "\"";
}

} // namespace

std::string master_table_name(std::string const& schema) {
    // SQLite keeps the catalogue of temporary objects under a name of its own.
    if (schema == "temp") return "temp.sqlite_temp_master";
    return schema + ".sqlite_master";
}

sqlite_master::sqlite_master(db_sqlite const& db, std::string const& schema)
    : table(master_table_name(schema), db) {}

unsigned table::exec(std::string const& sql) {
    throw_if_not_unique_transaction();
    // An ordinary case: the SQL builders return an empty string when there is nothing to change,
    // and their result is passed straight in.
    if (sql.empty()) {
        APPLOG(log_level::debug) << base_name() << "EMPTY EXEC";
        return 0;
    }
    // While somebody holds the counter, the affected rows are added to it and the statement is
    // logged at debug only; without one it is logged at info.
    boost::shared_ptr<unsigned long> const counter = rows_affected_counter_.lock();
    log_level const level = counter ? log_level::debug : log_level::info;
    APPLOG(level) << base_name() << "EXEC " << sql;
    unsigned const n = static_cast<unsigned>(connection().current_write_handle().exec(sql));
    APPLOG(level) << base_name() << n << " rows affected";
    if (counter) *counter += n;
    return n;
}

unsigned table::exec(sqlite::stmt const& statement, std::string const& log_text) {
    return exec_statement(statement, [&] { return log_text; });
}

unsigned table::exec_statement(sqlite::stmt const& statement, detail::log_text_fn log_text) {
    throw_if_not_unique_transaction();
    return exec_statement(connection().current_write_handle(), statement, log_text);
}

// This overload takes the handle from its caller and does not check for a unique transaction
// itself; the one above does so before calling it.
unsigned table::exec_statement(detail::write_handle& handle, sqlite::stmt const& statement,
                               detail::log_text_fn log_text) {
    boost::shared_ptr<unsigned long> const counter = rows_affected_counter_.lock();
    log_level const level = counter ? log_level::debug : log_level::info;
    for (applog::logger l(level); l;) {
        // log_text is called only inside the loop, so a long text is built only when the logger is
        // active for this level.
        l() << base_name() << "EXEC " << log_text();
        l.flush();
    }
    unsigned const n = static_cast<unsigned>(handle.execDML(statement));
    APPLOG(level) << base_name() << n << " rows affected";
    if (counter) *counter += n;
    return n;
}

unsigned table::exec_bound(detail::bound_sql const& sql, detail::log_text_fn log_text) {
    throw_if_not_unique_transaction();
    return exec_bound(connection().current_write_handle(), sql, log_text);
}

unsigned table::exec_bound(detail::write_handle& handle, detail::bound_sql const& sql,
                           detail::log_text_fn log_text) {
    // One hold of the connection's mutex for the statement's calls, from taking it to its reset.
    sqlite::connection_lock held(handle.db);
    // Declared after held, and so destroyed before it: the statement is given back while the mutex
    // is still held.
    detail::cached_statement cached(handle, sql);
    boost::shared_ptr<unsigned long> const counter = rows_affected_counter_.lock();
    log_level const level = counter ? log_level::debug : log_level::info;
    for (applog::logger l(level); l;) {
        l() << base_name() << "EXEC " << log_text();
        l.flush();
    }
    if (cached.first_step()) throw logic_error("execDML returned rows");
    // Read under the same hold of the mutex, because another statement on this connection would
    // overwrite the count.
    unsigned const n = static_cast<unsigned>(sqlite::changes(handle.db));
    APPLOG(level) << base_name() << n << " rows affected";
    if (counter) *counter += n;
    return n;
}

std::string table::createTableSQL() const {
    auto const key = primaryKey();
    std::string out = "CREATE TABLE " + qualified_table_name() + "(" + LF;
    bool first = true;
    for (auto const* c : column_list_) {
        if (!first) out += std::string(",") + LF;
        first = false;
        out += TAB + c->column_name + TAB + c->sql_type;
        // A key of one column is written with the column, the only place where SQLite accepts
        // AUTOINCREMENT. Such a column gets no DEFAULT.
        if (key.size() == 1 && key.front() == c) {
            out += " PRIMARY KEY";
            if (c->flags & autoincrement) out += " AUTOINCREMENT";
        } else if (!c->default_text.empty()) {
            out += " DEFAULT " + c->default_text;
        }
    }
    // A compound key becomes a clause of its own after the columns, such as PRIMARY KEY (a,b), and
    // its columns keep their defaults.
    if (key.size() >= 2) {
        out += std::string(",") + LF + TAB + "PRIMARY KEY (";
        for (std::size_t i = 0; i < key.size(); ++i)
            out += (i ? "," : "") + key[i]->column_name;
        out += std::string(")") + LF;
    }
    out += std::string(");") + LF;
    return out;
}

void table::createTable() {
    exec(createTableSQL());
    // Cached statements were prepared against the old schema, so the cache is emptied after the
    // change; the other schema steps do the same.
    connection().state->statement_cache.clear();
}

bool table::tableExists() const {
    return connection().table_exists(schema_, name_);
}

bool table::columnExists(column_base const& c) const {
    shared_transaction t(connection());
    try {
        // The statement is only compiled, never stepped; a column that does not exist already
        // fails there. Any SQLite error counts as a missing column, a missing table included.
        t.read_handle().prepare("SELECT " + c.column_name + " FROM " + qualified_table_name() +
                                " WHERE 0=1;");
        return true;
    } catch (sqlite::exception const&) {
        return false;
    }
}

std::string table::addColumnSQL(column_base const& c) const {
    if (c.get_table() != this) raise_error("cannot add column from different table");
    std::string out =
        "ALTER TABLE " + qualified_table_name() + " ADD COLUMN " + c.column_name + " " + c.sql_type;
    // Rows already in the table take this default for the new column, or NULL when there is none.
    if (!c.default_text.empty()) out += " DEFAULT " + c.default_text;
    return out + ";";
}

// Only adds. Columns in the file that are no longer declared stay, and a changed type or default
// of an existing column goes unnoticed.
void table::addColumns() {
    bool added = false;
    for (auto const* c : column_list_)
        if (!columnExists(*c)) {
            exec(addColumnSQL(*c));
            added = true;
        }
    if (added) connection().state->statement_cache.clear();
}

void table::updateTable() {
    if (tableExists())
        addColumns();
    else
        createTable();
}

// Makes the same decisions as updateTable but returns the SQL instead of running it.
std::string table::updateTableSQL() const {
    if (!tableExists()) return createTableSQL();
    std::string out;
    for (auto const* c : column_list_)
        if (!columnExists(*c)) out += addColumnSQL(*c) + LF;
    return out;
}

// Compares the declared indexes with those in the catalogue: missing ones are created, and
// whatever is left in existing at the end is dropped.
std::string table::indexSQL() const {
    std::set<std::string> existing;
    {
        sqlite_master m(connection(), schema_);
        // Only names that fit the prefix pattern are fetched, so indexes named differently are
        // never dropped here.
        existing = query_set(m.name, m.type == std::string("index") && m.tbl_name == name_ &&
                                         m.name.like(index_prefix + name_ + "__%"));
    }
    std::string const key = key_column_name(*this);
    std::string out;
    for (auto const* c : column_list_) {
        // The key already has an index of its own. For a compound key this skips only the first
        // column, which that index can serve by itself.
        if (c->column_name == key || (c->flags & no_index)) continue;
        // Both ends of a reference are indexed, because the triggers search the referenced column
        // on insert and update and the referencing column on update and delete.
        bool const wanted = !c->references.empty() || !c->referenced_by.empty() ||
                            (c->flags & unique_index) || (c->flags & indexed);
        if (!wanted) continue;
        std::string const index_name = index_prefix + name_ + "__" + c->column_name;
        // erase returns 1 when the index exists: it need not be created, and it leaves the set of
        // those to drop. Only the name is compared.
        if (existing.erase(index_name)) continue;
        out += std::string("CREATE") + ((c->flags & unique_index) ? " UNIQUE" : "") + " INDEX " + schema_ +
               "." + index_name + " ON " + name_ + "(" + c->column_name + ");" + LF;
    }
    // What remains belongs to columns that are gone or no longer want an index. These names come
    // from the file, hence the quoting.
    for (auto const& name : existing)
        out += "DROP INDEX " + schema_ + "." + object_name_sql(name) + ";" + LF;
    return out;
}

void table::updateIndexes() {
    exec(indexSQL());
    connection().state->statement_cache.clear();
}

std::string table::dropTriggersSQL() const {
    std::set<std::string> names;
    {
        sqlite_master m(connection(), schema_);
        // Takes all triggers on the table, whatever their names, so one added by other means is
        // dropped too.
        names = query_set(m.name, m.type == std::string("trigger") && m.tbl_name == name_);
    }
    std::string out;
    for (auto const& name : names)
        out += "DROP TRIGGER " + schema_ + "." + object_name_sql(name) + ";" + LF;
    return out;
}

// Collects up to one insert trigger, one update trigger for each column and one delete trigger.
// They enforce references, pass changes on to referencing tables and keep counters; a trigger
// whose body would be empty is left out.
std::string table::triggerSQL() const {
    std::string insert_body;
    for (auto const* c : column_list_) {
        reference_lines(insert_body, *c, "insert", name_);
        for (auto const& k : c->counters)
            counter_line(insert_body, *c, *k.column, "+", "NEW.");
    }
    std::map<std::string, std::string> update_bodies;
    for (auto const* c : column_list_) {
        // Such columns get no update trigger at all, so neither checks nor counters react to a
        // change of them.
        if (c->flags & const_column) continue;
        std::string body;
        reference_lines(body, *c, "update", name_);
        for (auto const& r : c->referenced_by) {
            std::string const& x = r.column->column_name;
            std::string const& X = table_of(*r.column);
            body += TAB;
            // Decides what happens to rows that still hold the old value: cascade gives them the
            // new one, set_null clears them. Everything else, automatic included, aborts if such a
            // row exists.
            switch (r.on_update) {
            case column_base::cascade:
                body += "UPDATE " + X + " SET " + x + " = NEW." + c->column_name + " WHERE " + x + " = OLD." +
                        c->column_name + ";";
                break;
            case column_base::set_null:
                body += "UPDATE " + X + " SET " + x + " = NULL WHERE " + x + " = OLD." + c->column_name + ";";
                break;
            case column_base::restrict:
            case column_base::automatic:
            default:
                body += abort_text("update", name_) + " WHERE (SELECT " + x + " FROM " + X + " WHERE " + x +
                        " = OLD." + c->column_name + ") IS NOT NULL;";
                break;
            }
            body += LF;
        }
        // Moves the count from the old target to the new one: when the value goes from 3 to 5, row
        // 5 gains one and row 3 loses one. The trigger also fires when the value is set to itself,
        // and then the two lines cancel out.
        for (auto const& k : c->counters) {
            counter_line(body, *c, *k.column, "+", "NEW.");
            counter_line(body, *c, *k.column, "-", "OLD.");
        }
        if (!body.empty()) update_bodies[c->column_name] += body;
    }
    std::string delete_body;
    for (auto const* c : column_list_) {
        for (auto const& r : c->referenced_by) {
            std::string const& x = r.column->column_name;
            std::string const& X = table_of(*r.column);
            delete_body += TAB;
            // The same choice for a deleted row, except that cascade deletes the referencing rows;
            // their own delete triggers then carry it further.
            switch (r.on_delete) {
            case column_base::cascade:
                delete_body += "DELETE FROM " + X + " WHERE " + x + " = OLD." + c->column_name + ";";
                break;
            case column_base::set_null:
                delete_body +=
                    "UPDATE " + X + " SET " + x + " = NULL WHERE " + x + " = OLD." + c->column_name + ";";
                break;
            case column_base::restrict:
            case column_base::automatic:
            default:
                delete_body += abort_text("delete", name_) + " WHERE (SELECT " + x + " FROM " + X +
                               " WHERE " + x + " = OLD." + c->column_name + ") IS NOT NULL;";
                break;
            }
            delete_body += LF;
        }
        // The deleted row no longer counts for the row it pointed to.
        for (auto const& k : c->counters)
            counter_line(delete_body, *c, *k.column, "-", "OLD.");
    }
    std::string out;
    if (!insert_body.empty()) out += trigger(schema_, name_ + "__insert", "INSERT", name_, insert_body);
    // Each column has its own trigger, named for example dba_trig_orders__update__user, so an
    // update that leaves the column out of its SET list does not run the checks for it.
    for (auto const& [column, body] : update_bodies)
        out += trigger(schema_, name_ + "__update__" + column, "UPDATE OF " + column, name_, body);
    if (!delete_body.empty()) out += trigger(schema_, name_ + "__delete", "DELETE", name_, delete_body);
    return out;
}

void table::updateTriggers() {
    // Dropping has to come first, since the new triggers reuse the old names and CREATE TRIGGER
    // fails on a name that exists.
    exec(dropTriggersSQL());
    exec(triggerSQL());
    connection().state->statement_cache.clear();
}

void table::fillDefaults() {
    for (auto const* c : column_list_)
        if ((c->flags & not_null) && !c->default_text.empty())
            exec("UPDATE " + qualified_table_name() + " SET " + c->column_name + "=" + c->default_text +
                 " WHERE " + c->column_name + " IS NULL;");
}

namespace {

using table_map = std::map<std::string, boost::shared_ptr<table>>;

db_sqlite::connection& schema_open_state(boost::shared_ptr<db_sqlite::connection> const& state) {
    if (!state) throw logic_error("database closed");
    return *state;
}

// Copies of the two maps, so that the steps run without the registry's lock.
std::pair<table_map, table_map> registered(db_sqlite::connection& c) {
    std::lock_guard<std::mutex> l(c.registry_mutex);
    // The copied maps share the table objects, so only the set of entries is frozen, not the
    // tables.
    return {c.tables, c.temporary_tables};
}

void register_in(db_sqlite::connection& c, boost::shared_ptr<table> const& t, bool temporary) {
    APPLOG_ASSERT(t);
    std::string const key = t->qualified_table_name();
    std::lock_guard<std::mutex> l(c.registry_mutex);
    // A qualified name may stand in only one of the two maps. Test and insertion share one lock,
    // so two threads cannot both register it.
    if (c.tables.count(key) || c.temporary_tables.count(key)) throw logic_error("table already exists");
    (temporary ? c.temporary_tables : c.tables).emplace(key, t);
}

// Runs a one-value PRAGMA or count on the read handle of a quiet shared transaction. The result
// shapes that carry no value are logged at WARNING.
template <class Read>
bool single_value(db_sqlite const& db, std::string const& sql, std::string const& what, Read const& read,
                  std::string const* text_parameter = nullptr) {
    shared_transaction t(db, transaction_log::quiet);
    sqlite::stmt s = t.read_handle().prepare(sql);
    if (text_parameter) sqlite::bind_text(s, 1, *text_parameter);
    std::string const& name = db.state->name;
    if (!sqlite::step(s)) {
        APPLOG(log_level::warning) << name << what << "no rows";
        // read was not called, so the caller's variable keeps its starting value: table_exists
        // then answers false and get_user_version 0.
        return false;
    }
    if (sqlite::column_count(s) < 1) {
        APPLOG(log_level::warning) << name << what << "no columns";
        return false;
    }
    // The value has to be taken before the next step, which moves the statement off the row.
    read(s);
    if (sqlite::step(s)) APPLOG(log_level::warning) << name << what << "too many rows";
    return true;
}

} // namespace

void db_sqlite::register_table(boost::shared_ptr<table> const& t) const {
    register_in(schema_open_state(state), t, false);
}

void db_sqlite::register_temporary_table(boost::shared_ptr<table> const& t) const {
    register_in(schema_open_state(state), t, true);
}

boost::shared_ptr<table> db_sqlite::find_table(std::string const& qualified_name) const {
    connection& c = schema_open_state(state);
    std::lock_guard<std::mutex> l(c.registry_mutex);
    if (auto it = c.tables.find(qualified_name); it != c.tables.end()) return it->second;
    if (auto it = c.temporary_tables.find(qualified_name); it != c.temporary_tables.end()) return it->second;
    return {};
}

// Brings the file in line with the registered tables. All tables and indexes come first and the
// triggers last, because a trigger body may name any other registered table and its columns.
void db_sqlite::update_schema() const {
    auto const [tables, temporary] = registered(schema_open_state(state));
    for (auto const& [name, t] : tables) {
        t->updateTable();
        t->updateIndexes();
    }
    for (auto const& [name, t] : temporary) {
        // Created without looking for an existing table, and the SQL has no IF NOT EXISTS, so the
        // temporary tables must not be there yet on this connection.
        t->createTable();
        t->updateIndexes();
    }
    for (auto const& [name, t] : tables)
        t->updateTriggers();
    for (auto const& [name, t] : temporary)
        t->updateTriggers();
}

// The temporary half of update_schema; persistent tables are left alone.
void db_sqlite::create_temporary_tables() const {
    auto const [tables, temporary] = registered(schema_open_state(state));
    for (auto const& [name, t] : temporary) {
        t->createTable();
        t->updateIndexes();
    }
    for (auto const& [name, t] : temporary)
        t->updateTriggers();
}

void db_sqlite::fill_defaults() const {
    auto const [tables, temporary] = registered(schema_open_state(state));
    // Temporary tables are not filled.
    for (auto const& [name, t] : tables)
        t->fillDefaults();
}

bool db_sqlite::table_exists(std::string const& schema, std::string const& table_name) const {
    schema_open_state(state);
    // The schema becomes part of the statement text, where a parameter cannot stand, so it must be
    // a plain identifier. The table name is bound instead.
    if (!is_plain_identifier(schema)) throw logic_error("invalid schema name '" + schema + "'");
    std::string const sql =
        "SELECT COUNT(*) FROM " + master_table_name(schema) + " WHERE type='table' AND name=?";
    // Up to a NUL character, as the name's literal was written.
    std::string const name = table_name.c_str();
    bool exists = false;
    // Counting gives a row even when nothing matches, so a missing table reads as 0 and not as a
    // missing row. Views are not counted.
    single_value(
        *this, sql, "", [&](sqlite::stmt const& s) { exists = sqlite::column_int64(s, 0) > 0; }, &name);
    return exists;
}

int db_sqlite::get_user_version() const {
    connection& c = schema_open_state(state);
    APPLOG(log_level::debug) << c.name << "PRAGMA user_version;";
    int version = 0;
    single_value(*this, "PRAGMA user_version;", "",
                 [&](sqlite::stmt const& s) { version = sqlite::column_int(s, 0); });
    return version;
}

void db_sqlite::set_user_version(int version) const {
    connection& c = schema_open_state(state);
    detail::write_handle& h = current_write_handle();
    std::string const sql = "PRAGMA user_version = " + std::to_string(version) + ";";
    APPLOG(log_level::info) << c.name << sql;
    h.exec(sql);
    // SQLite counts no change for a PRAGMA, so the version is read back to confirm it.
    sqlite::stmt s = h.prepare("PRAGMA user_version;");
    if (!sqlite::step(s) || sqlite::column_int(s, 0) != version)
        throw logic_error("user_version was not set to " + std::to_string(version));
}

void db_sqlite::table_modified(std::string const& qualified_name, std::set<std::string>& visited) const {
    auto t = current_transaction();
    if (!t) return;
    // Recorded before the check of visited, so the transaction learns of the table even when the
    // cascade ends here. An unregistered table is recorded too, but its dependents cannot be
    // followed.
    t->add_modified_table(qualified_name);
    if (visited.count(qualified_name)) return;
    boost::shared_ptr<table> const found = find_table(qualified_name);
    if (!found) {
        APPLOG(log_level::warning) << "table " << qualified_name << " not in table map";
        return;
    }
    // Entered before the cascade starts, so a cycle of tables that comes back to this name stops
    // at the check above.
    visited.insert(qualified_name);
    found->cascadeModified(visited);
}

} // namespace dba
