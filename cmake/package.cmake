# The Debian package (`make package`): the proxy, its systemd units and settings file, the README
# and the manual page, built by CPack's DEB generator. Checked by tests/package/test_kit.py
# (contents, lintian) and tests/package/install_test.sh (installed into a fresh Debian root).

# `cpack` installs the build tree without building every target first (tests, benchmarks): the
# package target builds what goes in.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PKG_OUT ${CMAKE_BINARY_DIR}/package-files)
# Debian wants the manual page and the changelog compressed with gzip -9n (no name, no date).
add_custom_command(
  OUTPUT ${PKG_OUT}/screenproxy.8.gz ${PKG_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PKG_OUT}
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/docs/screenproxy.8' > '${PKG_OUT}/screenproxy.8.gz'"
  COMMAND sh -c "gzip -9n -c '${PKG_DIR}/debian/changelog' > '${PKG_OUT}/changelog.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/screenproxy.8 ${PKG_DIR}/debian/changelog
  VERBATIM)
add_custom_target(package_files DEPENDS ${PKG_OUT}/screenproxy.8.gz ${PKG_OUT}/changelog.gz)

# Relocations read-only before main runs (lintian's hardening check).
target_link_options(screenproxy PRIVATE -Wl,-z,relro,-z,now)

install(TARGETS screenproxy RUNTIME DESTINATION sbin)
install(FILES ${PKG_DIR}/screenproxy.service ${PKG_DIR}/screenproxy.socket DESTINATION /lib/systemd/system)
install(FILES ${PKG_DIR}/screenproxy.default DESTINATION /etc/default RENAME screenproxy)
install(FILES ${PKG_OUT}/screenproxy.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${PKG_DIR}/debian/copyright ${PKG_OUT}/changelog.gz
        DESTINATION share/doc/screenproxy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME screenproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "screenproxy developers <maintainers@screenproxy.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screening reverse proxy for HTTP")
set(CPACK_PACKAGE_DESCRIPTION
  "screenproxy stands in front of one web application, screens every request
for command injection, SQL injection and server-script uploads, answers an
attack with 403 Forbidden, and forwards everything else to the backend.
The package installs a hardened systemd service, not enabled: set the
backend in /etc/default/screenproxy first.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PKG_DIR}/debian/conffiles ${PKG_DIR}/debian/postinst ${PKG_DIR}/debian/prerm
  ${PKG_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
