# The captions pass tests drive the real tovimar-caption on the tiny model pair
# of the caption tests, and a stand-in helper script that crashes, hangs or
# answers oddly on request.
include(${CMAKE_CURRENT_LIST_DIR}/../../captioner/extra.cmake)
target_compile_definitions(${target} PRIVATE
  TOVIMAR_FAKE_CAPTION_HELPER="${CMAKE_CURRENT_LIST_DIR}/fake_caption_helper.sh")
