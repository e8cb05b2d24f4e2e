# One static library per subsystem folder, built from every source in it.
# Sources are globbed so a new unit needs no edit here; CONFIGURE_DEPENDS
# makes the build notice added files.
function(kiln_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  set(target kiln_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(dep ${ARG_DEPENDS})
      target_link_libraries(${target} PUBLIC kiln_${dep})
    endforeach()
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    if(KILN_SYSTEM_POOLS)
      target_compile_definitions(${target} PUBLIC KILN_SYSTEM_POOLS=1)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(dep ${ARG_DEPENDS})
      target_link_libraries(${target} INTERFACE kiln_${dep})
    endforeach()
  endif()
endfunction()

# Test code itself is compiled without optimisation in every build: the
# suites check the product's libraries, which keep the build's own flags,
# and GoogleTest's assertions take several times longer to optimise than
# the code they check. In the sanitizer build the test code keeps the
# address checks but leaves out the undefined-behaviour checks and the
# redzones of its own constants: each check site of those leaves a record
# in the program's writable data (at -O0 over a hundred megabytes across
# the suites), which every test process pages in and the leak check scans
# at exit. The product's code keeps every check.
function(kiln_test_compile_options target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(KILN_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined,float-cast-overflow --param=asan-globals=0)
  endif()
endfunction()

# A test executable per subsystem, from every test source in tests/<name>,
# linked with the shared test main; each case becomes a CTest test.
# With KILN_UNITY_TESTS the suite's files are compiled several to a unit:
# each file then parses GoogleTest and the shared headers once per batch
# instead of once per file, so file-local helpers must have names of their
# own file.
function(kiln_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target kiln_tests_${name})
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE kiln_test_main kiln_${name} ${ARG_LIBS} GTest::gtest)
  kiln_test_compile_options(${target})
  if(KILN_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KILN_UNITY_TESTS_BATCH_SIZE})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
