# The layers of src/ and what each may use: one static library per folder, linking only the layers
# declared below it, compiled with an include root that shows only the headers of itself and of
# those layers, so an upward `#include "server/..."` from screening/ fails to build ("No such file
# or directory"). docs/architecture.md draws the same picture; tests/build/layering_test.py checks
# that every upward include fails and every downward one builds.
#
# The list, bottom up: screenproxy_layer(NAME [LAYER_IT_USES ...]). A layer names the layers it uses
# directly; what those use comes with them. A folder of src/ that is not listed stops the configure,
# so a new layer is one line here. A listed folder that does not exist is skipped.
#
# The include rule: layers/<name>/ in the build tree holds one symbolic link per visible layer
# (layers/screening/http -> src/http, ...), and that directory is the layer's only include root, so
# the paths stay `#include "base/log.h"` as everywhere. Code outside the layers (unit tests,
# benchmarks, fuzz targets) sees all of src/ through screenproxy_core.

set(SCREENPROXY_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
set(SCREENPROXY_LAYER_TARGETS "")

# Settings every layer compiles with, and the libraries below all of them.
add_library(screenproxy_settings INTERFACE)
# A larger per-thread cache of recycled handler and coroutine-frame memory than asio's default of 2.
target_compile_definitions(screenproxy_settings INTERFACE BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(screenproxy_settings INTERFACE
  Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::RE2 PkgConfig::NGHTTP2 PkgConfig::IDN2)

function(screenproxy_layer name)
  set(visible ${name})
  set(links "")
  foreach(used ${ARGN})
    if(NOT DEFINED SCREENPROXY_LAYER_${used}_VISIBLE)
      message(FATAL_ERROR "layer ${name} uses ${used}, which is not listed below it")
    endif()
    list(APPEND visible ${SCREENPROXY_LAYER_${used}_VISIBLE})
    if(TARGET screenproxy_${used})
      list(APPEND links screenproxy_${used})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set(SCREENPROXY_LAYER_${name}_VISIBLE ${visible} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY SCREENPROXY_LAYER_NAMES ${name})

  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()

  # The include root: a link per visible layer that exists, nothing else.
  set(root ${SCREENPROXY_LAYER_ROOT}/${name})
  file(MAKE_DIRECTORY ${root})
  file(GLOB present RELATIVE ${root} ${root}/*)
  foreach(entry ${present})
    if(NOT entry IN_LIST visible)
      file(REMOVE ${root}/${entry})
    endif()
  endforeach()
  foreach(layer ${visible})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${layer} AND NOT IS_SYMLINK ${root}/${layer})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
    endif()
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  # The entry point is the executable's own source (CMakeLists.txt).
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
  if(NOT sources)
    message(FATAL_ERROR "src/${name}/ has no source file: a layer is a library")
  endif()
  add_library(screenproxy_${name} STATIC ${sources})
  target_include_directories(screenproxy_${name} PRIVATE ${root})
  target_link_libraries(screenproxy_${name} PUBLIC screenproxy_settings ${links})
  set(SCREENPROXY_LAYER_TARGETS ${SCREENPROXY_LAYER_TARGETS} screenproxy_${name} PARENT_SCOPE)
endfunction()

screenproxy_layer(base)
screenproxy_layer(http base)
# Operations (metrics, health, access log): counted into from the request path, so below it.
screenproxy_layer(admin http)
screenproxy_layer(screening http admin)
screenproxy_layer(server http admin)
screenproxy_layer(forwarding http admin)
screenproxy_layer(app screening server forwarding)

# Every folder of src/ is a layer.
get_property(listed GLOBAL PROPERTY SCREENPROXY_LAYER_NAMES)
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
foreach(folder ${folders})
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST listed)
    message(FATAL_ERROR "src/${folder}/ is not a layer: list it in cmake/layers.cmake")
  endif()
endforeach()

# Everything, for the code outside the layers and for the proxy's entry point.
add_library(screenproxy_core INTERFACE)
target_include_directories(screenproxy_core INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(screenproxy_core INTERFACE ${SCREENPROXY_LAYER_TARGETS})
