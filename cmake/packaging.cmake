# Installation and the Debian package: the three programs, their manual
# pages, the bash completion, an example settings file, the systemd units
# of the node and the collector, and the collector's alert rules.
#
#   cmake --install build --prefix /some/root    # or DESTDIR=/stage cmake --install build --prefix /usr
#   cpack --config build/CPackConfig.cmake -B out  # out/speedtest_<version>_<arch>.deb
include(GNUInstallDirs)

# The manual pages, the completion and the example settings come from the
# option tables and settings defaults linked into speedtest-docgen, so they
# are written again whenever those change.
set(ST_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
set(st_pages ${ST_DOCS_DIR}/speedtest.1 ${ST_DOCS_DIR}/speedtest-node.1 ${ST_DOCS_DIR}/speedtest-collector.1)
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT ${st_pages} ${ST_DOCS_DIR}/speedtest.1.gz ${ST_DOCS_DIR}/speedtest-node.1.gz
         ${ST_DOCS_DIR}/speedtest-collector.1.gz
         ${ST_DOCS_DIR}/speedtest.bash ${ST_DOCS_DIR}/settings.json.example
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ST_DOCS_DIR}
  COMMAND speedtest-docgen ${ST_DOCS_DIR}
  COMMAND ${GZIP_PROGRAM} -9 -n -k -f ${st_pages}
  DEPENDS speedtest-docgen
  COMMENT "Writing the manual pages, the bash completion and the example settings"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${ST_DOCS_DIR}/speedtest.1.gz ${ST_DOCS_DIR}/speedtest-node.1.gz
                                   ${ST_DOCS_DIR}/speedtest-collector.1.gz
                                   ${ST_DOCS_DIR}/speedtest.bash ${ST_DOCS_DIR}/settings.json.example)

set(ST_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "systemd unit directory, relative to the install prefix")

install(TARGETS speedtest speedtest-node speedtest-collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ST_DOCS_DIR}/speedtest.1.gz ${ST_DOCS_DIR}/speedtest-node.1.gz ${ST_DOCS_DIR}/speedtest-collector.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ST_DOCS_DIR}/speedtest.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME speedtest)
# The collector's alerts, for the operator's Prometheus to load.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/speedtest-collector-alerts.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/speedtest)
# The settings example and the unit depend on the prefix given at install
# time (the package's is /usr), so a script works their places out then.
install(CODE "
  set(st_docs_dir \"${ST_DOCS_DIR}\")
  set(st_unit_templates \"${CMAKE_SOURCE_DIR}/packaging\")
  set(st_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(st_unit_dir \"${ST_SYSTEMD_UNIT_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/packaging/install_host_files.cmake\")
")

# The Debian package.
set(ST_PACKAGE_VERSION "" CACHE STRING
    "Debian package version (default: the version text when it is one, else 0~<date>.git<revision>)")
set(ST_PACKAGE_MAINTAINER "speedtest maintainers <speedtest@localhost>" CACHE STRING "Debian package maintainer")
if(ST_PACKAGE_VERSION)
  set(CPACK_PACKAGE_VERSION ${ST_PACKAGE_VERSION})
elseif(ST_VERSION MATCHES "^[0-9][A-Za-z0-9.+~-]*$")
  set(CPACK_PACKAGE_VERSION ${ST_VERSION})
else()
  string(TIMESTAMP st_day "%Y%m%d")
  set(CPACK_PACKAGE_VERSION "0~${st_day}.git${ST_GIT_HASH}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME speedtest)
set(CPACK_PACKAGE_CONTACT ${ST_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-line upload and download bandwidth tests for multi-line hosts")
set(CPACK_PACKAGE_DESCRIPTION
    "speedtest measures, line by line, the bandwidth that each network line of a
host really sustains: one public interface, several VLANs or interfaces, or
PPPoE dial-ups. It prints one result per line and posts a JSON report record
per line. speedtest-node is the server node it measures against;
speedtest-collector receives the reports and shows each line against its
contract on a dashboard. Each has a systemd unit, installed but not
enabled.")
# ping probes the loss, sysctl (procps) reads the congestion control.
set(st_depends "iputils-ping, procps")
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-shlibdeps, name at least the package of the HTTP library linked.
  get_filename_component(st_curl "${CURL_LIBRARY_RELEASE}" REALPATH)
  execute_process(COMMAND dpkg-query -S ${st_curl} OUTPUT_VARIABLE st_curl_owner ERROR_QUIET)
  if(st_curl_owner MATCHES "^([^:,]+)")
    set(st_depends "${CMAKE_MATCH_1}, ${st_depends}")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${st_depends})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
# The collector's dashboard draws its charts with it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libjs-chart.js)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(BUILD_TESTING)
  # Packs the build tree's programs and documents; no second build.
  add_test(NAME package_deb
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/package_test.sh
                   ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND} ${CMAKE_COMMAND})
  set_tests_properties(package_deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  add_test(NAME bash_completion COMMAND ${CMAKE_SOURCE_DIR}/packaging/completion_test.sh ${ST_DOCS_DIR}/speedtest.bash)
  set_tests_properties(bash_completion PROPERTIES TIMEOUT 60)
  # The alert rules are valid, and fire on the series they are meant for only.
  add_test(NAME collector_alert_rules
           COMMAND sh -c "promtool check rules speedtest-collector-alerts.yml && promtool test rules speedtest-collector-alerts_test.yml"
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/packaging)
  set_tests_properties(collector_alert_rules PROPERTIES TIMEOUT 60)
endif()
