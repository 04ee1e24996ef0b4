# The narration tests write tiny speech models with Debian's python3-onnx.
target_compile_definitions(${target} PRIVATE
  TOVIMAR_TTS_MODELS_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/make_tts_models.py")
