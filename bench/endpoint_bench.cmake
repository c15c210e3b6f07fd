# The protocol endpoint: a streamed command to the simulated controller over UDP loopback beside a
# raw ping-pong, each sender beside its bare encoding, a remote call beside the bare runtime round
# trip, and the CPU cost of an idle UDP connection.
veltor_add_bench(endpoint_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/endpoint_bench.cpp
  LIBS veltor veltor_sim_controller veltor_test_support veltor_bench_alloc)
