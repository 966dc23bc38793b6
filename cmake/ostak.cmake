# Shared build helpers: warning flags, sanitizers and the test/benchmark wrappers every folder uses.

set(OSTAK_WARNINGS -Wall -Wextra)
if(OSTAK_WERROR)
  list(APPEND OSTAK_WARNINGS -Werror)
endif()

if(OSTAK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(OSTAK_TSAN)
  if(OSTAK_SANITIZE)
    message(FATAL_ERROR "OSTAK_TSAN and OSTAK_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ostak_library(name SOURCES ... DEPS ...): a static library of one subsystem folder.
function(ostak_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTAK_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# ostak_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(ostak_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # Tests keep line tables only (-g1): file and line in every backtrace, at little more than half
  # the compile time of full debug information, which the test templates make large.
  target_compile_options(${name} PRIVATE ${OSTAK_WARNINGS} $<$<CONFIG:RelWithDebInfo>:-g1>)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Committed test data (tests/data/, each set with the script that made it).
  target_compile_definitions(${name} PRIVATE OSTAK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}." PROPERTIES ENVIRONMENT "LANGUAGE=;LC_ALL=C.UTF-8;OSTAK_VIRTUAL_PLAYERS=")
endfunction()

# ostak_bench(name SOURCES ... DEPS ...): a Google Benchmark executable (not a test).
function(ostak_bench name)
  if(NOT OSTAK_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTAK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# ostak_folder(name DIRS dir... DEPS libs... [TEST_DEPS libs...]): one static library from every
# .cpp in the given folders (relative to the current one) that is not a test, and one test
# executable per `*_test.cpp`, so that a new file needs no edit here.
function(ostak_folder name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(sources)
  set(tests)
  foreach(d ${A_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    foreach(f ${found})
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(sources)
    ostak_library(${name} SOURCES ${sources} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  else()
    # A folder of headers only (or one just begun).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    ostak_test(${name}_${base} SOURCES ${t} DEPS ${name} ${A_TEST_DEPS})
  endforeach()
endfunction()
