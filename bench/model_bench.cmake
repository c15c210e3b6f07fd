# The model kernels beside Orocos KDL on the same arm; without KDL there is no baseline to
# measure against, so the program is not built.
find_package(orocos_kdl QUIET)
if(orocos_kdl_FOUND)
  veltor_add_bench(model_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/model_bench.cpp
                   LIBS veltor_model ${orocos_kdl_LIBRARIES})
  target_include_directories(model_bench SYSTEM PRIVATE ${orocos_kdl_INCLUDE_DIRS})
else()
  message(WARNING "orocos_kdl not found: model_bench, which measures against it, is not built")
endif()
