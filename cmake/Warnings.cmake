# Warnings for our own targets; the build stays free of them (-Werror in CI presets).
add_library(tv_warnings INTERFACE)
target_compile_options(tv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${TV_WERROR}>:-Werror>)
option(TV_WERROR "Treat warnings as errors" OFF)
