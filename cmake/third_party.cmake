# The third-party cache that scripts/setup fills and the pinned versions of what
# it holds, from the files the set-up steps read: TOVIMAR_THIRD_PARTY_DIR and one
# TOVIMAR_<NAME> per line of scripts/third-party.versions.
include_guard(GLOBAL)
set(_tovimar_third_party_sh ${CMAKE_SOURCE_DIR}/scripts/third-party.sh)
set(_tovimar_third_party_versions ${CMAKE_SOURCE_DIR}/scripts/third-party.versions)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_tovimar_third_party_sh} ${_tovimar_third_party_versions})
execute_process(COMMAND bash ${_tovimar_third_party_sh}
                OUTPUT_VARIABLE TOVIMAR_THIRD_PARTY_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${_tovimar_third_party_versions} _tovimar_pins REGEX "^[A-Z_]+=")
foreach(pin IN LISTS _tovimar_pins)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${pin}")
  set(TOVIMAR_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
# The real text models the on-screen-text tests and benchmark adapt.
set(TOVIMAR_OCR_MODELS_DIR "${TOVIMAR_THIRD_PARTY_DIR}/ocr-models-${TOVIMAR_OCR_MODELS_VERSION}")
