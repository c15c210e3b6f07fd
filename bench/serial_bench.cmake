veltor_add_bench(serial_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial_bench.cpp LIBS tessary_serial)
