# Installation rules and the Debian packages (CPack).
#
#   cmake --install build --prefix DIR     an installed tree under DIR
#   (cd build && cpack -G DEB)             build/tessera_<version>_<arch>.deb,
#                                          tessera-wizard_... and tessera-simulator_...
#
# One private tree, laid out as the build tree is: every program in
# lib/tessera/bin/ under its build name, every library in lib/tessera/lib/ as
# a plain libX.so, found through the run path $ORIGIN/../lib; the programs'
# own <program>/../lib and <program>/../share lookups therefore hold in both
# (lib/tessera/share leads to share/). The libraries carry no soname version:
# only Tessera's own programs load them, and they are always installed
# together, so there is no ABI to version, nothing for ldconfig and no shlibs.
# The commands people type are symbolic links in bin/ and sbin/; the driver
# daemon and the kernel path's backstore handler, which nobody types, have
# none. Every program has a man page under the name it is typed by (the
# daemons' under tessera-NAME).
#
# Three packages: tessera (everything a server needs), tessera-wizard (the Qt
# wizard library and the device setup host that shows it) and
# tessera-simulator (the simulated library, the benchmark, the examples and
# the demo). Targets a build does not have (the wizard without Qt, say) are
# left out.

set(TESSERA_MAINTAINER "Tessera Maintainers <maintainers@tessera.example.org>"
    CACHE STRING "The packages' maintainer, as NAME <ADDRESS>")
set(TESSERA_PACKAGE_VERSION ${PROJECT_VERSION}
    CACHE STRING "The packages' upstream version (a higher one builds an upgrade)")
set(TESSERA_PACKAGE_RELEASE 1 CACHE STRING "The packages' Debian revision")
set(TESSERA_DEB_VERSION ${TESSERA_PACKAGE_VERSION}-${TESSERA_PACKAGE_RELEASE})

# program target | package | page (and the typed name) | man section | PATH folder ("-": none)
set(TESSERA_PROGRAMS
    "tessera|tessera|tessera|1|bin"
    "tessera-scsi|tessera|tessera-scsi|1|bin"
    "tessera-engine-config|tessera|tessera-engine-config|1|bin"
    "tessera-service|tessera|tessera-service|1|bin"
    "tessera-setup|tessera|tessera-setup|1|bin"
    "tessera-sg-tool|tessera|tessera-sg|1|bin"
    "tapeengine|tessera|tessera-tapeengine|8|sbin"
    "tessera-export|tessera|tessera-export|8|sbin"
    "vhbadrv|tessera|tessera-vhbadrv|8|-"
    "tessera-tcmu|tessera|tessera-tcmu|8|-"
    "devsetup|tessera-wizard|tessera-devsetup|1|bin"
    "changer-sim|tessera-simulator|tessera-changer-sim|1|bin"
    "tessera-bench|tessera-simulator|tessera-bench|1|bin")
# library target | package
set(TESSERA_LIBRARIES
    "chgemu|tessera" "partcfg|tessera" "portlink|tessera" "cdbxfer|tessera" "insthook|tessera"
    "instsession|tessera" "tessera-sg|tessera" "partwiz|tessera-wizard")

set(TESSERA_PRIVATE_DIR lib/tessera)
set(TESSERA_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/installer/package)
set(TESSERA_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${TESSERA_PACKAGE_STAGE}/links)

# A relative symbolic link, made in the build tree and installed as it is.
function(tessera_install_link target name destination component)
  set(link ${TESSERA_PACKAGE_STAGE}/links/${destination}/${name})
  get_filename_component(folder ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${destination} COMPONENT ${component})
endfunction()

