#pragma once
// The two policies of the album-writing interface methods, read from their argument objects.
//
// "ConflictPolicy" decides what an album of the same type, name and parent where a new album would go
// means: not above 0 an error ("album exists"), above 0 the existing album is reused (or merged into).
// "MovePolicy" decides what happens to the source of a copy of albums: not above 0 it stays, 1 the
// photos that were placed leave it (with the source albums left empty), 2 and above every photo
// leaves it and every source album is deleted.
//
// Most methods read either value leniently: null, absent or not an integer is 0, and every integer has
// a meaning. The album-record writer and "copy" accept only the values that name a policy and refuse
// the others before anything is written.
//
//     auto const conflicts = Data::Lib::parse_conflict_policy(arg(args, "ConflictPolicy"));
//     auto const moves = Data::Lib::parse_move_policy(arg(source, "MovePolicy"), policy_range::exact);

#include <string_view>

#include "json/value.hpp"

namespace Data::Lib {

enum class conflict_policy { fail, reuse };
enum class move_policy { copy, move_placed, move_all };

// lenient: every integer counts (below the lowest value as the lowest, above the highest as the
// highest); exact: only the integers that name a policy, anything else fails.
enum class policy_range { lenient, exact };

// The wire value of each policy, and its name in log lines.
long long to_integer(conflict_policy p);
long long to_integer(move_policy p);
std::string_view to_string(conflict_policy p);
std::string_view to_string(move_policy p);

// From an integer: lenient, or exact with std::logic_error "invalid ConflictPolicy" unless 0 or 1.
conflict_policy conflict_policy_from(long long value, policy_range range = policy_range::lenient);
// From an integer: lenient, or exact with std::invalid_argument "invalid MovePolicy" unless 0, 1 or 2.
move_policy move_policy_from(long long value, policy_range range = policy_range::lenient);

// From an argument value: null, absent (a null value) or not an integer reads as 0.
conflict_policy parse_conflict_policy(json::value const& v, policy_range range = policy_range::lenient);
move_policy parse_move_policy(json::value const& v, policy_range range = policy_range::lenient);

} // namespace Data::Lib
