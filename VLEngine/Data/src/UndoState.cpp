/*
 * Records how database changes are undone and replays such records in one transaction. A record
 * names its connection, functions and holds by number, so it can travel as JSON without pointers;
 * undo_state keeps the tables that execute uses to turn the numbers back into objects. Recording
 * fills the tables, to_json writes the operations last first, and execute runs them in that
 * written order. The tables are shared by the records of one undo_state and guarded by its mutex.
 */
#include "Data/UndoState.hpp"

#include <random>
#include <stdexcept>
#include <utility>

#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"

namespace Data {

namespace {

// Offsets leave 2^52 ids of room below the limit, far more than a session can use.
constexpr long long offset_range = 1LL << 52;

// With a random start, two undo_state objects are unlikely to give out the same ids, so a record
// that reaches the wrong one is most likely refused and does not run some other function.
long long random_offset() {
    std::random_device rd;
    std::uniform_int_distribution<long long> pick(1, offset_range);
    return pick(rd);
}

[[noreturn]] void invalid_operation() {
    throw std::invalid_argument("invalid undo operation");
}

} // namespace

template <class Function> class undo_state::undo_fn_void : public undo_fn_base {
  public:
    explicit undo_fn_void(Function f) : f_(f) {}
    boost::shared_ptr<const void> operator()(dba::unique_transaction const& t,
                                             json::value const& argument) const override {
        // Decided at compile time: a transaction_function gets the transaction itself, a
        // db_function just its database.
        if constexpr (std::is_same_v<Function, transaction_function>)
            f_(t, argument);
        else
            f_(t.db(), argument);
        // An empty pointer tells execute that there is nothing to keep.
        return {};
    }

  private:
    Function f_;
};

// Wraps a function whose result must outlive the replay: execute puts it into kept_results, where
// it stays until the undo_state is destroyed.
class undo_state::undo_fn_ret : public undo_fn_base {
  public:
    explicit undo_fn_ret(ret_function f) : f_(f) {}
    boost::shared_ptr<const void> operator()(dba::unique_transaction const& t,
                                             json::value const& argument) const override {
        return f_(t.db(), argument);
    }

  private:
    ret_function f_;
};

struct undo_state::internal {
    using connection_ptr = boost::weak_ptr<dba::db_sqlite::connection>;

    long long next_id = 0;
    std::map<long long, connection_ptr> connections;
    // The weak pointers do not keep a connection open. owner_less compares owners and not
    // addresses, so the order holds after a connection is gone, and a new connection is not taken
    // for an old one.
    std::map<connection_ptr, long long, boost::owner_less<connection_ptr>> connection_ids;
    std::map<long long, std::shared_ptr<undo_fn_base>> functions;
    std::map<long long, hold_function> hold_functions;
    std::map<hold_function, long long> hold_function_ids;
    std::map<long long, delete_handle> holds;
    std::vector<boost::shared_ptr<const void>> kept_results;

