# The HTTP server's readers of request bytes: the request stream (head, framing,
# target, path, body under a limit) and the header values of the file sender.
add_library(fuzz_http STATIC
  ${src}/net/request_head.cpp
  ${src}/net/router.cpp
  ${src}/net/message.cpp
  ${src}/net/file_sender.cpp
  ${src}/util/blocking.cpp
  ${src}/util/text.cpp
  ${src}/util/utf8.cpp)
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
  tovimar_fuzz_target(${name} fuzz_http fuzz_http_seeds)
endforeach()
