veltor_add_bench(link_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/link_codec.cpp LIBS quillnet)
