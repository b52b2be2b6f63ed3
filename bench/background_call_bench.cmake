# A trivial interface method directly and through "bgAsync" to its final "CallUpdate", over loopback and
# in process.
target_link_libraries(${name} PRIVATE Logic Data comm applog json)
