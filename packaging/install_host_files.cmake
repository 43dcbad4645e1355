# Installs the example settings and the systemd units of the node and the
# collector. Runs at install time, included by the install rules of
# cmake/packaging.cmake, which set st_docs_dir, st_unit_templates (the
# directory of the units' templates), st_bindir and st_unit_dir.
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

# A unit names its program by its installed path, known only now: the
# installed copy of the template is filled in where it lies.
set(SPEEDTEST_NODE ${CMAKE_INSTALL_PREFIX}/${st_bindir}/speedtest-node)
set(SPEEDTEST_COLLECTOR ${CMAKE_INSTALL_PREFIX}/${st_bindir}/speedtest-collector)
foreach(unit IN ITEMS speedtest-node speedtest-collector)
  file(INSTALL ${st_unit_templates}/${unit}.service.in DESTINATION ${CMAKE_INSTALL_PREFIX}/${st_unit_dir}
       RENAME ${unit}.service FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(st_unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${st_unit_dir}/${unit}.service")
  configure_file(${st_unit} ${st_unit} @ONLY)
endforeach()
