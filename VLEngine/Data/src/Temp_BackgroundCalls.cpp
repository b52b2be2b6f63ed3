/*
 * Finds, changes and deletes the rows of a temporary table of calls by their id, and turns the
 * current row into a JSON object.
 */
#include "Data/Temp_BackgroundCalls.hpp"

#include "Data/TableNames.hpp"

namespace Data::Temp {

BackgroundCalls::BackgroundCalls(dba::db_sqlite const& db) : dba::table(TableNames::BackgroundCalls, db) {}

unsigned BackgroundCalls::updateRow(CallId id) {
    return updateWhere(callid == id, true, true);
}

unsigned BackgroundCalls::deleteRow(CallId id) {
    return deleteWhere(callid == id);
}

// Takes the id from the current row, so the object must stand on one.
unsigned BackgroundCalls::deleteRow() {
    return deleteRow(callid.get());
}

json::object BackgroundCalls::stored_call() const {
    json::object o;
    o[json::string("id")] = CallId::to_json(callid.get());
    o[json::string("method")] = json::value(json::string(call_method.get()));
    o[json::string("args")] = json::value(call_args.get());
    o[json::string("extra")] = call_extra.get();
    boost::optional<long long> const code = call_code;
    o[json::string("code")] = code ? json::value(*code) : json::value();
    json::value const data = call_data.get();
    // A missing code, or one of 0 or less, puts the data under "data". A positive code puts it
    // under "error" instead, where anything but a string becomes "unknown error".
    if (!code || *code <= 0)
        o[json::string("data")] = data;
    else
        o[json::string("error")] =
            data.is_type<json::string>() ? data : json::value(json::string("unknown error"));
    return o;
}

} // namespace Data::Temp
