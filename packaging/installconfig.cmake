# Installs the service files with the paths of this install run: the prefix is only known now
# (cmake --install --prefix, or /usr when CPack builds the Debian package). Expects
# GATEWAY_PACKAGING_SOURCE_DIR and GATEWAY_PACKAGING_BINARY_DIR.

# Under /usr the configuration goes to /etc, elsewhere (/usr/local, /opt/...) below the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(GATEWAY_SYSCONFDIR /etc)
else()
    set(GATEWAY_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(GATEWAY_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)

set(configured ${GATEWAY_PACKAGING_BINARY_DIR}/configured)
foreach(name dbgateway.service dbgateway@.service dbgateway.default)
    configure_file(${GATEWAY_PACKAGING_SOURCE_DIR}/${name}.in ${configured}/${name} @ONLY)
endforeach()
file(RENAME ${configured}/dbgateway.default ${configured}/dbgateway)

file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
    FILES ${configured}/dbgateway.service ${configured}/dbgateway@.service)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d TYPE FILE
    RENAME dbgateway.conf FILES ${GATEWAY_PACKAGING_SOURCE_DIR}/dbgateway.sysusers)
# The environment file holds the database password.
file(INSTALL DESTINATION ${GATEWAY_SYSCONFDIR}/default TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE FILES ${configured}/dbgateway)
file(INSTALL DESTINATION ${GATEWAY_SYSCONFDIR}/dbgateway TYPE FILE
    FILES ${GATEWAY_PACKAGING_SOURCE_DIR}/login.json)
# The example token file: private to its owner, which the package makes the service user.
file(INSTALL DESTINATION ${GATEWAY_SYSCONFDIR}/dbgateway TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE FILES ${GATEWAY_PACKAGING_SOURCE_DIR}/tokens)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/share/doc/dbgateway TYPE FILE
    FILES ${GATEWAY_PACKAGING_SOURCE_DIR}/login.json ${GATEWAY_PACKAGING_SOURCE_DIR}/../README.md)
