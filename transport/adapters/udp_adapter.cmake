# UDP link adapter. Asio (standalone, header-only) stays inside udp_adapter.cpp.
add_library(quillnet_udp_adapter STATIC ${CMAKE_CURRENT_LIST_DIR}/udp_adapter.cpp)
target_compile_definitions(quillnet_udp_adapter PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(VELTOR_SANITIZE MATCHES "thread")
  # The thread sanitizer does not model the memory fences Asio puts around handler calls (g++
  # refuses them under -Werror). Every completion here runs on the thread that started its wait,
  # inside the io_context's own locking, so the fences add nothing there.
  target_compile_definitions(quillnet_udp_adapter PRIVATE ASIO_DISABLE_FENCED_BLOCK)
endif()
target_link_libraries(quillnet_udp_adapter
  PUBLIC quillnet veltor_root Threads::Threads
  PRIVATE veltor_warnings)
