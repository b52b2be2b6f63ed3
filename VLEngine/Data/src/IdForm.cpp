/*
 * Chooses one of three json shapes for written ids from the UTC second of the day, and builds the
 * json value in that shape. The selector is computed once per process, so current_id_form gives
 * the same answer throughout a run.
 */
#include "Data/IdForm.hpp"

#include <ctime>
#include <string>

namespace Data {

namespace {

unsigned seconds_of_day_utc() {
    std::time_t const now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // A tm_sec of 60 at 23:59 would make 86400, which the modulo wraps to 0.
    return static_cast<unsigned>(utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec) % 86400u;
}

// Fixed before main, before any thread exists, and only read afterwards.
struct fix_selector_now {
    fix_selector_now() { id_form_selector(); }
} const fix_selector_now_instance;

} // namespace

unsigned id_form_selector() {
    static unsigned const selector = seconds_of_day_utc();
    return selector;
}

id_form id_form_of(unsigned selector) {
    // Second 43200 leaves 0 and 43201 leaves 1.
    return static_cast<id_form>(selector % 3);
}

id_form current_id_form() {
    return id_form_of(id_form_selector());
}

json::value id_to_json(json::string const& token, std::int64_t number, id_form form) {
    switch (form) {
    case id_form::object: {
        json::object o;
        o[token] = json::value(number);
        return json::value(std::move(o));
    }
    case id_form::array:
        return json::value(json::array{json::value(token), json::value(number)});
    case id_form::string:
        return json::value(token.str() + std::to_string(number));
    }
    return json::value();
}

} // namespace Data
