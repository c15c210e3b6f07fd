# The arm runtime: telemetry routing, an RPC round trip with the simulated controller, and the
# server's handling of the largest request, each beside a baseline.
veltor_add_bench(runtime_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cpp
  LIBS okp_arm quillnet_host veltor_sim_controller veltor_test_support veltor_bench_alloc)
