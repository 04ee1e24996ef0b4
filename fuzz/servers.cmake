# The servers' readers of outside bytes: the JSON request bodies of the local API
# and of the sharing server, and the sharing settings file (lan_share.json).
find_package(Boost REQUIRED)
find_package(spdlog REQUIRED)
add_library(fuzz_server_readers STATIC
  ${src}/api/body.cpp
  ${src}/api/search_body.cpp
  ${src}/api/draft.cpp
  ${src}/share/login_body.cpp
  ${src}/share/config.cpp
  ${src}/net/message.cpp
  ${src}/net/router.cpp
  ${src}/util/json_records.cpp
  ${src}/util/state_file.cpp
  ${src}/util/atomic_file.cpp
  ${src}/log/log.cpp)
target_link_libraries(fuzz_server_readers PUBLIC fuzz_readers Boost::headers spdlog::spdlog)

add_test(NAME fuzz.server_seeds COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/server_seeds.py ${corpus_root})
set_tests_properties(fuzz.server_seeds PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_server_seeds)

foreach(name api_bodies share_bodies share_config)
  tovimar_fuzz_target(${name} fuzz_server_readers fuzz_server_seeds)
endforeach()
