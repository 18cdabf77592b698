# tarnwick_add_warnings(DIR): gives every target defined in DIR and its
# subdirectories this project's warning flags (and -Werror with
# TARNWICK_WERROR). Called once, after all subdirectories are added, so the
# flags stay on this project's own targets and never reach a project that
# embeds it.
function(tarnwick_add_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                                               $<$<BOOL:${TARNWICK_WERROR}>:-Werror>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tarnwick_add_warnings(${subdir})
  endforeach()
endfunction()
