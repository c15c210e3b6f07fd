veltor_add_bench(serial_adapter_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial_adapter_bench.cpp
                 LIBS quillnet_serial_adapter veltor_test_support)
