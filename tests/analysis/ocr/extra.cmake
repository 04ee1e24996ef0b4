# The on-screen-text tests write tiny models with Debian's python3-onnx and adapt
# copies of the real models that scripts/setup.d/ocr-models.sh unpacks.
find_program(TOVIMAR_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(DEFINED ENV{TOVIMAR_THIRD_PARTY})
  set(ocr_third_party "$ENV{TOVIMAR_THIRD_PARTY}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(ocr_third_party "$ENV{XDG_CACHE_HOME}/tovimar-third-party")
else()
  set(ocr_third_party "$ENV{HOME}/.cache/tovimar-third-party")
endif()
target_compile_definitions(${target} PRIVATE
  TOVIMAR_TEST_PYTHON="${TOVIMAR_TEST_PYTHON}"
  TOVIMAR_OCR_MODELS_SOURCE="${ocr_third_party}/ocr-models-1.4.2"
  TOVIMAR_OCR_ADAPT_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/adapt_ocr_models.py")
