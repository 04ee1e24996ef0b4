# The geo tests seed the library table and transcribe with the speech tests' helpers.
include(${CMAKE_CURRENT_LIST_DIR}/../speech/extra.cmake)
target_sources(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../speech/speech_fixture.cpp)
