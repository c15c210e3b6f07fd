# The arm runtime: telemetry routing, an RPC round trip with the simulated controller, and the
# server's handling of the largest request, each beside a baseline.
veltor_add_bench(runtime_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/sim_controller.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/link_wire.cpp
  LIBS okp_arm quillnet_host)
