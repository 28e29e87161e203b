# Third-party dependencies (Debian packages; V8 from the unpacked libnode prefix).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(ZLIB REQUIRED)

# V8 from Debian's libnode: unpacked by scripts/install-deps.sh into .deps/libnode, or installed in /usr.
set(LIBNODE_ROOT "${CMAKE_SOURCE_DIR}/.deps/libnode" CACHE PATH "root of the unpacked libnode packages")
find_path(V8_INCLUDE_DIR v8.h PATHS ${LIBNODE_ROOT}/usr/include/node /usr/include/node NO_DEFAULT_PATH)
find_library(NODE_LIBRARY NAMES node libnode.so.108
             PATHS ${LIBNODE_ROOT}/usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
if(V8_INCLUDE_DIR AND NODE_LIBRARY)
  add_library(tcd_v8 INTERFACE)
  # V8 headers are not warning-clean; include them as system headers
  target_include_directories(tcd_v8 SYSTEM INTERFACE ${V8_INCLUDE_DIR})
  target_link_libraries(tcd_v8 INTERFACE ${NODE_LIBRARY} Threads::Threads)
  get_filename_component(NODE_LIBRARY_DIR ${NODE_LIBRARY} DIRECTORY)
  list(APPEND CMAKE_BUILD_RPATH ${NODE_LIBRARY_DIR})
  add_library(tcd::v8 ALIAS tcd_v8)
else()
  message(STATUS "V8 (libnode) not found under ${LIBNODE_ROOT}: run scripts/install-deps.sh")
endif()
