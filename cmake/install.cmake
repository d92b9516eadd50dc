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
