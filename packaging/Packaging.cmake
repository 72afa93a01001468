# Install rules and the Debian packages built by `cpack -G DEB` (scripts/package.sh):
#   vesparo        the desktop client, vesparo-cli, the libraries they load, menu entry, icon
#   vesparo-relay  the relay, its systemd unit, configuration, system user and data folder
# Only the programs a user runs are installed: tests and benchmarks have no install rules.
# Laid out for the packages' prefix /usr whatever CMAKE_INSTALL_PREFIX is (cpack
# installs with its own prefix), so any build folder, the tests' too, can package.
include(GNUInstallDirs)
set(VESPARO_PACKAGE_PREFIX /usr)
set(VESPARO_PACKAGE_SYSCONFDIR /etc)

set(VESPARO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
# The call engine and the camera scan are loaded by name at run time; they are
# private to the client, so they live in their own folder that the programs'
# RUNPATH names (dlopen looks there for the program that calls it).
# Debian's place for them is the multiarch folder (no ldconfig run for them).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VESPARO_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/vesparo)
else()
  set(VESPARO_PRIVATE_LIBDIR lib/vesparo)
endif()
file(RELATIVE_PATH _vesparo_bin_to_lib ${VESPARO_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}
  ${VESPARO_PACKAGE_PREFIX}/${VESPARO_PRIVATE_LIBDIR})
set_target_properties(vesparo vesparo-cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${_vesparo_bin_to_lib}")

# `install` and `cpack` take what is built and build nothing else (no tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# --- client ---------------------------------------------------------------
install(TARGETS vesparo vesparo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(TARGETS vesparo_calling vesparo_camera_scan
  LIBRARY DESTINATION ${VESPARO_PRIVATE_LIBDIR} COMPONENT client)
# The menu entry (also the handler of vesparo:// invite links) and its icons.
set(_vesparo_entry_dir ${PROJECT_SOURCE_DIR}/client-desktop/app/packaging)
install(FILES ${_vesparo_entry_dir}/vesparo.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${_vesparo_entry_dir}/vesparo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
install(FILES ${_vesparo_entry_dir}/vesparo.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps COMPONENT client)

# --- relay ----------------------------------------------------------------
install(TARGETS vesparo-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
# The unit of the source tree runs a copy in /usr/local as a dynamic user; the
# package's runs the installed binary as the system user its postinst makes.
file(READ ${VESPARO_PACKAGING_DIR}/vesparo-relay.service _vesparo_unit)
foreach(pair "ExecStart=/usr/local/bin/vesparo-relay|ExecStart=${VESPARO_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/vesparo-relay"
             "DynamicUser=yes|User=vesparo-relay\nGroup=vesparo-relay\nStateDirectoryMode=0750"
             "Description=Vesparo relay server|Description=Vesparo relay server\nDocumentation=man:vesparo-relay(1)")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${_vesparo_unit}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging: '${from}' not found in packaging/vesparo-relay.service")
  endif()
  string(REPLACE "${from}" "${to}" _vesparo_unit "${_vesparo_unit}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/vesparo-relay.service "${_vesparo_unit}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/vesparo-relay.service
  DESTINATION lib/systemd/system COMPONENT relay)
install(FILES ${VESPARO_PACKAGING_DIR}/relay.conf
  DESTINATION ${VESPARO_PACKAGE_SYSCONFDIR}/vesparo COMPONENT relay)

# --- documents every package carries ---------------------------------------
set(VESPARO_DEB_MAINTAINER "Vesparo maintainers <maintainers@users.noreply.c-seed-bcdc9172.example>"
  CACHE STRING "Maintainer field of the Debian packages")
string(TIMESTAMP VESPARO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VESPARO_DEB_VERSION ${PROJECT_VERSION})
foreach(pkg vesparo vesparo-relay)
  if(pkg STREQUAL "vesparo")
    set(component client)
  else()
    set(component relay)
  endif()
  set(VESPARO_DEB_SOURCE ${pkg})
  set(doc ${CMAKE_BINARY_DIR}/packaging/doc/${pkg})
  configure_file(${VESPARO_PACKAGING_DIR}/changelog.in ${doc}/changelog @ONLY)
  # Debian's documents are gzip -9n: no name or time stamp, so rebuilds match.
  execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "packaging: gzip of ${doc}/changelog failed")
  endif()
  install(FILES ${doc}/changelog.gz ${VESPARO_PACKAGING_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${component})
endforeach()

# Manual pages, gzip -9n as Debian ships them.
foreach(page vesparo vesparo-cli vesparo-relay)
  set(component client)
  if(page STREQUAL "vesparo-relay")
    set(component relay)
  endif()
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${page}.1)
  configure_file(${VESPARO_PACKAGING_DIR}/man/${page}.1 ${out} COPYONLY)
  execute_process(COMMAND gzip -9nf ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "packaging: gzip of ${out} failed")
  endif()
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# --- CPack ----------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesparo)
set(CPACK_PACKAGE_VENDOR "Vesparo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VESPARO_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VESPARO_PACKAGE_PREFIX})
# With DESTDIR, cpack installs under this prefix (else the build's CMAKE_INSTALL_PREFIX).
set(CPACK_INSTALL_PREFIX ${VESPARO_PACKAGE_PREFIX})
# /etc/vesparo/relay.conf is an absolute destination; it lands in the package tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESPARO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vesparo-cli links the call engine from the package's own folder: dpkg-shlibdeps
# follows its $ORIGIN RUNPATH there and skips it (no shlibs of its own).

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vesparo)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# Not libraries, so not found by dpkg-shlibdeps: the GStreamer elements calls are
# built of (webrtcbin, DTLS/SRTP/SCTP: bad; VP8 and RTP payloaders: good; Opus,
# appsrc, converters: base; ICE: nice) and the colour emoji font. (The X11 platform
# plugin comes with libqt6gui6.)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, fonts-noto-color-emoji")
# Remember-me needs a Secret Service on the session bus, the client works without;
# native Wayland windows and the desktop's file dialogs and theme.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, qt6-wayland, qt6-qpa-plugins")
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
  "end-to-end encrypted messenger: desktop client
Vesparo exchanges end-to-end encrypted texts (X3DH and Double Ratchet) and
WebRTC voice and video calls through a Vesparo relay server. Identity keys
stay in a passphrase-encrypted vault on this computer.

This package holds the desktop client (vesparo), its menu entry and the
handler of vesparo:// invite links, and vesparo-cli, the same messaging
session without windows, for scripts.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME vesparo-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "postgresql, coturn")
set(CPACK_COMPONENT_RELAY_DESCRIPTION
  "end-to-end encrypted messenger: relay server
The Vesparo relay carries opaque end-to-end encrypted envelopes, prekey
bundles, presence, contacts and group records between Vesparo clients over
a WebSocket (TLS when given a certificate). It stores what waits for its
recipient in SQLite, or in PostgreSQL shared by several relay nodes.

This package runs it as a systemd service under the system user
vesparo-relay, with its data in /var/lib/vesparo-relay and its options in
/etc/vesparo/relay.conf.")
set(_vesparo_relay_scripts ${CMAKE_BINARY_DIR}/packaging/deb/relay)
foreach(script postinst prerm postrm)
  # CPack copies them as they are: they must be executable in the build tree.
  file(COPY ${VESPARO_PACKAGING_DIR}/deb/relay-${script} DESTINATION ${_vesparo_relay_scripts}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  file(RENAME ${_vesparo_relay_scripts}/relay-${script} ${_vesparo_relay_scripts}/${script})
endforeach()
file(WRITE ${_vesparo_relay_scripts}/conffiles "${VESPARO_PACKAGE_SYSCONFDIR}/vesparo/relay.conf\n")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${_vesparo_relay_scripts}/postinst ${_vesparo_relay_scripts}/prerm
  ${_vesparo_relay_scripts}/postrm ${_vesparo_relay_scripts}/conffiles)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
