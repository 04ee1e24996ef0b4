# The HTTP server's readers of request bytes: the request stream (head, framing,
# target, path, body under a limit) and the header values of the file sender.
add_library(fuzz_http STATIC
  ${src}/net/request_head.cpp
  ${src}/net/router.cpp
  ${src}/net/message.cpp
  ${src}/net/file_sender.cpp
  ${src}/util/blocking.cpp
  ${src}/util/text.cpp)
find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)
target_include_directories(fuzz_http PUBLIC ${src})
target_link_libraries(fuzz_http PUBLIC Boost::headers fmt::fmt Threads::Threads)
target_compile_options(fuzz_http PUBLIC
  -Wno-macro-redefined -D__cpp_concepts=202002L
  -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_http PUBLIC -fsanitize=address,undefined)

add_test(NAME fuzz.http_seeds COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/http_seeds.py ${corpus_root})
set_tests_properties(fuzz.http_seeds PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_http_seeds)

foreach(name http_request http_fields)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE fuzz_http)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/findings/${name})
  add_test(NAME fuzz.${name}
           COMMAND fuzz_${name} -max_total_time=${FUZZ_SECONDS} -rss_limit_mb=2048 -max_len=65536
                   -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/findings/${name}/
                   ${corpus_root}/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_http_seeds
                       TIMEOUT 0 ENVIRONMENT
                       "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_SYMBOLIZER_PATH=${TOVIMAR_SYMBOLIZER}")
endforeach()
