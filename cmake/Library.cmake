# libovrix.so: exports only ovrix_*, and routes its own stdout/stderr writes into
# the log capture through --wrap (the host's output is never touched).
set(OVRIX_WRAPPED_OUTPUT
  printf fprintf vprintf vfprintf puts fputs fputc putc putchar fwrite fputwc putwc fputws perror
  __printf_chk __fprintf_chk __vprintf_chk __vfprintf_chk)

add_library(ovrix SHARED)
# Every object of every layer lands in the library, referenced or not: the
# archives go in whole, ahead of the libraries they link.
list(TRANSFORM OVRIX_LAYERS PREPEND ovrix_ OUTPUT_VARIABLE layer_targets)
set(layer_archives)
foreach(layer ovrix_engine ${layer_targets})
  list(APPEND layer_archives "$<TARGET_FILE:${layer}>")
endforeach()
list(JOIN layer_archives " " layer_archives)
target_link_options(ovrix PRIVATE "SHELL:-Wl,--whole-archive ${layer_archives} -Wl,--no-whole-archive")
target_link_libraries(ovrix PRIVATE ovrix_engine)
set_target_properties(ovrix PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/ovrix.map)
target_link_options(ovrix PRIVATE
  "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/ovrix.map"
  "LINKER:--no-undefined"
  "LINKER:-z,nodelete")
foreach(fn ${OVRIX_WRAPPED_OUTPUT})
  target_link_options(ovrix PRIVATE "LINKER:--wrap=${fn}")
endforeach()
