# The state-file readers, the tokenizer and the timeline-record readers under
# libFuzzer. Built over their own sources beside the media readers' targets;
# each runs as a CTest test labelled `fuzz` for FUZZ_SECONDS seconds.
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVIMAR_FUZZ_TEXT REQUIRED IMPORTED_TARGET libpcre2-8 libutf8proc)

set(TOVIMAR_BUNDLE_ID "com.tovimar.fuzz")
set(PROJECT_VERSION "0")
configure_file(${src}/build_config.hpp.in ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)

add_library(fuzz_state_readers STATIC
  ${src}/analysis/faces/registry.cpp
  ${src}/analysis/places/places_file.cpp
  ${src}/editing/export_request.cpp
  ${src}/editing/project_store.cpp
  ${src}/embedder/tokenizer/json_fields.cpp
  ${src}/embedder/tokenizer/models.cpp
  ${src}/embedder/tokenizer/normalizers.cpp
  ${src}/embedder/tokenizer/post_processors.cpp
  ${src}/embedder/tokenizer/pre_tokenizers.cpp
  ${src}/embedder/tokenizer/tokenizer.cpp
  ${src}/embedder/unicode_text.cpp
  ${src}/library/item_meta.cpp
  ${src}/library/pending_imports.cpp
  ${src}/library/session.cpp
  ${src}/library/settings.cpp
  ${src}/library/sources.cpp
  ${src}/log/log.cpp
  ${src}/platform/base_dirs.cpp
  ${src}/platform/folder_walk.cpp
  ${src}/util/atomic_file.cpp
  ${src}/util/json_records.cpp
  ${src}/util/json_write.cpp
  ${src}/util/paths.cpp
  ${src}/util/quit.cpp
  ${src}/util/state_file.cpp)
target_include_directories(fuzz_state_readers PUBLIC ${src} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(fuzz_state_readers PUBLIC fuzz_readers spdlog::spdlog PkgConfig::TOVIMAR_FUZZ_TEXT)
target_compile_definitions(fuzz_state_readers PUBLIC
  TOVIMAR_EMBED_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/../tests/embedder/data")

foreach(name state_files tokenizer timeline)
  tovimar_fuzz_target(${name} fuzz_state_readers fuzz_seeds)
endforeach()
