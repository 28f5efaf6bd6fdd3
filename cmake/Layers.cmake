# The engine is built as one static library per layer. A layer's headers are
# included as "<layer>/<file>.h" through an include root that holds that layer
# alone, so a source file sees only the layers its library links: an include
# that climbs to a layer above fails to build.
#
#   ovrix_layer(<layer> [ROOT <dir>] [PUBLIC <targets>...] [PRIVATE <targets>...])
#
# creates the target ovrix_<layer> for the folder of the calling
# CMakeLists.txt. ROOT names an existing folder that holds the layer folder
# and nothing else; without it a root is made in the build tree. PUBLIC lists
# the layers (and libraries) that the layer's own headers include, PRIVATE
# those that only its sources use.
# Every layer, from the bottom up. The plan reader links jsoncpp alone, so
# that the station can link it too.
set(OVRIX_LAYERS plan core platform fastboot tools formats link device download release)

function(ovrix_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "ROOT" "PUBLIC;PRIVATE")
  set(target ovrix_${layer})
  add_library(${target} STATIC)
  if(LAYER_ROOT)
    set(root ${LAYER_ROOT})
  else()
    set(root ${CMAKE_BINARY_DIR}/layers/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${layer} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${LAYER_PUBLIC} PRIVATE ${LAYER_PRIVATE})
  ovrix_warnings(${target})
endfunction()
