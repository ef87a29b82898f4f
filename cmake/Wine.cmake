# The windows build runs its test executables under Wine, in a prefix of its own
# inside the build tree. The prefix is created here, at configure time, so that it
# is complete before any test is discovered or run.
set(TIMESYNC_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the test runs")
# Every test process under Wine runs with CAP_SYS_TIME dropped, so that no Wine
# version's SetLocalTime can move this machine's clock.
set(TIMESYNC_WITHOUT_CLOCK_CAPABILITY "${PROJECT_SOURCE_DIR}/tests/osclock/without-clock-capability")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "WINEPREFIX=${TIMESYNC_WINEPREFIX}" "${TIMESYNC_WITHOUT_CLOCK_CAPABILITY}"
    "${PROJECT_SOURCE_DIR}/scripts/wine-run")
if(BUILD_TESTING AND NOT EXISTS "${TIMESYNC_WINEPREFIX}/system.reg")
  message(STATUS "Creating Wine prefix ${TIMESYNC_WINEPREFIX}")
  file(MAKE_DIRECTORY "${TIMESYNC_WINEPREFIX}")
  execute_process(
    COMMAND /usr/bin/env "WINEPREFIX=${TIMESYNC_WINEPREFIX}" WINEDEBUG=-all
            "WINEDLLOVERRIDES=mscoree=d;mshtml=d" LANG=zh_CN.UTF-8 wineboot -i
    RESULT_VARIABLE wineboot_result OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND /usr/bin/env "WINEPREFIX=${TIMESYNC_WINEPREFIX}" wineserver -w)
  if(BUILD_TESTING AND NOT EXISTS "${TIMESYNC_WINEPREFIX}/system.reg")
    message(FATAL_ERROR "wineboot -i did not create ${TIMESYNC_WINEPREFIX} (${wineboot_result})")
  endif()
endif()
