# The on-screen-text tests write tiny models with Debian's python3-onnx and adapt
# copies of the real models that scripts/setup.d/ocr-models.sh unpacks.
find_program(TOVIMAR_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
include(${CMAKE_SOURCE_DIR}/cmake/third_party.cmake)
target_compile_definitions(${target} PRIVATE
  TOVIMAR_TEST_PYTHON="${TOVIMAR_TEST_PYTHON}"
  TOVIMAR_OCR_MODELS_SOURCE="${TOVIMAR_OCR_MODELS_DIR}"
  TOVIMAR_OCR_ADAPT_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/adapt_ocr_models.py")
