# The Debian package: `cmake --build BUILD --target package` (scripts/package) packs what
# `cmake --install` puts under /usr into jamtiles_VERSION_ARCH.deb with CPack's DEB
# generator, from the binary this build tree holds. dpkg-shlibdeps works out the runtime
# dependencies; the maintainer scripts create the system user the units run as.

# The units and recipes name the program by its installed path: /usr/local/bin in the
# sources (cmake --install's default prefix), the real prefix once installed.
install(CODE "set(JAMTILES_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")")
install(CODE [[
  set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  foreach(entry
      "jamtiles-serve.service:lib/systemd/system"
      "jamtiles-update.service:lib/systemd/system"
      "jamtiles-update.timer:lib/systemd/system"
      "jamtiles-feed.service:lib/systemd/system"
      "jamtiles-feed.timer:lib/systemd/system"
      "jamtiles-serve.service:share/jamtiles/deploy"
      "jamtiles-update.service:share/jamtiles/deploy"
      "jamtiles-update.timer:share/jamtiles/deploy"
      "jamtiles-feed.service:share/jamtiles/deploy"
      "jamtiles-feed.timer:share/jamtiles/deploy"
      "nginx-site.conf:share/jamtiles/deploy"
      "nginx-serve.conf:share/jamtiles/deploy"
      "kubernetes/cronjob.yaml:share/jamtiles/deploy"
      "kubernetes/shards-job.yaml:share/jamtiles/deploy"
      "kubernetes/serve.yaml:share/jamtiles/deploy")
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 folder)
    get_filename_component(base "${name}" NAME)
    file(READ "${JAMTILES_SOURCE_DIR}/deploy/${name}" text)
    string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_PREFIX}/bin/" text "${text}")
    file(MAKE_DIRECTORY "${destination}/${folder}")
    file(WRITE "${destination}/${folder}/${base}" "${text}")
    message(STATUS "Installing: ${destination}/${folder}/${base}")
  endforeach()
]])

install(FILES ${CMAKE_SOURCE_DIR}/styles/default.json ${CMAKE_SOURCE_DIR}/styles/dark.json
              ${CMAKE_SOURCE_DIR}/styles/delay-only.json ${CMAKE_SOURCE_DIR}/styles/style.schema.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/jamtiles/styles)
install(FILES ${CMAKE_SOURCE_DIR}/examples/sample.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/jamtiles/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Man pages, compressed as Debian keeps them: jamtiles(1) made from the program's own
# --help (and the server's), jamtiles-update-tiles(1) as written. Made by the target
# manpages (scripts/package builds it); cmake --install takes them when they are there.
set(man_dir ${CMAKE_BINARY_DIR}/man)
add_custom_command(
  OUTPUT ${man_dir}/jamtiles.1.gz ${man_dir}/jamtiles-update-tiles.1.gz
         ${man_dir}/jamtiles-fetch-snapshot.1.gz
  COMMAND ${CMAKE_SOURCE_DIR}/packaging/manpages $<TARGET_FILE:jamtiles>
          ${CMAKE_SOURCE_DIR}/packaging/jamtiles-update-tiles.1 ${man_dir}
  DEPENDS jamtiles ${CMAKE_SOURCE_DIR}/packaging/manpages
          ${CMAKE_SOURCE_DIR}/packaging/jamtiles-update-tiles.1
          ${CMAKE_SOURCE_DIR}/packaging/jamtiles-fetch-snapshot.1
  VERBATIM)
add_custom_target(manpages DEPENDS ${man_dir}/jamtiles.1.gz ${man_dir}/jamtiles-update-tiles.1.gz
                                   ${man_dir}/jamtiles-fetch-snapshot.1.gz)
install(FILES ${man_dir}/jamtiles.1.gz ${man_dir}/jamtiles-update-tiles.1.gz
              ${man_dir}/jamtiles-fetch-snapshot.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)

# The Debian changelog, compressed as Debian keeps it (dated by SOURCE_DATE_EPOCH when set).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
     "jamtiles (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- jamtiles maintainers <maintainers@jamtiles.org>  ${changelog_date}\n")
execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME jamtiles)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "jamtiles maintainers <maintainers@jamtiles.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "road-traffic jam snapshots rendered into map tiles")
# The summary is the first line of the control file's description, this the rest.
set(CPACK_PACKAGE_DESCRIPTION
    "jamtiles reads an XML snapshot of road-traffic jams (polylines with speeds
and names) and writes map tiles for zoom levels 9 to 17: transparent PNG
images with the jams drawn in colours of their speed, each beside a JSON
record of the pieces on it, or Mapbox Vector Tiles; as a tile tree, kept
current in place, or as an MBTiles or PMTiles archive.

jamtiles serve holds the newest snapshot in memory and answers tiles over
HTTP with the same bytes, following the snapshot file as the feed replaces it.

The package holds systemd units for the server and for a tree updated every
minute, a web map viewer, map styles, and nginx and Kubernetes recipes.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the maintainer scripts, procps for the server unit's reload (/bin/kill), curl
# for the feed unit's download;
# the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
