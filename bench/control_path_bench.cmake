# The path of one state: a 1 kHz control loop, an idle connection, a remote call and N arms at
# once, each beside a bare UDP loop facing the same simulated controller in the same run, with
# the CPU and system calls of each side.
veltor_add_bench(control_path_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/control_path_bench.cpp
  LIBS veltor veltor_sim_links veltor_test_support veltor_bench_alloc)
