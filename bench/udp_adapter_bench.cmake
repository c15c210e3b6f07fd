# Reliable round trip over two UDP link adapters beside a raw UDP ping-pong of the same sizes.
veltor_add_bench(udp_adapter_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/udp_adapter_bench.cpp
  LIBS quillnet_udp_adapter veltor_test_support)
