# USB bulk link adapter: a link context over one USB bulk interface.
add_library(quillnet_usb_adapter STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_bulk_adapter.cpp)
target_link_libraries(quillnet_usb_adapter
  PUBLIC quillnet tessary_usb veltor_root
  PRIVATE veltor_warnings)
