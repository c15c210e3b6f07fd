# One active-control cycle (readOnce, the state's arrays, the command's fields, writeOnce) against
# the simulated controller over UDP loopback: the C++ baseline of active_cycle_python_bench.py.
veltor_add_bench(active_cycle_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/active_cycle_bench.cpp
  LIBS veltor veltor_sim_links veltor_test_support)
