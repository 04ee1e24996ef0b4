# Word search: Unicode character properties (Alphabetic, numeric categories) from ICU.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(tovimar_core_deps INTERFACE PkgConfig::ICU_UC)
