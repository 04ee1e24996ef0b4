# Whether a development build also looks in the source tree (resources/, binaries/)
# and the build tree for the runtime library, models and helper programs.
include_guard(GLOBAL)
option(TOVIMAR_DEVELOPMENT_LOOKUPS
  "Look for the runtime library, models and helper programs in the source tree (off for release builds)" ON)
if(TOVIMAR_DEVELOPMENT_LOOKUPS)
  set(TOVIMAR_DEVELOPMENT_LOOKUPS_VALUE true)
else()
  set(TOVIMAR_DEVELOPMENT_LOOKUPS_VALUE false)
endif()
