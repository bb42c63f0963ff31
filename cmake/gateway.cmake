# drvhost gateway: toml++ (used header-only, so the cross builds need no
# target build of it), the target's libmosquitto and nanopb's runtime
# (scripts/install-deps.sh cross unpacks those of armhf and mipsel); the
# Sparkplug B payload's C is generated from its .proto by the host's
# nanopb_generator.
option(VARNEL_GATEWAY "Build drvhost's gateway command (needs libmosquitto and toml++)" ON)
file(GLOB GATEWAY_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/gateway/*.cpp)
list(REMOVE_ITEM GATEWAY_SRC ${CMAKE_SOURCE_DIR}/host/gateway/NoGateway.cpp
     ${CMAKE_SOURCE_DIR}/host/gateway/SetPayload.cpp ${CMAKE_SOURCE_DIR}/host/gateway/PlantFile.cpp
     ${CMAKE_SOURCE_DIR}/host/gateway/Metrics.cpp ${CMAKE_SOURCE_DIR}/host/gateway/MosquittoClient.cpp
     ${CMAKE_SOURCE_DIR}/host/gateway/SparkplugPayload.cpp)
# The /set payloads' reading (JSON only), apart so the tests reach it.
add_library(gateway_payload STATIC ${CMAKE_SOURCE_DIR}/host/gateway/SetPayload.cpp)
target_include_directories(gateway_payload PUBLIC ${DRVHOST_DIRS} ${NLOHMANN_JSON_INCLUDE})
# The metrics listener, apart for the same reason (plain sockets only).
add_library(gateway_metrics STATIC ${CMAKE_SOURCE_DIR}/host/gateway/Metrics.cpp)
target_include_directories(gateway_metrics PUBLIC ${CMAKE_SOURCE_DIR}/host/gateway)
if(VARNEL_GATEWAY)
  find_path(TOMLPP_INCLUDE toml++/toml.h NO_CMAKE_FIND_ROOT_PATH)
  find_path(MOSQUITTO_INCLUDE mosquitto.h)
  find_library(MOSQUITTO_LIBRARY mosquitto)
  find_path(NANOPB_INCLUDE pb_encode.h)
  find_library(NANOPB_LIBRARY protobuf-nanopb)
  find_program(NANOPB_GENERATOR nanopb_generator.py NAMES nanopb_generator.py nanopb_generator)
  if(NOT TOMLPP_INCLUDE OR NOT MOSQUITTO_INCLUDE OR NOT MOSQUITTO_LIBRARY OR NOT NANOPB_INCLUDE OR NOT NANOPB_LIBRARY
     OR NOT NANOPB_GENERATOR)
    message(FATAL_ERROR "drvhost gateway needs libtomlplusplus-dev, nanopb and the target's libmosquitto-dev and "
                        "libnanopb-dev (scripts/install-deps.sh, with 'cross' for armhf and mipsel), "
                        "or -DVARNEL_GATEWAY=OFF")
  endif()
  # The Sparkplug B payload: C generated from the schema at build time.
  set(SPB_PROTO ${CMAKE_SOURCE_DIR}/host/gateway/proto/sparkplug_b.proto)
  set(SPB_OPTIONS ${CMAKE_SOURCE_DIR}/host/gateway/proto/sparkplug_b.options)
  set(SPB_OUT ${CMAKE_BINARY_DIR}/generated/sparkplug)
  add_custom_command(
    OUTPUT ${SPB_OUT}/sparkplug_b.pb.c ${SPB_OUT}/sparkplug_b.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SPB_OUT}
    COMMAND ${NANOPB_GENERATOR} -q -D ${SPB_OUT} -f ${SPB_OPTIONS} -I ${CMAKE_SOURCE_DIR}/host/gateway/proto ${SPB_PROTO}
    DEPENDS ${SPB_PROTO} ${SPB_OPTIONS}
    COMMENT "nanopb: sparkplug_b.proto"
    VERBATIM)
  add_library(gateway_sparkplug STATIC ${CMAKE_SOURCE_DIR}/host/gateway/SparkplugPayload.cpp
                                       ${SPB_OUT}/sparkplug_b.pb.c)
  target_include_directories(gateway_sparkplug PRIVATE ${SPB_OUT} ${NANOPB_INCLUDE})
  target_include_directories(gateway_sparkplug PUBLIC ${CMAKE_SOURCE_DIR}/host/gateway)
  target_link_libraries(gateway_sparkplug PUBLIC ${NANOPB_LIBRARY})
  # The broker connection, apart so the tests reach it.
  add_library(gateway_mqtt STATIC ${CMAKE_SOURCE_DIR}/host/gateway/MosquittoClient.cpp)
  target_include_directories(gateway_mqtt PUBLIC ${CMAKE_SOURCE_DIR}/host/gateway ${DRVHOST_DIRS}
                             ${MOSQUITTO_INCLUDE})
  target_link_libraries(gateway_mqtt PUBLIC ${MOSQUITTO_LIBRARY} Threads::Threads)
  target_include_directories(drvhost_obj PRIVATE ${TOMLPP_INCLUDE} ${MOSQUITTO_INCLUDE})
  target_sources(drvhost_obj PRIVATE ${GATEWAY_SRC})
  # The plant file's reading, apart so the tests and the fuzz target reach it.
  add_library(gateway_plant STATIC ${CMAKE_SOURCE_DIR}/host/gateway/PlantFile.cpp)
  target_include_directories(gateway_plant PRIVATE ${TOMLPP_INCLUDE})
  target_include_directories(gateway_plant PUBLIC ${CMAKE_SOURCE_DIR}/host/gateway)
  target_link_libraries(gateway_plant PUBLIC drvhost_files target_url)
  target_link_libraries(drvhost_obj PUBLIC gateway_payload gateway_plant gateway_mqtt gateway_metrics
                        gateway_sparkplug)

  # The service (not enabled by the package), an example plant file and the
  # gateway's documentation: the varnelmodbus-gateway package (cmake/install.cmake).
  install(FILES ${CMAKE_SOURCE_DIR}/service/varnelmodbus-gateway.service DESTINATION lib/systemd/system
          COMPONENT gateway)
  install(FILES ${CMAKE_SOURCE_DIR}/service/plant.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT gateway)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/gateway.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT gateway)
else()
  target_sources(drvhost_obj PRIVATE ${CMAKE_SOURCE_DIR}/host/gateway/NoGateway.cpp)
endif()
