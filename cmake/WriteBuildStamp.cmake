# Writes the build stamp of the engine's identity (host and UTC date of this build) into OUTPUT.
# Runs on every build, so that the stamp says when the engine was built rather than when CMake last
# configured the tree.
cmake_host_system_information(RESULT build_host QUERY HOSTNAME)
string(TIMESTAMP build_date "%Y-%m-%d %H:%M:%S" UTC)
set(text "// Written by cmake/WriteBuildStamp.cmake at build time.
#include \"BuildStamp.hpp\"

namespace Identity::build_stamp {
char const host[] = \"${build_host}\";
char const date[] = \"${build_date}\";
} // namespace Identity::build_stamp
")
file(WRITE "${OUTPUT}" "${text}")
