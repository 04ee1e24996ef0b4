# The faces tests write their synthetic detector and recogniser with
# make_face_models.py (Debian's python3-onnx and numpy).
target_compile_definitions(${target} PRIVATE
  TOVIMAR_FACE_MODELS_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/make_face_models.py")
