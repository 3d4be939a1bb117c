# fwagent_add_test(name SOURCES ... LIBS ... [MAIN lib] [THREADED] [PROPERTIES ...]):
# one GoogleTest executable, its cases registered with CTest one by one.
# MAIN names the library that holds its main (GoogleTest's own by default).
# THREADED: the code it tests starts threads or is called from several
# (CTest label "threaded"; the ThreadSanitizer pass runs those).
function(fwagent_add_test name)
  cmake_parse_arguments(T "THREADED" "MAIN" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN GTest::gtest_main)
  endif()
  if(T_THREADED)
    list(APPEND T_PROPERTIES LABELS threaded)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock ${T_MAIN} fwagent_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()

# The tests that run the real binary serve or reach the abstract socket
# "kesa:admin", which belongs to a network namespace. As root each of them
# runs in a namespace of its own and they run side by side; without root
# they take turns behind the CTest resource lock kesa_admin. Detected when
# the build is configured: whether this user may make a network namespace.
if(NOT DEFINED FWAGENT_TEST_NETNS)
  execute_process(COMMAND unshare -n true RESULT_VARIABLE fwagent_unshare_rc OUTPUT_QUIET ERROR_QUIET)
  if(fwagent_unshare_rc EQUAL 0)
    set(fwagent_netns_default ON)
  else()
    set(fwagent_netns_default OFF)
  endif()
endif()
option(FWAGENT_TEST_NETNS "Run the tests of the real binary side by side, each in a network namespace of its own (needs root)"
  ${fwagent_netns_default})

# The CTest properties of such a test: its namespace, with a database
# server of its own (tests/support/own_network.h), or the lock.
function(fwagent_side_by_side out)
  if(FWAGENT_TEST_NETNS)
    set(${out} ENVIRONMENT FWAGENT_TEST_OWN_NETWORK=1 PARENT_SCOPE)
  else()
    set(${out} RESOURCE_LOCK kesa_admin PARENT_SCOPE)
  endif()
endfunction()

# The lock of the tests that list every station of the shared database
# (the version sweep's): they take turns with each other, and, where the
# tests of the real binary share that database too (no namespaces), with
# those, whose agents sweep it. (A test's properties carry one value each:
# gtest_discover_tests cannot pass a list.)
if(FWAGENT_TEST_NETNS)
  set(FWAGENT_STATION_LISTING_LOCK station_listing)
else()
  set(FWAGENT_STATION_LISTING_LOCK kesa_admin)
endif()
