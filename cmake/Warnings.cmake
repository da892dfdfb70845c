# Warning flags shared by every target of the project.
add_library(quillar_warnings INTERFACE)
target_compile_options(quillar_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(quillar_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wuseless-cast>)
endif()
if(QUILLAR_WARNINGS_AS_ERRORS)
  target_compile_options(quillar_warnings INTERFACE -Werror)
endif()
