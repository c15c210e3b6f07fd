# The serial link adapter: a link context over a serial port.
add_library(quillnet_serial_adapter STATIC ${CMAKE_CURRENT_LIST_DIR}/serial_adapter.cpp)
target_link_libraries(quillnet_serial_adapter
  PUBLIC quillnet tessary_serial veltor_root
  PRIVATE veltor_warnings)
