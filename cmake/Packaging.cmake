# Installation (cmake --install) and the two Debian packages CPack builds from it:
#   timesync         the window: bin/timesync, its desktop entry, icons, AppStream data
#   timesync-server  the time service: bin/timesync-server and its systemd unit
# The test build (timesync-recording) and the tests are not installed.
include(GNUInstallDirs)

set(TIMESYNC_PROJECT_URL "" CACHE STRING
    "Public web folder of the project: the packages' homepage and copyright source; it must serve <url>/screenshot-linux.png (the AppStream screenshot). Empty: no packages")
set(TIMESYNC_MAINTAINER "TimeSync developer <dev@timesync.invalid>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")
set(TIMESYNC_APPSTREAM_ID "invalid.timesync.timesync" CACHE STRING
    "AppStream component id (reverse domain name of the project)")
set(TIMESYNC_DEVELOPER "TimeSync developers")
# The release of PROJECT_VERSION, for the AppStream data and the Debian changelog.
set(TIMESYNC_RELEASE_DATE "2026-12-16")
set(TIMESYNC_RELEASE_DATE_RFC2822 "Wed, 16 Dec 2026 00:00:00 +0000")
set(TIMESYNC_RELEASE_EPOCH 1797379200)

# Directories 0755 and files 0644 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include("${CMAKE_CURRENT_LIST_DIR}/ProjectUrl.cmake")  # TIMESYNC_PACKAGES: ON with a public address

# The AppStream data and the copyright name the public pages only where there
# are some.
set(TIMESYNC_METAINFO_HOMEPAGE "")
set(TIMESYNC_METAINFO_SCREENSHOTS "")
set(TIMESYNC_COPYRIGHT_SOURCE "")
if(TIMESYNC_PACKAGES)
  set(TIMESYNC_COPYRIGHT_SOURCE "Source: ${TIMESYNC_PROJECT_URL}\n")
  set(TIMESYNC_METAINFO_HOMEPAGE "  <url type=\"homepage\">${TIMESYNC_PROJECT_URL}</url>\n")
  string(CONCAT TIMESYNC_METAINFO_SCREENSHOTS
    "  <screenshots>\n"
    "    <screenshot type=\"default\">\n"
    "      <caption>The window with the service time beside the computer's clock</caption>\n"
    "      <image>${TIMESYNC_PROJECT_URL}/screenshot-linux.png</image>\n"
    "    </screenshot>\n"
    "  </screenshots>\n")
endif()

set(packaging_out "${CMAKE_BINARY_DIR}/packaging")
configure_file("${PROJECT_SOURCE_DIR}/assets/timesync.metainfo.xml.in"
               "${packaging_out}/${TIMESYNC_APPSTREAM_ID}.metainfo.xml" @ONLY)
