# Installs the example settings and the node's systemd unit. Runs at install
# time, included by the install rules of cmake/packaging.cmake, which set
# st_docs_dir, st_unit_template, st_bindir and st_unit_dir.
#
# Like GNUInstallDirs, a /usr prefix keeps its settings in /etc, any other
# prefix in <prefix>/etc. DESTDIR applies as to every install rule.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(st_etc /etc)
else()
  set(st_etc ${CMAKE_INSTALL_PREFIX}/etc)
endif()
file(INSTALL ${st_docs_dir}/settings.json.example DESTINATION ${st_etc}/speedtest
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)

# The unit names the node by its installed path, known only now: the
# installed copy of the template is filled in where it lies.
file(INSTALL ${st_unit_template} DESTINATION ${CMAKE_INSTALL_PREFIX}/${st_unit_dir} RENAME speedtest-node.service
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(SPEEDTEST_NODE ${CMAKE_INSTALL_PREFIX}/${st_bindir}/speedtest-node)
set(st_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${st_unit_dir}/speedtest-node.service")
configure_file(${st_unit} ${st_unit} @ONLY)
