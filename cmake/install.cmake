# What the board gets from `cmake --install` besides the programs (installed to mnt/bin by
# cmake/subsystem.cmake): example settings files and the start-up script lines. Destinations are
# relative to the board's root: `make install DESTDIR=DIR` and `make dist` install with the prefix "/"
# into a staging folder. The default prefix stays, so that a bare install on the build machine can
# never overwrite its own /mnt or /etc.
# Settings files only as examples beside the names the programs read: unpacking onto a configured
# board must never replace its server address, its phone-app switch or its factory passwords.
install(FILES install/appd_qn.conf.example install/phoneapp.conf.example DESTINATION mnt/apps)
# Holds the factory passwords once filled in: root only.
install(FILES install/keymond.conf.example DESTINATION etc/default
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES install/rc.sh.example DESTINATION mnt)