    // One counter serves databases, functions and holds, so no id is in two tables. That lets
    // execute look for an operation's id among the functions first and the hold functions second.
    // max_id itself can still be given out; the next call throws.
    long long new_id() {
        if (next_id >= max_id) throw std::length_error("undo state: ids exhausted");
        return ++next_id;
    }
};

undo_state::undo_state() : undo_state(random_offset()) {}

undo_state::undo_state(long long first_id) {
    if (first_id < 1 || first_id > max_id) throw std::invalid_argument("undo state: first id out of range");
    lock_type lock(mutex_);
    internal_(lock) = std::make_unique<internal>();
    // next_id is the last id given out, hence one less: with a first id of 5 it starts at 4, and
    // the first new_id returns 5.
    internal_(lock)->next_id = first_id - 1;
}

undo_state::~undo_state() {
    // Holds and kept results go here, outside the lock: their release may purge rows, which takes the
    // connection's own locks.
    std::unique_ptr<internal> gone;
    {
        lock_type lock(mutex_);
        gone = std::move(internal_(lock));
    }
}

// Gives a connection the same id each time, and a new one on first sight. The lock parameter shows
// that the caller holds the mutex.
long long undo_state::database_id(lock_type const& lock, dba::db_sqlite const& db) {
    if (!db) throw std::logic_error("undo record: no database");
    internal& in = *internal_(lock);
    internal::connection_ptr weak(db.state);
    auto it = in.connection_ids.find(weak);
    if (it != in.connection_ids.end()) return it->second;
    long long id = in.new_id();
    in.connection_ids.emplace(weak, id);
    in.connections.emplace(id, weak);
    return id;
}

// Gives out a new id on each call, even for a function recorded before, whereas hold_function_id
// reuses the id of an equal function.
long long undo_state::function_id(lock_type const& lock, std::shared_ptr<undo_fn_base> fn) {
    internal& in = *internal_(lock);
    long long id = in.new_id();
    in.functions.emplace(id, std::move(fn));
    return id;
}

long long undo_state::hold_function_id(lock_type const& lock, hold_function f) {
    internal& in = *internal_(lock);
    auto it = in.hold_function_ids.find(f);
    if (it != in.hold_function_ids.end()) return it->second;
    long long id = in.new_id();
    in.hold_function_ids.emplace(f, id);
    in.hold_functions.emplace(id, f);
    return id;
}

long long undo_state::new_hold(lock_type const& lock, delete_handle const& handle) {
    internal& in = *internal_(lock);
    long long id = in.new_id();
    in.holds.emplace(id, handle);
    return id;
}

undo_state::record::record(undo_state& state) : state_(state) {}

void undo_state::record::append(dba::db_sqlite const& db, std::shared_ptr<undo_fn_base> fn,
                                json::value const& argument) {
    lock_type lock(state_.mutex_);
    long long db_id = state_.database_id(lock, db);
    // A record is replayed in one transaction, so its first operation settles the database. 0
    // means none yet, and no real id is 0. The check comes before the push, so a refused operation
    // leaves the record as it was.
    if (db_id_ != 0 && db_id_ != db_id)
        throw std::logic_error("cannot mix operations from different databases");
    db_id_ = db_id;
    long long fn_id = state_.function_id(lock, std::move(fn));
    operations_.push_back(json::array{json::value(fn_id), argument});
}

void undo_state::record::record_op(dba::db_sqlite const& db, json::value const& argument, db_function f) {
    append(db, std::make_shared<undo_fn_void<db_function>>(f), argument);
}

void undo_state::record::record_op(dba::db_sqlite const& db, json::value const& argument,
                                   transaction_function f) {
    append(db, std::make_shared<undo_fn_void<transaction_function>>(f), argument);
}

void undo_state::record::record_op_with_hold(dba::db_sqlite const& db, json::value const& argument,
                                             ret_function f) {
    append(db, std::make_shared<undo_fn_ret>(f), argument);
}

// The operation's argument is the number of the hold. The handle itself stays in the state's
// table, where it keeps its rows from being purged until a replay uses it up or the state goes.
void undo_state::record::add_operation(dba::db_sqlite const& db, delete_handle const& handle,
                                       hold_function f) {
    lock_type lock(state_.mutex_);
    long long db_id = state_.database_id(lock, db);
    if (db_id_ != 0 && db_id_ != db_id)
        throw std::logic_error("cannot mix operations from different databases");
    db_id_ = db_id;
    long long fn_id = state_.hold_function_id(lock, f);
    long long hold_id = state_.new_hold(lock, handle);
    operations_.push_back(json::array{json::value(fn_id), json::value(hold_id)});
}

json::value undo_state::record::to_json() const {
    json::array ops;
    // Changes are undone last first: operations recorded as a, b, c are written as c, b, a.
    for (auto it = operations_.rbegin(); it != operations_.rend(); ++it)
        ops.push_back(*it);
    json::object o;
    o["db"] = json::value(db_id_);
    o["ops"] = json::value(std::move(ops));
    return json::value(std::move(o));
}

void undo_state::execute(json::value const& record_json) {
    json::object const& o = record_json.get<json::object>();
    long long db_id = o["db"].get<long long>();
    json::array const& ops = o["ops"].get<json::array>();
    // Comes before the database is looked up, so a record without operations, whose database id is
    // still 0, is accepted and does nothing.
    if (ops.empty()) return;

    std::unique_ptr<dba::db_sqlite> db;
    {
        lock_type lock(mutex_);
        internal& in = *internal_(lock);
        auto it = in.connections.find(db_id);
        if (it == in.connections.end()) throw std::invalid_argument("invalid undo record");
        db = std::make_unique<dba::db_sqlite>(it->second);
    }

    // Holds taken out by this replay; they go back unless the transaction commits. Declared before the
    // transaction so that its rollback runs while the handles still keep their rows.
    std::vector<std::pair<long long, delete_handle>> used_holds;
    // Takes the mutex itself. In the catch block the loop's lock has already been released, as the
    // exception has left that scope.
    auto put_back = [&] {
        lock_type lock(mutex_);
        internal& in = *internal_(lock);
        for (auto& [id, handle] : used_holds)
            in.holds.emplace(id, std::move(handle));
        used_holds.clear();
    };
    try {
        dba::unique_transaction transaction(*db);
        {
            // Held for the whole loop, the called functions included, so other threads that record
            // on this object wait until the operations have run.
            lock_type lock(mutex_);
            internal& in = *internal_(lock);
            for (json::value const& op_value : ops) {
                json::array const& op = op_value.get<json::array>();
                if (op.size() < 2) invalid_operation();
                long long id = op[0].get<long long>();
                if (auto f = in.functions.find(id); f != in.functions.end()) {
                    boost::shared_ptr<const void> result = (*f->second)(transaction, op[1]);
                    if (result) in.kept_results.push_back(std::move(result));
                } else if (auto h = in.hold_functions.find(id); h != in.hold_functions.end()) {
                    long long hold_id = op[1].get<long long>();
                    auto held = in.holds.find(hold_id);
                    if (held == in.holds.end()) invalid_operation();
                    // The handle is copied before its table entry goes, so the rows are held
                    // throughout. Removing the entry makes a hold usable once: a record that names
                    // it twice fails as invalid.
                    used_holds.emplace_back(held->first, held->second);
                    in.holds.erase(held);
                    h->second(transaction.db(), used_holds.back().second);
                } else {
                    invalid_operation();
                }
            }
        }
        transaction.commit();
    } catch (...) {
        // With the holds back under their old ids, the same record can be executed again.
        put_back();
        throw;
    }
    // Committed: the undeleted rows are live again, so their handles purge nothing when they go.
    used_holds.clear();
}

} // namespace Data
