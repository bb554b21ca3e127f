# Helpers shared by every directory's CMakeLists.

# iqrelay_library(<name> <sources...> [NET]): one static library per directory.
# NET marks libraries whose sources include Asio/Beast: they reuse the precompiled header.
function(iqrelay_library name)
  cmake_parse_arguments(ARG "NET" "" "" ${ARGN})
  add_library(${name} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC iqrelay_common PRIVATE project_options)
  if(ARG_NET)
    iqrelay_use_pch(${name})
  endif()
endfunction()

function(iqrelay_use_pch target)
  if(IQRELAY_PCH)
    target_precompile_headers(${target} REUSE_FROM iqrelay_pch)
  endif()
endfunction()

# iqrelay_test(<name> SOURCES <files...> LIBS <targets...> [NET]): one GoogleTest executable.
function(iqrelay_test name)
  cmake_parse_arguments(ARG "NET" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock project_options)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    IQRELAY_BINARY_DIR="${PROJECT_BINARY_DIR}" IQRELAY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_NET)
    iqrelay_use_pch(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} ${ARG_PROPERTIES})
endfunction()
