# USB bulk link adapter on the scripted USB stack (no USB hardware is needed).
veltor_add_bench(usb_adapter_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb_adapter_bench.cpp
  LIBS quillnet_usb_adapter tessary_usb_fake veltor_test_support veltor_bench_alloc)
