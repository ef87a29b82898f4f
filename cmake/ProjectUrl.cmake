# TIMESYNC_PROJECT_URL, the project's public web folder, checked for the
# packages (included by Packaging.cmake; tests/packaging runs it with cmake -P).
# The packages name the project's public pages, which a desktop's software
# centre fetches: a loopback address there makes packages whose homepage and
# screenshot nobody can reach, so it stops the configure. Without an address
# the build installs (cmake --install) but makes no packages.
string(REGEX REPLACE "/+$" "" TIMESYNC_PROJECT_URL "${TIMESYNC_PROJECT_URL}")
set(TIMESYNC_PACKAGES OFF)
if(NOT TIMESYNC_PROJECT_URL STREQUAL "")
  if(NOT TIMESYNC_PROJECT_URL MATCHES "^https?://([^/:?#]+)(:[0-9]+)?(/[^?#]*)?$")
    message(FATAL_ERROR "TIMESYNC_PROJECT_URL '${TIMESYNC_PROJECT_URL}' is not an http(s) address of a web folder")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" project_host)
  if(project_host MATCHES "^(localhost|.*\\.localhost|127\\.[0-9.]+|0\\.0\\.0\\.0)$")
    message(FATAL_ERROR "TIMESYNC_PROJECT_URL '${TIMESYNC_PROJECT_URL}' is this machine: the packages' homepage and "
                        "screenshot must be where users can fetch them")
  endif()
  set(TIMESYNC_PACKAGES ON)
else()
  message(STATUS "No Debian packages: set TIMESYNC_PROJECT_URL to the project's public web folder to make them")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  message("TIMESYNC_PACKAGES=${TIMESYNC_PACKAGES} ${TIMESYNC_PROJECT_URL}")
endif()
