# What the board gets from `cmake --install` (the programs themselves are installed to mnt/bin by
# cmake/subsystem.cmake): example settings files and the start-up script lines. Paths are relative
# to the board's root, so the prefix is "/" and DESTDIR points at a staging folder.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX / CACHE PATH "Root of the installed layout (the board's /)" FORCE)
endif()

install(FILES install/appd_qn.conf DESTINATION mnt/apps)
# Holds the factory passwords once filled in: root only.
install(FILES install/keymond.conf DESTINATION etc/default PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES install/rc.sh.example DESTINATION mnt)
