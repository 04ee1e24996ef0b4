# The places tests seed the library table with the speech tests' helper.
include(${CMAKE_CURRENT_LIST_DIR}/../speech/extra.cmake)
target_sources(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../speech/speech_fixture.cpp)
