# Unity (jumbo) build: the sources of one src/ folder (or sub-folder) compile as
# one unit, so each unit parses the shared headers and instantiates the shared
# templates once instead of once per file. A unit holds one folder only, so
# adding or moving a file changes that folder's unit and no other; a folder of
# more than TOVIMAR_UNITY_MAX_FILES files is cut into units of at most that many
# (in name order). The sources must not clash when compiled together: no name of
# internal linkage (anonymous namespace, `static`, a const at namespace scope) is
# defined in two .cpp files, and no .cpp file leaves a macro or a using-directive
# behind (scripts/unity_names.py lists the clashes).
option(TOVIMAR_UNITY_BUILD "Compile the sources of each folder as one unit" ON)
set(TOVIMAR_UNITY_MAX_FILES 8 CACHE STRING "Most source files in one unity unit")

# Puts the target's .cpp sources under `root` in one unity group per folder.
function(tovimar_unity_by_folder target root)
  if(NOT TOVIMAR_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders "")
  foreach(s IN LISTS sources)
    get_filename_component(abs ${s} ABSOLUTE)
    if(NOT abs MATCHES "\\.cpp$")
      continue()
    endif()
    file(RELATIVE_PATH rel ${root} ${abs})
    if(rel MATCHES "^\\.\\.")
      continue()
    endif()
    get_filename_component(dir ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${target}_${dir}" key)
    list(APPEND folders ${key})
    list(APPEND files_${key} ${abs})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key IN LISTS folders)
    set(files ${files_${key}})
    list(SORT files)
    list(LENGTH files count)
    # Units of near-equal size, none above the limit.
    math(EXPR units "(${count} + ${TOVIMAR_UNITY_MAX_FILES} - 1) / ${TOVIMAR_UNITY_MAX_FILES}")
    set(i 0)
    foreach(f IN LISTS files)
      math(EXPR unit "${i} * ${units} / ${count}")
      set_source_files_properties(${f} PROPERTIES UNITY_GROUP ${key}_${unit})
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes a .cpp file included into a unit for a header and warns wherever one
  # of the file's own (anonymous-namespace) types ends up in a template's members.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
