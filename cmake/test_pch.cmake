# Most of the time spent compiling a test file goes into parsing GoogleTest
# and the standard library's headers. bob_share_test_pch() precompiles them
# once per build folder and lets every target that links GoogleTest use that
# header. A precompiled header serves only code compiled with the same
# options, and libraries are compiled as position-independent code, programs
# as position-independent executables, so there are two: one made by a
# program of its own and one by a library of its own, which nothing links.
# Should a target's options ever differ from its owner's, the compiler reads
# the headers as text instead, which is slower but the same.
set(BOB_TEST_PCH_HEADERS
    <gtest/gtest.h> <algorithm> <chrono> <cstdint> <cstring> <functional> <memory> <optional>
    <span> <string> <string_view> <thread> <utility> <vector>)

# bob_test_targets(dir out) appends to out the targets of dir and of the
# folders below it that link GoogleTest directly or through the test kit.
function(bob_test_targets dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "(^|;)(GTest::gtest|GTest::gtest_main|testutil[a-z_]*)(;|$)")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    bob_test_targets(${sub} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(bob_share_test_pch)
  set(targets "")
  bob_test_targets(${CMAKE_SOURCE_DIR} targets)
  add_executable(test_pch_program ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
  add_library(test_pch_library OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cc)
  foreach(owner test_pch_program test_pch_library)
    target_link_libraries(${owner} PRIVATE GTest::gtest)
    target_precompile_headers(${owner} PRIVATE ${BOB_TEST_PCH_HEADERS})
  endforeach()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM test_pch_program)
    else()
      target_precompile_headers(${t} REUSE_FROM test_pch_library)
    endif()
  endforeach()
endfunction()
