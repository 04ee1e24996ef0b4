# A build for ThreadSanitizer (`make tsan`: -DTOVIMAR_TSAN=ON with -fsanitize=thread)
# makes one program only: the HTTP server's tests and the hardening tests that
# drive the server core with many clients at once, over the layers the server
# stands on (log, util, platform, net) and the runtime. Its tests carry the label
# `tsan`; they are not part of `make test`. The Makefile hands them tsan.supp.
set(src ${CMAKE_SOURCE_DIR}/src)
file(GLOB net_layer_sources CONFIGURE_DEPENDS ${src}/log/*.cpp ${src}/util/*.cpp ${src}/platform/*.cpp ${src}/net/*.cpp)
add_library(tovimar_net_layers STATIC ${net_layer_sources} ${src}/app/runtime.cpp)
target_include_directories(tovimar_net_layers PUBLIC ${src} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tovimar_net_layers PUBLIC tovimar_core_deps)
target_precompile_headers(tovimar_net_layers PRIVATE ${src}/pch.hpp)

file(GLOB http_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net/*.cpp)
add_executable(test_net_tsan ${http_test_sources}
  ${CMAKE_CURRENT_SOURCE_DIR}/hardening/slow_clients_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback_http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/test_env.cpp)
target_include_directories(test_net_tsan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_net_tsan PRIVATE tovimar_net_layers GTest::gtest GTest::gmock GTest::gtest_main)
target_precompile_headers(test_net_tsan REUSE_FROM tovimar_net_layers)
gtest_discover_tests(test_net_tsan
  PROPERTIES LABELS tsan ENVIRONMENT "TOVIMAR_TEST_LABEL=tsan"
  DISCOVERY_TIMEOUT 60)
