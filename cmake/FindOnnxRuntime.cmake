# Finds ONNX Runtime's C API headers and shared library.
#
# Looks under ONNXRUNTIME_ROOT (CMake or environment variable) for include/ and
# lib/; without it, under the cache folder that scripts/bootstrap fills. A
# macOS build points ONNXRUNTIME_ROOT at an installation with the CoreML
# provider.
#
# Defines the imported target OnnxRuntime::OnnxRuntime.

set(_ort_version 1.29.0)
set(_ort_hints)
if(ONNXRUNTIME_ROOT)
  list(APPEND _ort_hints "${ONNXRUNTIME_ROOT}")
elseif(DEFINED ENV{ONNXRUNTIME_ROOT})
  list(APPEND _ort_hints "$ENV{ONNXRUNTIME_ROOT}")
else()
  if(DEFINED ENV{WRENLET_ORT_CACHE})
    list(APPEND _ort_hints "$ENV{WRENLET_ORT_CACHE}")
  endif()
  if(DEFINED ENV{XDG_CACHE_HOME})
    list(APPEND _ort_hints "$ENV{XDG_CACHE_HOME}/wrenlet/onnxruntime-${_ort_version}")
  endif()
  list(APPEND _ort_hints "$ENV{HOME}/.cache/wrenlet/onnxruntime-${_ort_version}")
endif()

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_c_api.h
  HINTS ${_ort_hints} PATH_SUFFIXES include include/onnxruntime NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES onnxruntime
  HINTS ${_ort_hints} PATH_SUFFIXES lib lib64 NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
  REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
  # Linked programs find the library through their build RPATH, which CMake
  # derives from IMPORTED_LOCATION.
endif()
mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY)
