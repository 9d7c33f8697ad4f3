# The native test host: a static library that exports Node-API (and a zlib front) from
# the executable it is linked into. Include this file and call etfcodec_link_test_host.
include_guard(GLOBAL)

set(ETFCODEC_TEST_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(etfcodec_test_host STATIC
  ${ETFCODEC_TEST_HOST_DIR}/src/model.cpp
  ${ETFCODEC_TEST_HOST_DIR}/src/environment.cpp
  ${ETFCODEC_TEST_HOST_DIR}/src/node_api.cpp
  ${ETFCODEC_TEST_HOST_DIR}/src/zlib_control.cpp
  ${ETFCODEC_TEST_HOST_DIR}/src/child_process.cpp
  ${ETFCODEC_TEST_HOST_DIR}/src/sanitizer_options.cpp)
target_include_directories(etfcodec_test_host
  PUBLIC ${ETFCODEC_TEST_HOST_DIR}/include ${PROJECT_SOURCE_DIR}/src ${NODE_API_HEADERS_DIR}
  PRIVATE ${ETFCODEC_TEST_HOST_DIR}/src)
target_compile_definitions(etfcodec_test_host PUBLIC NAPI_VERSION=10
  ETFCODEC_TAPE_DECODER=$<BOOL:${ETFCODEC_TAPE_DECODER}>)
target_compile_options(etfcodec_test_host PRIVATE -Wall -Wextra -Wshadow)
target_link_libraries(etfcodec_test_host PUBLIC ${CMAKE_DL_LIBS})

# zlib under its plain names, over the shared system zlib.
find_package(ZLIB REQUIRED)
add_library(etfcodec_test_host_zlib STATIC ${ETFCODEC_TEST_HOST_DIR}/src/zlib_plain.cpp)
target_include_directories(etfcodec_test_host_zlib PRIVATE ${ETFCODEC_TEST_HOST_DIR}/src
  $<TARGET_PROPERTY:etfcodec_test_host,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(etfcodec_test_host_zlib PRIVATE NAPI_VERSION=10)
target_link_libraries(etfcodec_test_host_zlib PUBLIC ZLIB::ZLIB ${CMAKE_DL_LIBS})

# zlib under the Cr_z_ names only, over the static zlib whose own names stay unexported.
find_library(ETFCODEC_STATIC_ZLIB NAMES libz.a REQUIRED)
add_library(etfcodec_test_host_cr_z STATIC ${ETFCODEC_TEST_HOST_DIR}/src/zlib_prefixed.cpp)
target_include_directories(etfcodec_test_host_cr_z PRIVATE ${ETFCODEC_TEST_HOST_DIR}/src
  $<TARGET_PROPERTY:etfcodec_test_host,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(etfcodec_test_host_cr_z PRIVATE NAPI_VERSION=10)
target_link_libraries(etfcodec_test_host_cr_z PUBLIC ${ETFCODEC_STATIC_ZLIB})

# The module's host functions, read from its own table so that the two stay in step.
file(READ ${PROJECT_SOURCE_DIR}/src/binding/host_table.h ETFCODEC_HOST_TABLE_TEXT)
string(REGEX MATCHALL "X\\((napi|node_api)_[a-z0-9_]+\\)" ETFCODEC_NAPI_ITEMS
       "${ETFCODEC_HOST_TABLE_TEXT}")
set(ETFCODEC_NAPI_NAMES "")
foreach(item IN LISTS ETFCODEC_NAPI_ITEMS)
  string(REGEX REPLACE "^X\\(([a-z0-9_]+)\\)$" "\\1" name "${item}")
  list(APPEND ETFCODEC_NAPI_NAMES ${name})
endforeach()
list(REMOVE_DUPLICATES ETFCODEC_NAPI_NAMES)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/binding/host_table.h)

# etfcodec_link_test_host(target ZLIB plain|cr_z|none [WITHOUT name...])
# Links the host into an executable and exports exactly its Node-API functions (minus
# WITHOUT) and the chosen zlib names, so that the module finds them by name at run time.
function(etfcodec_link_test_host target)
  cmake_parse_arguments(HOST "" "ZLIB" "WITHOUT" ${ARGN})
  set(exported ${ETFCODEC_NAPI_NAMES})
  if(HOST_WITHOUT)
    list(REMOVE_ITEM exported ${HOST_WITHOUT})
  endif()
  if(HOST_ZLIB STREQUAL "plain")
    list(APPEND exported compressBound compress uncompress)
    set(front etfcodec_test_host_zlib)
  elseif(HOST_ZLIB STREQUAL "cr_z")
    list(APPEND exported Cr_z_compressBound Cr_z_compress Cr_z_uncompress)
    set(front etfcodec_test_host_cr_z)
    target_link_options(${target} PRIVATE "LINKER:--exclude-libs,libz.a")
  else()
    set(front "")
  endif()
  list(APPEND exported __asan_default_options)
  set(list_text "{\n")
  foreach(name IN LISTS exported)
    string(APPEND list_text "  ${name};\n")
  endforeach()
  string(APPEND list_text "};\n")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  file(WRITE ${list_file} "${list_text}")
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${list_file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_file})
  target_link_libraries(${target} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,etfcodec_test_host>" ${CMAKE_DL_LIBS})
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:etfcodec_test_host,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=10)
  if(front)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${front}>")
  endif()
endfunction()
