# The installed program, one set of rules for every platform; CPack packs what they lay out.
#
# The host finds its module, the engine library and the engine's assets in "data" beside its own
# executable, so the installed program keeps the build folder's shape in a folder of its own:
#
#   Linux (prefix /usr)                        Windows (the installer's folder)
#   lib/tessel-voice/tessel_voice              tessel_voice.exe
#   lib/tessel-voice/lib/libtv_engine.so       tv_engine.dll (beside the program, where Windows looks)
#   lib/tessel-voice/data/app.so               data/app.so
#   lib/tessel-voice/data/liblivekit_ffi.so    data/livekit_ffi.dll
#   lib/tessel-voice/data/engine_assets/fonts  data/engine_assets/fonts
#   bin/tessel_voice -> ../lib/tessel-voice/tessel_voice
#
# On Linux the program and the module find the engine through a RUNPATH relative to themselves,
# and the program resolves the link in bin/ to its real folder when it looks for "data". The
# launcher entry, the icons and the AppStream metainfo go where the desktop looks for them.

include(GNUInstallDirs)

if(WIN32)
  set(TV_INSTALL_PROGRAM_DIR .)
  set(TV_INSTALL_ENGINE_DIR .)
else()
  set(TV_INSTALL_PROGRAM_DIR lib/tessel-voice CACHE STRING "Private folder of the installed program, under the prefix")
  set(TV_INSTALL_ENGINE_DIR ${TV_INSTALL_PROGRAM_DIR}/lib)
endif()
set(TV_INSTALL_DATA_DIR ${TV_INSTALL_PROGRAM_DIR}/data)
set(TV_APP_ID net.grimwold.TesselVoice)

set_target_properties(tessel_voice PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
set_target_properties(tv_app_module PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")

# On Windows the DLLs these link are collected to be installed beside the program (below).
if(WIN32)
  set(_tv_dependency_set RUNTIME_DEPENDENCY_SET tv_runtime_dlls)
endif()
install(TARGETS tessel_voice ${_tv_dependency_set} RUNTIME DESTINATION ${TV_INSTALL_PROGRAM_DIR})
install(TARGETS tv_engine LIBRARY DESTINATION ${TV_INSTALL_ENGINE_DIR} RUNTIME DESTINATION ${TV_INSTALL_ENGINE_DIR})
install(TARGETS tv_app_module ${_tv_dependency_set}
        LIBRARY DESTINATION ${TV_INSTALL_DATA_DIR} RUNTIME DESTINATION ${TV_INSTALL_DATA_DIR})
if(TV_LIVEKIT_ENGINE_FILE AND EXISTS ${TV_LIVEKIT_ENGINE_FILE})
  install(PROGRAMS ${TV_LIVEKIT_ENGINE_FILE} DESTINATION ${TV_INSTALL_DATA_DIR})
endif()

if(WIN32)
  # No system font folder to share: the icon font travels with the program.
  install(FILES ${TV_ICON_FONT} DESTINATION ${TV_INSTALL_DATA_DIR}/engine_assets/fonts)
  # The DLLs the program and the module link (QCoro, QtKeychain, protobuf, simdjson, OpenSSL,
  # Qt's own) go beside the program, where Windows looks; windeployqt then adds Qt's plug-ins,
  # the QML modules the screens import and the compiler's run-time.
  set(_tv_dll_dirs ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS})
  foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND _tv_dll_dirs ${prefix}/bin)
  endforeach()
  install(RUNTIME_DEPENDENCY_SET tv_runtime_dlls DESTINATION ${TV_INSTALL_PROGRAM_DIR}
    DIRECTORIES ${_tv_dll_dirs}
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^tv_engine"
    POST_EXCLUDE_REGEXES "[\\/][Ss]ystem32[\\/]")
  find_program(TV_WINDEPLOYQT windeployqt HINTS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS} REQUIRED)
  install(CODE "
    set(_tv_prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    execute_process(COMMAND \"${TV_WINDEPLOYQT}\" --qmldir \"${PROJECT_SOURCE_DIR}/app/screens/qml\"
                            --no-translations \"\${_tv_prefix}/tessel_voice.exe\"
                    COMMAND_ERROR_IS_FATAL ANY)")
  return()
endif()

# The icon font belongs to its own Debian package (a dependency): the data folder links to it,
# relative to the prefix the font shares with the program.
get_filename_component(_tv_icon_font_name ${TV_ICON_FONT} NAME)
set(_tv_font_link ${CMAKE_BINARY_DIR}/install-staging/fonts/${_tv_icon_font_name})
string(REGEX REPLACE "^/usr/" "" _tv_icon_font_in_prefix ${TV_ICON_FONT})
file(RELATIVE_PATH _tv_font_link_target /${TV_INSTALL_DATA_DIR}/engine_assets/fonts /${_tv_icon_font_in_prefix})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-staging/fonts)
file(CREATE_LINK ${_tv_font_link_target} ${_tv_font_link} SYMBOLIC)
install(FILES ${_tv_font_link} DESTINATION ${TV_INSTALL_DATA_DIR}/engine_assets/fonts)

# The command players type, linked to the program in its private folder.
file(RELATIVE_PATH _tv_program_link_target /${CMAKE_INSTALL_BINDIR} /${TV_INSTALL_PROGRAM_DIR}/tessel_voice)
file(CREATE_LINK ${_tv_program_link_target} ${CMAKE_BINARY_DIR}/install-staging/tessel_voice SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-staging/tessel_voice DESTINATION ${CMAKE_INSTALL_BINDIR})

# The launcher entry and the metainfo, which names the version being installed.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/${TV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/${TV_APP_ID}.metainfo.xml
               ${CMAKE_BINARY_DIR}/install-staging/${TV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install-staging/${TV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon in the hicolor theme: the logo itself as the scalable one, and a PNG at each usual size.
set(TV_LOGO ${PROJECT_SOURCE_DIR}/app/screens/assets/logo.svg)
install(FILES ${TV_LOGO} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${TV_APP_ID}.svg)
find_program(TV_RSVG_CONVERT rsvg-convert)
if(TV_RSVG_CONVERT)
  set(_tv_icons "")
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(_tv_icon ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TV_APP_ID}.png)
    add_custom_command(OUTPUT ${_tv_icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${TV_RSVG_CONVERT} --width ${size} --height ${size} --output ${_tv_icon} ${TV_LOGO}
      DEPENDS ${TV_LOGO}
      COMMENT "Drawing the ${size}x${size} icon")
    list(APPEND _tv_icons ${_tv_icon})
    install(FILES ${_tv_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(tv_icons ALL DEPENDS ${_tv_icons})
else()
  message(WARNING "rsvg-convert not found (run scripts/setup): only the scalable icon is installed")
endif()

# The manual page, and what a Debian package carries beside the program: its copyright, its
# changelog, and the lint findings about the engine library that are the engine's own.
set(_tv_gzipped "")
foreach(file tessel_voice.1 changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/${file} ${CMAKE_BINARY_DIR}/install-staging/${file} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/install-staging/${file}.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/install-staging/${file}
    DEPENDS ${CMAKE_BINARY_DIR}/install-staging/${file}
    COMMENT "Compressing ${file}")
  list(APPEND _tv_gzipped ${CMAKE_BINARY_DIR}/install-staging/${file}.gz)
endforeach()
add_custom_target(tv_package_docs ALL DEPENDS ${_tv_gzipped})
install(FILES ${CMAKE_BINARY_DIR}/install-staging/tessel_voice.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright ${CMAKE_BINARY_DIR}/install-staging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessel-voice)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tessel-voice)
