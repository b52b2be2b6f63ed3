# Photo delivery through a local interface session and its HTTP server, against a Boost.Beast server
# serving the same bytes as files.
target_link_libraries(${name} PRIVATE Logic Data dba applog comm cvext Boost::filesystem)
