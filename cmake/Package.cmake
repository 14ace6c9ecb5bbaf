# CPack over the install rules (cmake/Install.cmake): a .deb on Linux, an NSIS installer (or WiX,
# with -G WIX) on Windows. `scripts/package` builds the release preset and runs it.

set(CPACK_PACKAGE_NAME tessel-voice)
set(CPACK_PACKAGE_VENDOR Grimwold)
set(CPACK_PACKAGE_CONTACT "Grimwold <voice@grimwold.net>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://voice.grimwold.net/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Proximity voice chat for the players of Grimwold")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessel Voice lets the players of the Grimwold game server talk while they\n"
    "play: verify your game account with a code the game whispers to you, join\n"
    "the shared voice room, and hear every other player at a loudness that\n"
    "follows their distance in the game.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tessel Voice")
set(CPACK_PACKAGE_EXECUTABLES tessel_voice "Tessel Voice")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

if(WIN32)
  set(CPACK_GENERATOR NSIS)
  set(CPACK_NSIS_DISPLAY_NAME "Tessel Voice")
  # The Start menu entry: the program sits at the top of the install folder, not in bin\.
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/host/win32/resources/app_icon.ico)
  set(CPACK_NSIS_INSTALLED_ICON_NAME tessel_voice.exe)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  # WiX wants a fixed upgrade code so that a newer installer replaces an older one.
  set(CPACK_WIX_UPGRADE_GUID 6C0E5A52-0B7B-4E0B-9D8E-6E1B0B5F2D41)
  set(CPACK_WIX_PRODUCT_ICON ${PROJECT_SOURCE_DIR}/host/win32/resources/app_icon.ico)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the program and its module link come from dpkg-shlibdeps; the engine it ships
  # in its private folder is found there (a path from the top of the staged tree).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${TV_INSTALL_ENGINE_DIR})
  # What is used without being linked: the QML modules the screens import, the SVG image
  # plug-in that draws the logo, the fonts (Noto Sans for the text, the icon font the data
  # folder links to), and the system's certificate authorities, against which the token
  # service's and the feed's certificates are verified.
  set(TV_DEBIAN_RUNTIME_PACKAGES
    qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-shapes qml6-module-qtquick-templates qml6-module-qtquick-window
    libqt6svg6 fonts-noto-core fonts-material-design-icons-iconfont ca-certificates)
  list(JOIN TV_DEBIAN_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  # The device token lives in the desktop's Secret Service (or KWallet); Qt's X11 platform loads
  # libXcursor for the desktop's cursor theme when it is there.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, libxcursor1")
endif()

include(CPack)
