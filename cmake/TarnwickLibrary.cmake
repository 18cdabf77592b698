# tarnwick_library(NAME SOURCES files... TESTS files... [LIBS libs...]
#                  [TEST_LIBS libs...]): a static library NAME from SOURCES
# and, when tests are on, one GoogleTest binary NAME_test from TESTS, linked
# against the library. Every source is named here: a file joins the build
# only when it is listed, and a listed file that is missing fails the
# configure step.
function(tarnwick_library name)
  cmake_parse_arguments(L "" "" "SOURCES;TESTS;LIBS;TEST_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  if(TARNWICK_BUILD_TESTS)
    tarnwick_add_test(${name}_test SOURCES ${L_TESTS} LIBS ${name} ${L_TEST_LIBS})
  endif()
endfunction()
