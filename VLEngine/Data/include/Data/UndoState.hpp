#pragma once

// The undo state of one interface session. Every edit that can be taken back records its reverse in a
// `record`: operations, each a registered function with a json argument, or a hold on soft-deleted
// rows that a hold function undeletes. The record travels to the interface as json ({"db", "ops"}, the
// last recorded operation first); `execute` runs such json in one unique transaction.
//
// Ids (database, function, hold) are valid only in the state that issued them: each state starts its ids
// at its own random offset, below 2^53 so that a JavaScript interface keeps them exactly, so a record
// from another session or an earlier run names nothing here and is refused. A hold used by a replay is
// dropped only once that replay has committed; a failed replay can be run again.
//
//     Data::undo_state::record r(state);
//     r.record_op(db, json::value(args), &undo_rename);
//     reply = r.to_json();
//     ...
//     state.execute(reply);

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "stdext/mutex.hpp"
#include "json/value.hpp"

namespace dba {
class db_sqlite;
class unique_transaction;
} // namespace dba

namespace Data {

class undo_state {
  public:
    using delete_handle = boost::shared_ptr<const std::set<long long>>;
    using db_function = void (*)(dba::db_sqlite const&, json::value const&);
    using transaction_function = void (*)(dba::unique_transaction const&, json::value const&);
    using ret_function = delete_handle (*)(dba::db_sqlite const&, json::value const&);
    using hold_function = void (*)(dba::db_sqlite const&, delete_handle const&);

    // The function kinds an operation calls.
    class undo_fn_base {
      public:
        virtual ~undo_fn_base() = default;
        virtual boost::shared_ptr<const void> operator()(dba::unique_transaction const& t,
                                                         json::value const& argument) const = 0;
    };
    template <class Function> class undo_fn_void;
    class undo_fn_ret;

    class record {
      public:
        explicit record(undo_state& state);
        record(record const&) = delete;
        record& operator=(record const&) = delete;

        // Each fails with std::logic_error "cannot mix operations from different databases" when the
        // record already holds operations of another connection; nothing is appended then.
        void record_op(dba::db_sqlite const& db, json::value const& argument, db_function f);
        void record_op(dba::db_sqlite const& db, json::value const& argument, transaction_function f);
        void record_op_with_hold(dba::db_sqlite const& db, json::value const& argument, ret_function f);
        // Keeps the handle's rows recoverable until the operation runs or the state ends.
        void add_operation(dba::db_sqlite const& db, delete_handle const& handle, hold_function f);

        json::value to_json() const;
        bool empty() const { return operations_.empty(); }
        long long database_id() const { return db_id_; }

      private:
        void append(dba::db_sqlite const& db, std::shared_ptr<undo_fn_base> fn, json::value const& argument);

        undo_state& state_;
        long long db_id_ = 0;
        std::vector<json::value> operations_;
    };

    undo_state();
    // The first id is drawn from `first_id` on (tests); it must stay below 2^53.
    explicit undo_state(long long first_id);
    ~undo_state();
    undo_state(undo_state const&) = delete;
    undo_state& operator=(undo_state const&) = delete;

    // Runs a record's json form in one unique transaction. Fails with json::bad_get for values of the
    // wrong type, std::invalid_argument "invalid undo record" / "invalid undo operation" for ids this
    // state does not have, "database closed" for a closed connection; an operation's own failure passes
    // through. On failure nothing is committed and every hold stays.
    void execute(json::value const& record_json);

    // The largest id a state hands out.
    static constexpr long long max_id = (1LL << 53) - 1;

  private:
    struct lock_tag;
    using mutex_type = boostx::mutex<lock_tag>;
    using lock_type = mutex_type::scoped_lock;

    struct internal;

    long long database_id(lock_type const& lock, dba::db_sqlite const& db);
    long long function_id(lock_type const& lock, std::shared_ptr<undo_fn_base> fn);
    long long hold_function_id(lock_type const& lock, hold_function f);
    long long new_hold(lock_type const& lock, delete_handle const& handle);

    mutex_type mutex_;
    boostx::guarded<std::unique_ptr<internal>, lock_type> internal_;
};

} // namespace Data
