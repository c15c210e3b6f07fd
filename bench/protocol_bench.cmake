veltor_add_bench(protocol_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/protocol_bench.cpp
                 LIBS okp_arm veltor_test_support veltor_bench_alloc)
