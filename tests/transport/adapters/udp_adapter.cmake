# UDP link adapter over real loopback sockets.
veltor_add_test(udp_adapter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_adapter_test.cpp
  LIBS quillnet_udp_adapter veltor_test_support)
veltor_add_test(udp_adapter_threaded_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_adapter_threaded_test.cpp
  LIBS quillnet_udp_adapter quillnet_host veltor_test_support
  THREADED)
