# The Windows host's own sources (paths relative to host/win32), shared by the program's build and
# by the tests' cross build, which links them with a stand-in engine instead of the Qt engine.
set(TV_WIN32_HOST_SOURCES
  embedding.h
  hotkey_bridge.cpp hotkey_bridge.h
  host_window.cpp host_window.h
  main.cpp
  plugin_registration.cpp plugin_registration.h
  utils.cpp utils.h
  win32_window.cpp win32_window.h
  resources/resource.h resources/tessel_voice.rc)
set(TV_WIN32_HOST_SYSTEM_LIBRARIES dwmapi shcore ole32 shell32 user32 gdi32 advapi32)
set(TV_WIN32_HOST_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