find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(WARNING "help2man is not installed: no man pages, and the packages lack them")
endif()
set(TESSERA_PAGES)
set(TESSERA_PACKAGES)
foreach(entry ${TESSERA_PROGRAMS})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 program)
  list(GET fields 1 package)
  list(GET fields 2 page)
  list(GET fields 3 section)
  list(GET fields 4 folder)
  if(NOT TARGET ${program})
    continue()
  endif()
  get_target_property(kind ${program} TYPE)
  if(NOT kind STREQUAL "EXECUTABLE")
    continue()
  endif()
  list(APPEND TESSERA_PACKAGES ${package})
  get_target_property(file ${program} OUTPUT_NAME)
  if(NOT file)
    set(file ${program})
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${TESSERA_PRIVATE_DIR}/bin COMPONENT ${package})
  if(NOT folder STREQUAL "-")
    tessera_install_link(../${TESSERA_PRIVATE_DIR}/bin/${file} ${page} ${folder} ${package})
  endif()
  if(HELP2MAN)
    set(include ${TESSERA_PACKAGE_SOURCE}/man/${page}.h2m)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.${section}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${TESSERA_PACKAGE_SOURCE}/make-manpage ${HELP2MAN} $<TARGET_FILE:${program}>
              ${page} ${section} ${TESSERA_PACKAGE_VERSION} ${include} ${out}
      DEPENDS ${program} ${TESSERA_PACKAGE_SOURCE}/make-manpage ${include}
      VERBATIM)
    list(APPEND TESSERA_PAGES ${out})
    install(FILES ${out} DESTINATION share/man/man${section} COMPONENT ${package})
  endif()
endforeach()
if(TESSERA_PAGES)
  add_custom_target(manpages ALL DEPENDS ${TESSERA_PAGES})
endif()

foreach(entry ${TESSERA_LIBRARIES})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 library)
  list(GET fields 1 package)
  if(NOT TARGET ${library})
    continue()
  endif()
  get_target_property(kind ${library} TYPE)
  if(kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
    install(TARGETS ${library} LIBRARY DESTINATION ${TESSERA_PRIVATE_DIR}/lib COMPONENT ${package}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
list(REMOVE_DUPLICATES TESSERA_PACKAGES)

# The shared data, reached from the private tree as <program>/../share.
install(FILES ${PROJECT_SOURCE_DIR}/outside/roster/changers.txt
              ${PROJECT_SOURCE_DIR}/installer/tessera-silent.ini
        DESTINATION share/tessera COMPONENT tessera)
tessera_install_link(../../share share ${TESSERA_PRIVATE_DIR} tessera)
install(FILES ${TESSERA_PACKAGE_SOURCE}/tessera-tapeengine.service
              ${TESSERA_PACKAGE_SOURCE}/tessera-tcmu.service
        DESTINATION lib/systemd/system COMPONENT tessera)
if("tessera-simulator" IN_LIST TESSERA_PACKAGES)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/outside/changer_sim/examples/
          DESTINATION share/tessera/examples COMPONENT tessera-simulator)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/demo DESTINATION share/tessera
          COMPONENT tessera-simulator)
endif()

# Each package's copyright, Debian changelog and lintian overrides. A version
# other than the changelog's latest gets an entry of its own on top, so that
# the changelog always names the version it ships with.
file(READ ${TESSERA_PACKAGE_SOURCE}/changelog TESSERA_CHANGELOG)
string(REGEX MATCH "^tessera \\(([^)]+)\\)" latest_entry "${TESSERA_CHANGELOG}")
if(NOT CMAKE_MATCH_1 STREQUAL TESSERA_DEB_VERSION)
  string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(TESSERA_CHANGELOG
      "tessera (${TESSERA_DEB_VERSION}) unstable; urgency=medium\n\n  * Built as version ${TESSERA_DEB_VERSION}.\n\n -- ${TESSERA_MAINTAINER}  ${now}\n\n${TESSERA_CHANGELOG}")
endif()
file(CONFIGURE OUTPUT ${TESSERA_PACKAGE_STAGE}/changelog.Debian CONTENT "${TESSERA_CHANGELOG}"
     @ONLY)
set(changelog ${TESSERA_PACKAGE_STAGE}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9nkf ${TESSERA_PACKAGE_STAGE}/changelog.Debian
  DEPENDS ${TESSERA_PACKAGE_STAGE}/changelog.Debian
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${changelog})
foreach(package ${TESSERA_PACKAGES})
  install(FILES ${TESSERA_PACKAGE_SOURCE}/copyright ${changelog}
          DESTINATION share/doc/${package} COMPONENT ${package})
  if(EXISTS ${TESSERA_PACKAGE_SOURCE}/lintian/${package})
    install(FILES ${TESSERA_PACKAGE_SOURCE}/lintian/${package}
            DESTINATION share/lintian/overrides COMPONENT ${package})
  endif()
