#pragma once
// Naming a person. A name that another person already carries (ignoring case)
// folds this person into that one: its face rows take the other's id first,
// then the registry merges the two; the other keeps its own name as written.
#include <string_view>

#include "analysis/faces/registry.hpp"
#include "library/store_access.hpp"
#include "util/result.hpp"

namespace tovimar {

// Trims the name (Unicode white space) and renames or merges under the registry
// lock. An id that names nobody changes nothing (but a merge target found by
// name still receives that id's face rows). Fails with the store's text when
// the face rows cannot be moved (the registry is then left as it was), or when
// the registry cannot be read or written. Blocking.
Status rename_person(PeopleRegistry& people, LibraryStore& store, std::string_view id, std::string_view name);

}  // namespace tovimar
