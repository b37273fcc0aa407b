# Locates the Arrow and Parquet C++ libraries shipped inside the pyarrow wheel of
# the Python interpreter ${Python3_EXECUTABLE} and defines the imported targets
# quivra::arrow and quivra::parquet. The wheel's C++ ABI decides the value of
# _GLIBCXX_USE_CXX11_ABI for everything we compile.

execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c
    "import pyarrow; pyarrow.create_library_symlinks(); print(pyarrow.__version__); print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out
  RESULT_VARIABLE _pa_rc
  ERROR_VARIABLE _pa_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is required (run scripts/bootstrap.sh): ${_pa_err}")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 QUIVRA_PYARROW_VERSION)
list(GET _pa_lines 1 QUIVRA_ARROW_INCLUDE_DIR)
list(GET _pa_lines 2 QUIVRA_ARROW_LIBRARY_DIR)
message(STATUS "pyarrow ${QUIVRA_PYARROW_VERSION}: ${QUIVRA_ARROW_LIBRARY_DIR}")

find_library(QUIVRA_ARROW_LIBRARY NAMES arrow PATHS "${QUIVRA_ARROW_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)
find_library(QUIVRA_PARQUET_LIBRARY NAMES parquet PATHS "${QUIVRA_ARROW_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)

# A library built with the old std::string ABI exports no __cxx11 symbols.
execute_process(
  COMMAND sh -c "nm -DC '${QUIVRA_ARROW_LIBRARY}' | grep -c __cxx11"
  OUTPUT_VARIABLE _pa_cxx11
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_pa_cxx11 GREATER 0)
  set(QUIVRA_CXX11_ABI 1)
else()
  set(QUIVRA_CXX11_ABI 0)
endif()
message(STATUS "pyarrow C++ ABI: _GLIBCXX_USE_CXX11_ABI=${QUIVRA_CXX11_ABI}")
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=${QUIVRA_CXX11_ABI})

add_library(quivra::arrow SHARED IMPORTED GLOBAL)
set_target_properties(quivra::arrow PROPERTIES
  IMPORTED_LOCATION "${QUIVRA_ARROW_LIBRARY}"
  IMPORTED_NO_SONAME FALSE)
# The headers are marked as system headers so their warnings stay out of ours.
target_include_directories(quivra::arrow SYSTEM INTERFACE "${QUIVRA_ARROW_INCLUDE_DIR}")

add_library(quivra::parquet SHARED IMPORTED GLOBAL)
set_target_properties(quivra::parquet PROPERTIES IMPORTED_LOCATION "${QUIVRA_PARQUET_LIBRARY}")
target_link_libraries(quivra::parquet INTERFACE quivra::arrow)
