#pragma once
// "temp.background_calls": the stored background calls of the process, one row per call, on a private
// in-memory connection (Logic/BackgroundCall.hpp). A row is unfinished while `call_code` is null; then
// `call_data` holds the call's latest status. Code 0 means success with the result in `call_data`; a
// code above 0 is a failure with its text in `call_data`.
//
// Ids come from AUTOINCREMENT, so an id is never given twice in a process: an old id can never name a
// newer call. `call_local` records whether the local interface started the call; remote sessions see
// only the rows that remote sessions started.

#include <vector>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data::Temp {

class BackgroundCalls : public dba::table {
  public:
    explicit BackgroundCalls(dba::db_sqlite const& db);

    dba::column<CallId, dba::not_null | dba::const_column | dba::autoincrement> callid{this, "callid"};
    dba::column<std::string, dba::not_null | dba::const_column> call_method{this, "call_method"};
    dba::column<json::object, dba::not_null | dba::const_column> call_args{this, "call_args"};
    dba::column<json::value, dba::not_null | dba::const_column> call_extra{this, "call_extra", "'null'"};
    dba::column<long long> call_code{this, "call_code"};
    dba::column<json::value, dba::not_null> call_data{this, "call_data", "'null'"};
    dba::column<bool, dba::not_null | dba::const_column> call_local{this, "call_local", "0"};

    std::vector<column_base*> primaryKey() override { return {&callid}; }

    // Writes the columns set on this object into the row with the id; the number of rows changed.
    // Needs a unique transaction. Values stay out of the log: arguments and results may carry secrets.
    unsigned updateRow(CallId id);
    // Removes the row with the id; needs a unique transaction.
    unsigned deleteRow(CallId id);
    // Removes the row whose id the `callid` column holds now (the row read last).
    unsigned deleteRow();

    // The interface's form of the current row: "id", "method", "args", "extra", "code", and "data" (code
    // null or 0) or "error" (code above 0: the stored text, or "unknown error" when it is no string).
    json::object stored_call() const;
};

} // namespace Data::Temp
