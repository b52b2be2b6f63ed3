#pragma once
// The json form of typed ids. Each run writes every id in one of three forms, chosen once before main
// from the time of day; readers accept all three, so interfaces and peers must too.

#include "json/value.hpp"

#include <cstdint>

namespace Data {

enum class id_form {
    object, // {"<token>": <number>}
    array,  // ["<token>", <number>]
    string, // "<token><number>"
};

// Whole seconds since midnight UTC when the process started (0 to 86399).
unsigned id_form_selector();

// The form a selector gives: the selector modulo 3, in the order of id_form.
id_form id_form_of(unsigned selector);

// The form of this run.
id_form current_id_form();

// A typed id that is not the null id, written as json in `form` (the null id is always json null and
// never comes here).
json::value id_to_json(json::string const& token, std::int64_t number, id_form form = current_id_form());

} // namespace Data
