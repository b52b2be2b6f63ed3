#pragma once
// The host and UTC date of the build, written into a generated source when the engine is built.

namespace Identity::build_stamp {
extern char const host[];
extern char const date[];
} // namespace Identity::build_stamp
