# The system libraries this project builds against, found through
# pkg-config. A missing one stops the configuration with the name of the
# package that provides it on the common platforms.
#
# tarnwick_require_pkg(PREFIX MODULE NAME DEBIAN FEDORA HOMEBREW): finds the
# pkg-config MODULE of the library NAME and defines PkgConfig::PREFIX (and the
# PREFIX_* variables); DEBIAN, FEDORA and HOMEBREW name its packages.
#
# Defines tarnwick::yaml, libyaml as the libraries link it: shared by
# default, libyaml.a with TARNWICK_STATIC_YAML (for self-contained wheels).

find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
  message(FATAL_ERROR
    "pkg-config was not found; it locates libyaml and RE2. Install it:\n"
    "  Debian/Ubuntu: sudo apt-get install pkg-config\n"
    "  Fedora:        sudo dnf install pkgconf-pkg-config\n"
    "  Homebrew:      brew install pkgconf")
endif()

macro(tarnwick_require_pkg prefix module name debian fedora homebrew)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR
      "${name} was not found: pkg-config knows no module '${module}'. Its headers "
      "and ${module}.pc come with its development package:\n"
      "  Debian/Ubuntu: sudo apt-get install ${debian}\n"
      "  Fedora:        sudo dnf install ${fedora}\n"
      "  Homebrew:      brew install ${homebrew}\n"
      "or point PKG_CONFIG_PATH at the directory holding ${module}.pc.")
  endif()
endmacro()

tarnwick_require_pkg(YAML yaml-0.1 libyaml libyaml-dev libyaml-devel libyaml)

add_library(tarnwick::yaml INTERFACE IMPORTED)
if(TARNWICK_STATIC_YAML)
  find_library(TARNWICK_YAML_ARCHIVE NAMES libyaml.a HINTS ${YAML_LIBRARY_DIRS} NO_CACHE)
  if(NOT TARNWICK_YAML_ARCHIVE)
    message(FATAL_ERROR "TARNWICK_STATIC_YAML is ON but libyaml.a was not found "
                        "(searched ${YAML_LIBRARY_DIRS} and the system directories)")
  endif()
  message(STATUS "tarnwick: linking libyaml statically (${TARNWICK_YAML_ARCHIVE})")
  target_include_directories(tarnwick::yaml INTERFACE ${YAML_INCLUDE_DIRS})
  target_link_libraries(tarnwick::yaml INTERFACE ${TARNWICK_YAML_ARCHIVE})
else()
  target_link_libraries(tarnwick::yaml INTERFACE PkgConfig::YAML)
endif()
