/*
 * Renames a person, or merges them into another who already has that name, changing both
 * people.json and the faces table. The registry lock is held from the load to the write, so no
 * other writer that takes it can change the file in between.
 */
#include "analysis/faces/rename.hpp"

#include <algorithm>
#include <string>

#include "analysis/faces/faces_table.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

// Gives the face rows of `from` the id `to`; nothing to do without a `faces` table.
Status move_face_rows(LibraryStore& store, std::string_view from, std::string_view to) {
  StoreConnection conn = TRY(store.connect_blocking());
  std::optional<Table> faces = TRY(open_faces_table(conn));
  if (!faces) return {};
  TRY(faces->update(where_eq("person", std::string(from)), {{"person", std::string(to)}}));
  return {};
}

}  // namespace

Status rename_person(PeopleRegistry& people, LibraryStore& store, std::string_view id, std::string_view name) {
  const std::string trimmed(trim_unicode(name));
  std::lock_guard lock(people.lock);
  Registry registry = TRY(load_registry_for_change());
  if (auto target = merge_target(registry, id, trimmed)) {
    // The rows move first: if the table update fails, the function returns before people.json is
    // written and both people stay in it.
    TRY_STATUS(move_face_rows(store, id, *target));
    merge_people(registry, id, *target);
  } else {
    auto person = std::find_if(registry.people.begin(), registry.people.end(),
                               [&](const Person& p) { return p.id == id; });
    if (person != registry.people.end()) person->name = trimmed;
  }
  return write_registry(registry);
}

}  // namespace tovimar
