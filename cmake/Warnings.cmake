# Warnings for our own code; the build stays free of them (-Werror in the dev presets).
option(TV_WERROR "Treat warnings as errors" OFF)
if(MSVC)
  set(TV_WARNING_FLAGS /W4 /permissive-)
  if(TV_WERROR)
    list(APPEND TV_WARNING_FLAGS /WX)
  endif()
  # The sources are UTF-8 (the Vietnamese texts); MSVC reads them in the system code page otherwise.
  add_compile_options(/utf-8 /Zc:__cplusplus)
else()
  set(TV_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough)
  if(TV_WERROR)
    list(APPEND TV_WARNING_FLAGS -Werror)
  endif()
endif()
add_library(tv_warnings INTERFACE)
target_compile_options(tv_warnings INTERFACE ${TV_WARNING_FLAGS})

# For targets that also compile generated code (QML cache, protobuf): warnings on our sources only.
function(tv_warnings_on_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${TV_WARNING_FLAGS}")
endfunction()
