# quivra_add_library(<folder> DEPS <targets...>)
# Builds src/<folder> as the static library quivra_<folder> from every .cpp in
# that folder (and its subfolders), linked only to the given lower layers.
function(quivra_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(quivra_${folder} STATIC ${_srcs})
  target_include_directories(quivra_${folder} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quivra_${folder} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUIVRA_LIBRARIES quivra_${folder})
endfunction()

# quivra_add_test(<folder> LIBS <targets...>)
# One GoogleTest binary per subsystem from every .cpp in tests/<folder>; its
# CTest names carry the prefix "<folder>." so `ctest -R '^<folder>\.'` runs them.
function(quivra_add_test folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(quivra_${folder}_tests ${_srcs})
  target_include_directories(quivra_${folder}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(quivra_${folder}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(quivra_${folder}_tests PRIVATE
    QUIVRA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QUIVRA_SHARED_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/data")
  gtest_discover_tests(quivra_${folder}_tests TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60)
endfunction()
