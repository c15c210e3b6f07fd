# The serial link adapter over pseudo-terminal pairs: every test runs the port's I/O thread.
veltor_add_test(serial_adapter_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/serial_adapter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/serial_adapter_executor_test.cpp
  LIBS quillnet_serial_adapter quillnet_host veltor_test_support
  THREADED)