endforeach()

# The packages.
set(TESSERA_SCRIPTS ${TESSERA_PACKAGE_STAGE}/scripts)
# The driver service's program, and the host product's home: the folder of
# libpartcfg.so, which the installer actions load from there.
set(TESSERA_DRIVER_PROGRAM /usr/${TESSERA_PRIVATE_DIR}/bin/vhbadrv)
set(TESSERA_HOST_HOME /usr/${TESSERA_PRIVATE_DIR}/lib)
foreach(script preinst postinst prerm postrm)
  configure_file(${TESSERA_PACKAGE_SOURCE}/${script}.in ${TESSERA_SCRIPTS}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessera)
set(CPACK_PACKAGE_VERSION ${TESSERA_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSERA_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT "${TESSERA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSERA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TESSERA_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE tessera)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the programs' and libraries' own links. The private
# library folders let dpkg-shlibdeps resolve Tessera's libraries: a package's
# own through $ORIGIN, the other packages' in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_TESSERA_PACKAGE_NAME tessera)
set(CPACK_DEBIAN_TESSERA_PACKAGE_DEPENDS "adduser")
string(CONCAT CPACK_DEBIAN_TESSERA_DESCRIPTION
    "one SCSI tape library shared as several virtual changers\n"
    "Tessera splits one physical SCSI tape library into several virtual\n"
    "libraries, each with its own drives and slots, and presents each as a\n"
    "SCSI medium changer of its own on a virtual SCSI adapter. The cleaning\n"
    "cartridge is shared by all of them.\n"
    "\n"
    "This package holds the tape engine (run as the systemd unit\n"
    "tessera-tapeengine), the driver daemon of the virtual adapter, the\n"
    "administrator's tools, the SCSI generic bridge for unmodified changer\n"
    "programs and the kernel path that presents the virtual changers as SCSI\n"
    "devices of Linux.")
set(CPACK_DEBIAN_TESSERA_PACKAGE_CONTROL_EXTRA
    ${TESSERA_SCRIPTS}/preinst ${TESSERA_SCRIPTS}/postinst ${TESSERA_SCRIPTS}/prerm
    ${TESSERA_SCRIPTS}/postrm)

set(CPACK_DEBIAN_TESSERA-WIZARD_PACKAGE_NAME tessera-wizard)
set(CPACK_DEBIAN_TESSERA-WIZARD_PACKAGE_DEPENDS "tessera (= ${TESSERA_DEB_VERSION})")
set(CPACK_DEBIAN_TESSERA-WIZARD_PACKAGE_SECTION utils)
string(CONCAT CPACK_DEBIAN_TESSERA-WIZARD_DESCRIPTION
    "Tessera's virtual library wizard\n"
    "The configuration wizard of Tessera, which shares one SCSI tape library\n"
    "as several virtual changers: the virtual library page of a device setup\n"
    "wizard, and tessera-devsetup, the device setup host that shows it.")

set(CPACK_DEBIAN_TESSERA-SIMULATOR_PACKAGE_NAME tessera-simulator)
set(CPACK_DEBIAN_TESSERA-SIMULATOR_PACKAGE_DEPENDS "tessera (= ${TESSERA_DEB_VERSION})")
set(CPACK_DEBIAN_TESSERA-SIMULATOR_PACKAGE_SECTION utils)
# The examples and the demo were tessera's before the packages were split.
# No Breaks: the dependency on the same version of tessera already keeps an
# older one from staying, and dpkg -i of all three then takes them in any order.
set(CPACK_DEBIAN_TESSERA-SIMULATOR_PACKAGE_REPLACES "tessera (<< 1.0.0-1)")
string(CONCAT CPACK_DEBIAN_TESSERA-SIMULATOR_DESCRIPTION
    "simulated SCSI tape library for Tessera\n"
    "A simulated SCSI medium changer that answers like a real tape library,\n"
    "errors included, for trying Tessera, which shares one tape library as\n"
    "several virtual changers, without hardware: tessera-changer-sim, the\n"
    "benchmark tessera-bench, example library descriptions and the demo.")
include(CPack)
