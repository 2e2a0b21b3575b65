# varo_proto_library(name PROTOS a.proto b.proto ...)
# Generates C++ messages and gRPC stubs from proto files below proto/ (import root) into one
# static library; includes resolve as "varo/session/v1/session.pb.h".
function(varo_proto_library name)
  cmake_parse_arguments(A "" "" "PROTOS" ${ARGN})
  add_library(${name} STATIC ${A_PROTOS})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  protobuf_generate(TARGET ${name} LANGUAGE cpp
    IMPORT_DIRS ${PROJECT_SOURCE_DIR}/proto PROTOC_OUT_DIR ${out} APPEND_PATH)
  get_target_property(grpc_plugin gRPC::grpc_cpp_plugin LOCATION)
  protobuf_generate(TARGET ${name} LANGUAGE grpc
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
    PLUGIN "protoc-gen-grpc=${grpc_plugin}"
    IMPORT_DIRS ${PROJECT_SOURCE_DIR}/proto PROTOC_OUT_DIR ${out} APPEND_PATH)
endfunction()
