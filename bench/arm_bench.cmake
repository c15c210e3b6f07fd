# The arm connection: a joint-velocity control loop against the simulated controller over UDP
# loopback at 500 Hz and 1 kHz (with the executor polling the socket, and woken by each datagram)
# beside a raw ping-pong, readOnce from one and two threads, and the handling of one incoming
# state, beside a locked copy.
veltor_add_bench(arm_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/arm_bench.cpp
  LIBS veltor veltor_sim_links veltor_test_support veltor_bench_alloc)
