# Every third-party dependency is found here once; components link the
# imported targets. All of them come from Debian 12 packages
# (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(tomlplusplus REQUIRED)
# toml++'s implementation is compiled in (quillet/util/toml_impl.cpp) rather
# than loaded from Debian's shared build of the same version: the daemon then
# needs no shared C++ library and links the C++ runtime statically
# (quillet/CMakeLists.txt).
get_target_property(_toml_includes tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
add_library(quillet_toml INTERFACE)
target_include_directories(quillet_toml INTERFACE ${_toml_includes})
target_compile_options(quillet_toml INTERFACE -DTOML_HEADER_ONLY=0)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(XercesC REQUIRED)
find_package(httplib QUIET)

pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

find_path(ZOOKEEPER_INCLUDE_DIR zookeeper/zookeeper.h REQUIRED)
find_library(ZOOKEEPER_MT_LIBRARY zookeeper_mt REQUIRED)
add_library(zookeeper_mt INTERFACE)
target_include_directories(zookeeper_mt INTERFACE ${ZOOKEEPER_INCLUDE_DIR})
target_link_libraries(zookeeper_mt INTERFACE ${ZOOKEEPER_MT_LIBRARY})
target_compile_definitions(zookeeper_mt INTERFACE THREADED)

if(NOT TARGET httplib::httplib)
  # Debian's package is the compiled flavour: the header declares, the
  # library (built with OpenSSL support) defines; pkg-config carries both.
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib::httplib INTERFACE IMPORTED)
  target_link_libraries(httplib::httplib INTERFACE PkgConfig::CPPHTTPLIB)
endif()

# The daemon's start. Linked against the shared gRPC stack (gRPC, protobuf,
# upb, c-ares, re2 and one library per abseil part), `quillet -version` loads
# 95 shared objects and binds some 22,000 symbols before main(); half of those
# objects and 9,000 of those symbols are that stack. So the daemon links it
# from Debian's static archives, while tests and benchmarks, which link far
# more often than they start, keep the shared libraries. A target opts in
# with the property QUILLET_STATIC_GRPC, and the imported targets below hand
# it the archives instead of the shared libraries. OpenSSL and zlib stay
# shared: libcurl, opened later for the HTTP backends, uses them too, and
# one process must not hold two copies of OpenSSL.
set(_static_grpc_archives "")
foreach(_lib IN LISTS GRPCPP_STATIC_LIBRARIES PROTOBUF_STATIC_LIBRARIES RE2_STATIC_LIBRARIES)
  if(_lib MATCHES "^(grpc\\+\\+|grpc|gpr|upb|address_sorting|cares|re2|protobuf|absl_.*)$")
    string(MAKE_C_IDENTIFIER "_static_${_lib}" _var)
    find_library(${_var} NAMES lib${_lib}.a REQUIRED NO_CACHE)
    list(APPEND _static_grpc_archives ${${_var}})
  endif()
endforeach()
list(REMOVE_DUPLICATES _static_grpc_archives)
# The archives refer to each other in cycles (abseil's parts, gRPC and upb):
# one group, rescanned until nothing is left undefined. The shared libraries
# they need follow the group as -l flags, since CMake keeps a library named
# by its path where it first appears on the line, which may be before it.
add_library(quillet_grpc_static INTERFACE)
target_link_libraries(quillet_grpc_static INTERFACE
  "$<LINK_GROUP:RESCAN,${_static_grpc_archives}>"
  -lssl -lcrypto -lz -latomic -lrt -ldl Threads::Threads)
set(_wants_static "$<BOOL:$<TARGET_PROPERTY:QUILLET_STATIC_GRPC>>")
foreach(_target IN ITEMS PkgConfig::GRPCPP PkgConfig::PROTOBUF PkgConfig::RE2)
  get_target_property(_shared ${_target} INTERFACE_LINK_LIBRARIES)
  set(_links "$<${_wants_static}:quillet_grpc_static>")
  foreach(_item IN LISTS _shared)
    list(APPEND _links "$<$<NOT:${_wants_static}>:${_item}>")
  endforeach()
  set_property(TARGET ${_target} PROPERTY INTERFACE_LINK_LIBRARIES "${_links}")
endforeach()

# yaml-cpp, hiredis and the ZooKeeper client likewise: statically linked,
# the daemon loads three objects fewer and binds their symbols itself (a
# tenth of the instructions of a one-time start with the env backend).
find_library(_static_yaml_cpp NAMES libyaml-cpp.a REQUIRED NO_CACHE)
find_library(_static_hiredis NAMES libhiredis.a REQUIRED NO_CACHE)
find_library(_static_zookeeper_mt NAMES libzookeeper_mt.a REQUIRED NO_CACHE)
add_library(quillet_yaml_cpp INTERFACE)
target_link_libraries(quillet_yaml_cpp INTERFACE
  "$<IF:${_wants_static},${_static_yaml_cpp},yaml-cpp>")
get_target_property(_shared PkgConfig::HIREDIS INTERFACE_LINK_LIBRARIES)
set(_links "$<${_wants_static}:${_static_hiredis}>")
foreach(_item IN LISTS _shared)
  list(APPEND _links "$<$<NOT:${_wants_static}>:${_item}>")
endforeach()
set_property(TARGET PkgConfig::HIREDIS PROPERTY INTERFACE_LINK_LIBRARIES "${_links}")
set_property(TARGET zookeeper_mt PROPERTY INTERFACE_LINK_LIBRARIES
  "$<IF:${_wants_static},${_static_zookeeper_mt},${ZOOKEEPER_MT_LIBRARY}>")
