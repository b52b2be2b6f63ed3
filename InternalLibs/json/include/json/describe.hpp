#pragma once

// Printing pullers for log lines. A description shows only what is already there (the pieces waiting in
// a puller's buffer, or the rest of an existing array or object that its source walks) and marks what
// is still to come with a placeholder ("<STRING>", "<BINARY>", "<ARRAY>", "<OBJECT>"), "++" after a
// text that goes on, or "..." in a container. It takes no piece and asks no source for one. The log
// printer's stream settings apply (json::indent, json::max_items, json::max_length); values under keys
// that name secrets are masked as the value printer masks them.
//
// The operations are declared with the pullers: value_puller::describe, the stream insertion of a
// value_puller, the sources' describe and the describe_buffer of each kind's ops. This header brings
// the printer's stream settings along with them.

#include "json/print.hpp"
#include "json/puller.hpp"
