# Sets TARNWICK_VERSION (MAJOR.MINOR.PATCH) from the VANTORELL_VERSION_*
# macros of include/vantorell.h, the one place the version is written.
# Included before project(), so it uses nothing a language enables.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/vantorell.h tarnwick_version_lines
     REGEX "^#define VANTORELL_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
set(TARNWICK_VERSION "")
foreach(part MAJOR MINOR PATCH)
  set(number "")
  foreach(line ${tarnwick_version_lines})
    if(line MATCHES "^#define VANTORELL_VERSION_${part} +([0-9]+)$")
      set(number ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(number STREQUAL "")
    message(FATAL_ERROR "include/vantorell.h does not define VANTORELL_VERSION_${part}")
  endif()
  if(TARNWICK_VERSION STREQUAL "")
    set(TARNWICK_VERSION ${number})
  else()
    string(APPEND TARNWICK_VERSION ".${number}")
  endif()
endforeach()
unset(tarnwick_version_lines)
unset(number)
