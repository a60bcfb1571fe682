# One INTERFACE target carries the warning flags; every target of ours links it.
add_library(bv_warnings INTERFACE)
target_compile_options(bv_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Wformat=2 -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(BV_WERROR)
  target_compile_options(bv_warnings INTERFACE -Werror)
endif()
