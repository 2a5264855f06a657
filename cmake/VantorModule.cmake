# Each module's headers are reached through a directory of their own, <build>/include/<n>, that
# holds only the link <n> -> src/<n>. A target sees the include directories of what it links, so
# including a header of a module that is not a declared dependency fails to compile rather than
# only to link. Includes stay rooted as "<module>/<file>.h".
function(vantor_module_includes target name)
  set(dir ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${dir}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${dir})
endfunction()

# vantor_module(NAME n SOURCES ... DEPS ... TESTS ... TEST_DEPS ...)
# Builds the static library vantor_<n> and, when TESTS are given and VANTOR_TESTS is on, the test
# binary vantor_<n>_test registered with ctest. DEPS are other vantor modules (short names) or library targets.
function(vantor_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib vantor_${M_NAME})
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    if(TARGET vantor_${d})
      list(APPEND deps vantor_${d})
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  add_library(${lib} STATIC ${M_SOURCES})
  vantor_module_includes(${lib} ${M_NAME})
  target_link_libraries(${lib} PUBLIC ${deps} PRIVATE vantor_warnings)
  if(M_TESTS AND VANTOR_TESTS)
    set(tdeps "")
    foreach(d IN LISTS M_TEST_DEPS)
      if(TARGET vantor_${d})
        list(APPEND tdeps vantor_${d})
      else()
        list(APPEND tdeps ${d})
      endif()
    endforeach()
    add_executable(${lib}_test ${M_TESTS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${tdeps} vantor_testutil GTest::gtest
                          GTest::gtest_main vantor_warnings)
    # Test tables leave trailing fields of their rows at their defaults.
    target_compile_options(${lib}_test PRIVATE -Wno-missing-field-initializers)
    gtest_discover_tests(${lib}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
