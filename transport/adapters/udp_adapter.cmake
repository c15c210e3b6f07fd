# UDP link adapter. Asio (standalone, header-only) stays inside udp_adapter.cpp.
add_library(quillnet_udp_adapter STATIC ${CMAKE_CURRENT_LIST_DIR}/udp_adapter.cpp)
target_compile_definitions(quillnet_udp_adapter PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quillnet_udp_adapter
  PUBLIC quillnet veltor_root Threads::Threads
  PRIVATE veltor_warnings)
