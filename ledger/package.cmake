# The second package, createvpd-ledger, for recordVPD and its libraries;
# createvpd stays free of dependencies. Included before CPack.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified ledger)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME createvpd)
set(CPACK_DEBIAN_LEDGER_PACKAGE_NAME createvpd-ledger)
set(CPACK_DEBIAN_LEDGER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LEDGER_PACKAGE_SHLIBDEPS ON)
# The maintainer script makes the group with addgroup.
set(CPACK_DEBIAN_LEDGER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_LEDGER_PACKAGE_RECOMMENDS createvpd)
set(CPACK_DEBIAN_LEDGER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/packaging/postinst
                                              ${CMAKE_CURRENT_LIST_DIR}/packaging/postrm)
# CPack puts the project's summary line first.
set(CPACK_DEBIAN_LEDGER_DESCRIPTION
    "recordVPD hands out blocks of MAC addresses from pools, writes baseMAC.dat
for the adapter on the station, and records each adapter once it is burned
and checked, so that no serial number or MAC address is ever used twice and a
returned adapter can be traced. One station keeps its ledger in an SQLite
file; a line of many stations shares one PostgreSQL database.")
