# Debian's hardening flags (dpkg-buildflags with hardening=+all) for every
# Linux target: _FORTIFY_SOURCE, the strong stack protector, format-string
# checks, full RELRO with immediate binding, and PIE (the compiler's own
# default here). The packages are made from this build, and lintian checks
# the result. The build type keeps its own optimisation and debug settings;
# sanitizer builds go without (fortified functions hide accesses from
# AddressSanitizer's checks).
option(TIMESYNC_DEBIAN_BUILD_FLAGS "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT TIMESYNC_DEBIAN_BUILD_FLAGS OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
function(timesync_debian_flags kind out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          "${DPKG_BUILDFLAGS}" --get ${kind}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(value UNIX_COMMAND "${value}")
  # Optimisation and debug information are the build type's; the prefix map
  # (for reproducible Debian source builds) would cut the source paths out of
  # the debug information of a developer's build.
  list(FILTER value EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]?|-ffile-prefix-map=.*)$")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

timesync_debian_flags(CPPFLAGS cppflags)
timesync_debian_flags(CFLAGS cflags)
timesync_debian_flags(CXXFLAGS cxxflags)
timesync_debian_flags(LDFLAGS ldflags)
foreach(flag IN LISTS cppflags)
  # _FORTIFY_SOURCE needs the optimiser, and glibc warns without it.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
endforeach()
foreach(flag IN LISTS cflags)
  add_compile_options("$<$<COMPILE_LANGUAGE:C>:${flag}>")
endforeach()
foreach(flag IN LISTS cxxflags)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flag}>")
endforeach()
add_link_options(${ldflags})

# PIE is Debian's compiler default, so dpkg-buildflags adds nothing for it;
# CMake's POSITION_INDEPENDENT_CODE would make the static libraries -fPIC
# (calls between their functions through the PLT), slower for no gain.
# tests/packaging checks that the packaged binaries are PIE.
string(JOIN " " shown ${cppflags} ${cxxflags} ${ldflags})
message(STATUS "Debian hardening flags: ${shown}")
