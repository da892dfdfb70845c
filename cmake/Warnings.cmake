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
# MinGW's GCC checks format(printf) attributes against the old Microsoft runtime's rules (no
# %zu, no %lld), while the C++ programs print with MinGW's own C99 functions, which take them:
# on Windows those checks would only report formats that work. The Linux builds check them.
if(MINGW)
  target_compile_options(quillar_warnings INTERFACE -Wno-format)
endif()
