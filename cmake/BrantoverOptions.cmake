# Compiler settings shared by every target of the project.

add_compile_options(-Wall -Wextra)
if(BRANTOVER_WERROR)
  add_compile_options(-Werror)
endif()

# Results of the geometry code must not depend on whether the compiler fuses a multiply and an add.
add_compile_options(-ffp-contract=off)

if(BRANTOVER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BRANTOVER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT BRANTOVER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BRANTOVER_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(BRANTOVER_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BRANTOVER_FUZZ needs clang (CXX=clang++)")
endif()

# brantover_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <label>] [RESOURCE_LOCK <name>])
# Builds one GoogleTest program from a library's tests/ folder and registers each of its cases
# with CTest. One label lets a run pick a subset (ctest -L tsan). Tests that bind the host's real
# mesh ports (7440, 7447) take RESOURCE_LOCK host-ports so CTest never runs two of them at once.
function(brantover_add_test name)
  if(NOT BRANTOVER_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(properties TIMEOUT 300)
  if(arg_LABELS)
    list(APPEND properties LABELS "${arg_LABELS}")
  endif()
  if(arg_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
