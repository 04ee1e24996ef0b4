# Unity batches for the parts of ggml outside its compute kernels, shared by the
# llama.cpp and whisper.cpp builds (each includes this from its own settings):
# ggml-base's C++ files (the backend and graph plumbing, the model file reader),
# the backend registry, and the CPU backend's interface files. The C files and
# the kernels (quantisation, matrix products, operators) stay one object each.
if(NOT COMMAND tovimar_unity_group)
  # tovimar_unity_group(TARGET GROUP REGEX...): the target's sources whose path
  # matches one of the patterns are compiled together as the unity batch GROUP.
  function(tovimar_unity_group target group)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(picked)
    foreach(source IN LISTS sources)
      foreach(pattern IN LISTS ARGN)
        if(source MATCHES "${pattern}")
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${dir}" NORMALIZE)
          list(APPEND picked "${source}")
          break()
        endif()
      endforeach()
    endforeach()
    if(picked)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
      set_source_files_properties(${picked} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
    endif()
  endfunction()

  function(tovimar_ggml_unity)
    tovimar_unity_group(ggml-base base
      "(^|/)ggml\\.cpp$" "ggml-backend\\.cpp$" "ggml-backend-meta\\.cpp$" "ggml-opt\\.cpp$"
      "ggml-threading\\.cpp$" "gguf\\.cpp$")
    tovimar_unity_group(ggml registry "ggml-backend-reg\\.cpp$" "ggml-backend-dl\\.cpp$")
    tovimar_unity_group(ggml-cpu interface
      "ggml-cpu/ggml-cpu\\.cpp$" "ggml-cpu/traits\\.cpp$" "ggml-cpu/hbm\\.cpp$" "ggml-cpu/amx/amx\\.cpp$")
  endfunction()
endif()
