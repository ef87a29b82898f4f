# TIMESYNC_SERVICE_URL, the time service the program reads, looked at for the
# packages (included by Packaging.cmake; tests/packaging runs it with cmake -P).
# A service on this machine (a loopback host) is one that only timesync-server
# beside the program can answer: the timesync package then recommends it.
set(TIMESYNC_SERVICE_LOCAL OFF)
if(TIMESYNC_SERVICE_URL MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://(\\[[^]/]*\\]|[^]/:?#[@]*)")
  string(TOLOWER "${CMAKE_MATCH_1}" service_host)
  if(service_host MATCHES "^(localhost|.*\\.localhost|127\\.[0-9.]+|0\\.0\\.0\\.0|\\[::1\\]|\\[0*:(0*:)*0*:?0*1\\])\\.?$")
    set(TIMESYNC_SERVICE_LOCAL ON)
  endif()
endif()

if(CMAKE_SCRIPT_MODE_FILE)
  message("TIMESYNC_SERVICE_LOCAL=${TIMESYNC_SERVICE_LOCAL}")
endif()
