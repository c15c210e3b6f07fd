# USB bulk library on the scripted USB stack (no USB hardware is needed).
veltor_add_bench(usb_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb_bench.cpp
                 LIBS tessary_usb_fake veltor_bench_alloc)