set(TIMESYNC_METAINFO_FILE "${packaging_out}/${TIMESYNC_APPSTREAM_ID}.metainfo.xml")
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in" "${packaging_out}/copyright" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in" "${packaging_out}/changelog" @ONLY)
# As Debian wants it: gzip -9, no name or time stamp inside, so the same text
# gives the same bytes.
execute_process(COMMAND gzip -9nf "${packaging_out}/changelog" RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${packaging_out}/changelog")
endif()

# The manual pages, gzip'd as the changelog. The server's comes from its own
# --help, so that it lists the options the binary has.
configure_file("${PROJECT_SOURCE_DIR}/docs/man/timesync.1" "${packaging_out}/timesync.1" COPYONLY)
execute_process(COMMAND gzip -9nf "${packaging_out}/timesync.1" RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${packaging_out}/timesync.1")
endif()
if(TARGET timesync-server)
  find_program(HELP2MAN help2man REQUIRED)
  set(server_manpage "${packaging_out}/timesync-server.8")
  add_custom_command(
    OUTPUT "${server_manpage}.gz"
    COMMAND "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=${TIMESYNC_RELEASE_EPOCH} ASAN_OPTIONS=detect_leaks=0
            "${HELP2MAN}" --section=8 --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            "--name=HTTP time service for TimeSync"
            "--include=${PROJECT_SOURCE_DIR}/cmake/debian/timesync-server.h2m"
            --output=${server_manpage} $<TARGET_FILE:timesync-server>
    COMMAND gzip -9nf "${server_manpage}"
    DEPENDS timesync-server "${PROJECT_SOURCE_DIR}/cmake/debian/timesync-server.h2m"
    COMMENT "Manual page timesync-server(8) from --help" VERBATIM)
  add_custom_target(timesync-server-manpage ALL DEPENDS "${server_manpage}.gz")
endif()

# Each package's copyright and changelog, in its own documentation folder.
function(timesync_install_package_docs component)
  install(FILES "${packaging_out}/copyright" "${packaging_out}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${component}" COMPONENT ${component})
endfunction()

if(TARGET timesync)
  install(TARGETS timesync RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT timesync)
  install(FILES "${PROJECT_SOURCE_DIR}/assets/timesync.desktop"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT timesync)
  foreach(size 48 128 256)
    install(FILES "${PROJECT_SOURCE_DIR}/assets/icon-${size}.png"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
            RENAME timesync.png COMPONENT timesync)
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/assets/icon.svg"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
          RENAME timesync.svg COMPONENT timesync)
  install(FILES "${TIMESYNC_METAINFO_FILE}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT timesync)
  install(FILES "${packaging_out}/timesync.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT timesync)
  timesync_install_package_docs(timesync)
endif()

set(server_unit "${PROJECT_SOURCE_DIR}/deploy/timesync-server.service")
set(server_socket "${PROJECT_SOURCE_DIR}/deploy/timesync-server.socket")
set(roughtime_socket "${PROJECT_SOURCE_DIR}/deploy/timesync-roughtime.socket")
set(roughtime_dropin "${PROJECT_SOURCE_DIR}/deploy/timesync-server.service.d/roughtime.conf.example")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/deploy")
if(TARGET timesync-server)
  install(TARGETS timesync-server RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT timesync-server)
  install(FILES "${server_manpage}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT timesync-server)
  if(EXISTS "${server_unit}")
    # /usr/lib/systemd/system: where Debian's systemd looks first.
    # The socket unit binds the port and starts the service (socket activation).
    install(FILES "${server_unit}" "${server_socket}" DESTINATION lib/systemd/system COMPONENT timesync-server)
    # Roughtime's sockets, not enabled: it needs a key first (the drop-in's
    # comment says how), and the drop-in that turns it on, as an example.
    install(FILES "${roughtime_socket}" DESTINATION lib/systemd/system COMPONENT timesync-server)
    install(FILES "${roughtime_dropin}" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/timesync-server/examples"
            COMPONENT timesync-server)
  endif()
  timesync_install_package_docs(timesync-server)
endif()

# --- CPack: one Debian package per component -----------------------------------
if(NOT TIMESYNC_PACKAGES)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME timesync)
set(CPACK_PACKAGE_VENDOR "${TIMESYNC_DEVELOPER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TIMESYNC_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL timesync timesync-server)
set(CPACK_DEB_COMPONENT_INSTALL ON)

# No Debian revision: these are native packages (their own source is the
# Debian source), hence share/doc/<package>/changelog.gz.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE timesync)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIMESYNC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TIMESYNC_PROJECT_URL}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TIMESYNC_PACKAGE_NAME timesync)
set(CPACK_DEBIAN_TIMESYNC_PACKAGE_SECTION utils)
# The window's texts are Chinese: without a CJK font they are empty boxes, and
# without Qt's translations Qt's own texts (the boxes' buttons, the calendar)
# are English. Setting the clock goes through systemd-timedated (in systemd),
# which asks polkit: without polkitd every change a desktop user asks for is
# refused, and without an agent on the desktop nobody is asked for the password.
set(CPACK_DEBIAN_TIMESYNC_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n, systemd, polkitd")
set(CPACK_DEBIAN_TIMESYNC_PACKAGE_RECOMMENDS "polkit-1-auth-agent")
# A program built to read its time from this machine reads nothing unless
# timesync-server runs beside it.
include("${CMAKE_CURRENT_LIST_DIR}/ServiceUrl.cmake")  # TIMESYNC_SERVICE_LOCAL
if(TIMESYNC_SERVICE_LOCAL)
  string(APPEND CPACK_DEBIAN_TIMESYNC_PACKAGE_RECOMMENDS ", timesync-server")
endif()
set(CPACK_COMPONENT_TIMESYNC_DESCRIPTION
    "desktop utility that sets the clock from a web time service
TimeSync (岚舟时间较准器) fetches the current time from a web time service
when it starts and shows it ticking beside the computer's own clock. On the
user's command it sets the computer's clock to the service time, or to a date
and time picked by hand, through systemd-timedated (polkit asks for
permission).")

set(CPACK_DEBIAN_TIMESYNC-SERVER_PACKAGE_NAME timesync-server)
set(CPACK_DEBIAN_TIMESYNC-SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TIMESYNC-SERVER_DESCRIPTION
    "HTTP time service for TimeSync
timesync-server answers the current time in the plain-text form the TimeSync
desktop utility reads (/do.asp), in a chosen time zone, and serves the
product page. It refuses to serve the time while the machine's own clock is
not synchronized.")
if(EXISTS "${server_unit}")
  foreach(script postinst prerm postrm)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/timesync-server.${script}" "${packaging_out}/server/${script}"
                   COPYONLY)
    list(APPEND server_scripts "${packaging_out}/server/${script}")
  endforeach()
  set(CPACK_DEBIAN_TIMESYNC-SERVER_PACKAGE_CONTROL_EXTRA "${server_scripts}")
  set(CPACK_DEBIAN_TIMESYNC-SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
