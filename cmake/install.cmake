# What `cmake --install` puts in besides the programs (cmake/subsystem.cmake installs those, to
# APPLIANCE_PROGRAM_DIR): example settings files and the start-up script lines.
# Settings files only as examples beside the names the programs read: unpacking onto a configured
# board must never replace its server address, its phone-app switch or its factory passwords.
if(APPLIANCE_BOARD_LAYOUT)
  # Relative to the board's root: `make install DESTDIR=DIR` and `make dist` install with the
  # prefix "/" into a staging folder; the default prefix stays, so that a bare install on the build
  # machine can never overwrite its own /mnt or /etc.
  set(examples_apps mnt/apps)
  set(examples_default etc/default)
  set(examples_mnt mnt)
else()
  # One folder of examples, named as on the board.
  set(examples_apps ${CMAKE_INSTALL_DATADIR}/appliance/examples)
  set(examples_default ${examples_apps})
  set(examples_mnt ${examples_apps})
endif()
install(FILES install/appd_qn.conf.example install/phoneapp.conf.example DESTINATION ${examples_apps})
# Holds the factory passwords once filled in: root only.
install(FILES install/keymond.conf.example DESTINATION ${examples_default}
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES install/rc.sh.example DESTINATION ${examples_mnt})

# The simulators for a management server's team, only when asked for by component (a plain
# install, the board's included, leaves them out):
#   cmake --install build/default --component simulators --prefix /opt/olt-fleet
# The agent goes beside them, since the fleet runs it from its own folder; the models, event
# scripts, profiles and alarm tests keep their places relative to each other, as the profiles
# name their models by relative path.
if(NOT APPLIANCE_BOARD_LAYOUT)
  install(TARGETS appd_qn virtual_olt mgmt_console appliance_fleet syslog_sink
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators EXCLUDE_FROM_ALL)
  install(DIRECTORY sim/vold/models sim/vold/events DESTINATION ${CMAKE_INSTALL_DATADIR}/appliance/sim/vold
          COMPONENT simulators EXCLUDE_FROM_ALL)
  install(DIRECTORY sim/fleet/profiles sim/fleet/alarms DESTINATION ${CMAKE_INSTALL_DATADIR}/appliance/sim/fleet
          COMPONENT simulators EXCLUDE_FROM_ALL)
  foreach(doc fleet/README.md:appliance_fleet.md vold/README.md:virtual_olt.md console/README.md:mgmt_console.md)
    string(REPLACE ":" ";" doc ${doc})
    list(GET doc 0 from)
    list(GET doc 1 to)
    install(FILES sim/${from} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME ${to} COMPONENT simulators EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT simulators EXCLUDE_FROM_ALL)
endif()
