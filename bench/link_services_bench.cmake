veltor_add_bench(link_services_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/link_services_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/link/host/host_peer.cpp
  LIBS quillnet_host veltor_test_support veltor_bench_alloc)
