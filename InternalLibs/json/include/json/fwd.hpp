#pragma once

// Forward declarations for headers that only pass values by reference.

namespace json {
class value;
} // namespace json
