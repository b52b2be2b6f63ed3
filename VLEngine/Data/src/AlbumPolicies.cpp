/*
 * Converts the album conflict and move policies between enum, number and display text. The parse
 * functions take a number out of json and hand it to the matching _from function, which rejects an
 * unknown number under the exact range and otherwise clamps it to the nearest policy. Numbers made
 * by to_integer convert back to the same policy.
 */
#include "Data/AlbumPolicies.hpp"

#include <stdexcept>

namespace Data::Lib {

long long to_integer(conflict_policy p) {
    switch (p) {
    case conflict_policy::fail:
        return 0;
    case conflict_policy::reuse:
        return 1;
    }
    throw std::logic_error("invalid ConflictPolicy");
}

long long to_integer(move_policy p) {
    switch (p) {
    case move_policy::copy:
        return 0;
    case move_policy::move_placed:
        return 1;
    case move_policy::move_all:
        return 2;
    }
    throw std::invalid_argument("invalid MovePolicy");
}

std::string_view to_string(conflict_policy p) {
    switch (p) {
    case conflict_policy::fail:
        return "fail";
    case conflict_policy::reuse:
        return "reuse";
    }
    // Reached only by a value cast from outside the enum; to_integer throws for the same value.
    return "?";
}

std::string_view to_string(move_policy p) {
    switch (p) {
    case move_policy::copy:
        return "copy";
    case move_policy::move_placed:
        return "move placed";
    case move_policy::move_all:
        return "move all";
    }
    return "?";
}

conflict_policy conflict_policy_from(long long value, policy_range range) {
    if (range == policy_range::exact && value != 0 && value != 1)
        throw std::logic_error("invalid ConflictPolicy");
    // Without the exact range, -3 becomes fail and 7 becomes reuse.
    return value > 0 ? conflict_policy::reuse : conflict_policy::fail;
}

move_policy move_policy_from(long long value, policy_range range) {
    if (range == policy_range::exact && (value < 0 || value > 2))
        throw std::invalid_argument("invalid MovePolicy");
    if (value <= 0) return move_policy::copy;
    // Only positive values get here, so 9 becomes move_all when the range is not exact.
    return value == 1 ? move_policy::move_placed : move_policy::move_all;
}

conflict_policy parse_conflict_policy(json::value const& v, policy_range range) {
    return conflict_policy_from(v.get_safe<long long>(0), range);
}

move_policy parse_move_policy(json::value const& v, policy_range range) {
    return move_policy_from(v.get_safe<long long>(0), range);
}

} // namespace Data::Lib
