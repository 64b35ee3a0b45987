# `cmake --build --preset release --target package` makes a Debian package of the programs a load test
# needs on a machine: the tester, the client host with its plug-in and language modules, and the test
# server. They keep to one folder, /usr/lib/orva, because each finds the others next to itself; the
# two commands a person types are linked into /usr/bin.
include(GNUInstallDirs)
set(ORVA_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/orva)

install(TARGETS ORVATest orva orva-appserver i4700ORVA ORVAPlatform
        RUNTIME DESTINATION ${ORVA_INSTALL_DIR}
        LIBRARY DESTINATION ${ORVA_INSTALL_DIR})
install(FILES ${ORVA_BIN_DIR}/orva.res.rcc ${ORVA_BIN_DIR}/i4700orva.res.rcc ${ORVA_BIN_DIR}/orva-defaults.ini
              ${ORVA_BIN_DIR}/help.mht ${ORVA_BIN_DIR}/WinXP.Royale.cjstyles
        DESTINATION ${ORVA_INSTALL_DIR})

# Relative links, so the package works under any install prefix; the programs read their own folder
# from /proc/self/exe, which resolves the link.
set(ORVA_LINK_DIR ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${ORVA_LINK_DIR})
foreach(program ORVATest orva-appserver)
    file(RELATIVE_PATH target /usr/${CMAKE_INSTALL_BINDIR} /usr/${ORVA_INSTALL_DIR}/${program})
    file(CREATE_LINK ${target} ${ORVA_LINK_DIR}/${program} SYMBOLIC)
    install(FILES ${ORVA_LINK_DIR}/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# What each pod of deploy/kubernetes runs: one tester of many, its settings from its index.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/deploy/orva-run-tester DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ORVA phone load tester: many emulated desk phones against an application server")
set(CPACK_PACKAGE_CONTACT "ORVA developers <orva@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library dependencies come from the binaries themselves; the private platform library ships inside.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${ORVA_BIN_DIR})
# What the binaries load at run time without linking it: the test server draws its screens with these
# fonts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
include(CPack)
