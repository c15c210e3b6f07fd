# USB bulk library on the scripted USB stack (no USB hardware is needed).
if(TARGET tessary_usb_fake)
  veltor_add_bench(usb_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb_bench.cpp LIBS tessary_usb_fake)
else()
  veltor_add_bench(usb_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/transport/usb/fake_usb_backend.cpp
    LIBS tessary_usb)
endif()
