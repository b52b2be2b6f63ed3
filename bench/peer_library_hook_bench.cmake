# One-row album edits committed with and without the peer monitor's library commit hook.
target_link_libraries(${name} PRIVATE Logic Data dba comm applog json)
