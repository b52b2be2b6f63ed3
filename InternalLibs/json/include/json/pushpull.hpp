#pragma once

// The bridge from a pusher fed on one thread to a puller read on another. Every piece pushed into the
// pusher is queued; every pull takes the next queued piece, waiting while the queue is empty and the
// stream is still open. Arrays and objects are bridged element by element: each element (or member
// value) gets its own bridge as soon as it arrives, so nested values stream as well.
//
// to_puller runs on the producer's thread (it installs the pusher's value handler and delivers what the
// pusher already holds); only the returned puller passes to the consumer's thread. When the producer
// drops the pusher before its end, the consumer gets every queued piece and then std::runtime_error
// "pusher disappeared". When the consumer drops the puller, further pushes are dropped silently.

#include "json/puller.hpp"
#include "json/pusher.hpp"

namespace json {

// The same as the pushers' own to_puller.
string_puller to_puller(string_pusher const& pusher);
binary_puller to_puller(binary_pusher const& pusher);
array_puller to_puller(array_pusher const& pusher);
object_puller to_puller(object_pusher const& pusher);
// Scalars become scalar pullers; each pusher gets a bridge.
value_puller to_puller(value_pusher const& pusher);

} // namespace json
