# The embedders: Unicode normalisation and categories (utf8proc), Unicode regular
# expressions (PCRE2) for the tokenizers (pictures are decoded by media.cmake's libraries).
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(tovimar_core_deps INTERFACE PkgConfig::UTF8PROC PkgConfig::PCRE2)
