# varo_proto_library(name IMPORT_ROOT dir PROTOS a.proto b.proto ...)
# Generates C++ messages and gRPC stubs for proto files below IMPORT_ROOT into one static library.
# Each file is compiled under its path relative to IMPORT_ROOT, so imports between files and the
# generated includes both read "varo/session/v1/session.pb.h".
#
# We run protoc ourselves rather than through FindProtobuf's protobuf_generate: with APPEND_PATH
# that puts each file's own folder first on the proto path, so protoc writes "session.pb.h" at the
# top of the output folder and the generated sources include it as such; without APPEND_PATH it
# resolves paths against the calling folder. Either way the include path would depend on who calls.
#
# Generated code is not ours: it gets no varo_warnings and reaches consumers as a SYSTEM include.
function(varo_proto_library name)
  cmake_parse_arguments(A "" "IMPORT_ROOT" "PROTOS" ${ARGN})
  if(NOT A_IMPORT_ROOT)
    set(A_IMPORT_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(root ${A_IMPORT_ROOT} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(MAKE_DIRECTORY ${out})

  set(all_protos)
  foreach(proto IN LISTS A_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND all_protos ${abs})
  endforeach()

  set(all_sources)
  foreach(abs IN LISTS all_protos)
    file(RELATIVE_PATH rel ${root} ${abs})
    if(rel MATCHES "^\\.\\.")
      message(FATAL_ERROR "varo_proto_library: ${abs} is outside ${root}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outputs ${out}/${stem}.pb.h ${out}/${stem}.pb.cc
                ${out}/${stem}.grpc.pb.h ${out}/${stem}.grpc.pb.cc)
    # Generated code reflects the files it imports, so any schema change regenerates every file.
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc
        --proto_path=${root}
        --cpp_out=${out}
        --grpc_out=${out}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
        ${rel}
      WORKING_DIRECTORY ${root}
      DEPENDS ${all_protos} protobuf::protoc gRPC::grpc_cpp_plugin
      COMMENT "Generating C++ and gRPC code from ${rel}"
      VERBATIM)
    list(APPEND all_sources ${outputs})
  endforeach()

  add_library(${name} STATIC ${all_sources})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  # protoc gives every generated file the same file-local names.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
endfunction()
