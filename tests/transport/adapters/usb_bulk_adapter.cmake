# USB bulk link adapter over the scripted USB stack. Every case runs the device's event thread
# against the test's owner thread.
veltor_add_test(usb_bulk_adapter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_bulk_adapter_test.cpp
  LIBS quillnet_usb_adapter tessary_usb_fake veltor_test_support
  THREADED)
