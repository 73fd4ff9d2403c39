# The portable archive of the program's folder, made by CPack (TGZ):
# vemlar-desktop-{version}-linux-{arch}.tar.gz holding one top folder with
# bin/vemlar-desktop, bin/wsl.exe, the icons and a .desktop file. The
# self-updater installs exactly this layout.
install(TARGETS vemlar-desktop vemlar_wsl_exe RUNTIME DESTINATION bin)
install(FILES packaging/linux/vemlar-desktop.desktop DESTINATION share/applications)
foreach(size 32x32 128x128)
  install(FILES icons/${size}.png DESTINATION share/icons/hicolor/${size}/apps RENAME vemlar-desktop.png)
endforeach()
install(FILES icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps RENAME vemlar-desktop.png)

# Packaging never builds: scripts/release.sh builds first, and tests package
# the tree they run from.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME vemlar-desktop)
set(CPACK_PACKAGE_VENDOR pellumar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI-powered desktop app for managing and automating system setup")
set(CPACK_SYSTEM_NAME "linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
# Evaluated when cpack runs, so "cpack -D CPACK_PACKAGE_VERSION=..." names the file too.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-name.cmake)
include(CPack)
