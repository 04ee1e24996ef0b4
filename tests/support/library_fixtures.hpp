#pragma once
// Rows written straight into the library table, for tests of what reads it.
#include <cstdint>
#include <vector>

#include "app/app.hpp"
#include "library/library_table.hpp"

namespace tovimar::test {

// Appends the rows to the `library` table, creating it with vectors of `dim`
// floats when it is missing.
void append_library_rows(App& app, const std::vector<LibraryRow>& rows, std::uint32_t dim);

}  // namespace tovimar::test
