# The face library's worker pool beside boost::asio::thread_pool.
target_link_libraries(${name} PRIVATE core_threading Boost::system)
