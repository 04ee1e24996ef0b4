#pragma once
// The people registry `people.json` in the data folder: every person the faces
// pass found, with the running mean of its face embeddings (the centroid), the
// number of faces merged into it and the crop that serves as its picture.
//
// Writers (the faces pass's assignment, renaming) hold the registry lock of
// PeopleRegistry from their read until their write; plain readers (the people
// list, word search) take no lock: the file is replaced atomically, so they see
// the old or the new content.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

inline constexpr std::string_view faces_log_target = "tovimar_lib::index::faces";

struct Person {
  std::string id;               // "p7"
  std::string name;             // empty until the user names the person
  std::vector<float> centroid;  // L2-normalised
  std::uint32_t n = 0;          // faces merged so far
  std::string cover;            // crop used as the person's picture
  float cover_q = 0;            // quality of that crop
};

struct Registry {
  std::uint64_t next = 0;  // number part of the last id given out
  std::vector<Person> people;
};

// The registry lock, owned by the application state.
struct PeopleRegistry {
  std::mutex lock;
};

// people.json in the data folder (created when missing); nothing without one.
std::optional<fs::path> people_json_path();

// The registry in a file's text: an object with "next" and "people" (other keys
// skipped, a key given twice refused) or the array [next, people]; a person is
// an object with "id", "centroid" and "n" ("name" and "cover" default to empty,
// "cover_q" to 0) or the array of its six fields. A null centroid value reads
// as not-a-number (the writer's form of it).
Result<Registry> parse_registry(std::string_view text);

// The file's compact text: keys in field order, floats in their shortest 32-bit
// form, a value that is not finite as null.
std::string registry_json(const Registry& registry);

// The registry for plain readers: empty when the file is missing, unreadable or
// invalid. Blocking.
Registry read_registry();

// The registry for a writer (hold the lock): empty when the file is missing; a
// file that cannot be read or parsed is moved aside and answered as an error, so
// nothing is written over it and no id is given out twice. Blocking.
Result<Registry> load_registry_for_change();

// Replaces the file atomically. Blocking.
Status write_registry(const Registry& registry);

// Folds the person `fold_id` into `keep_id`: the folded person leaves the list;
// the kept one takes the count-weighted mean of both centroids (renormalised),
// the sum of both counts and the better-quality cover (ties keep its own). An
// unknown `fold_id` changes nothing; an unknown `keep_id` only drops the folded one.
void merge_people(Registry& registry, std::string_view fold_id, std::string_view keep_id);

// The first other person whose name equals `name` ignoring case (full Unicode
// lower-case mapping); nothing for an empty name.
std::optional<std::string> merge_target(const Registry& registry, std::string_view id, std::string_view name);

// Divides every value by max(L2 norm, 1e-9).
void normalize_l2(std::vector<float>& v);

}  // namespace tovimar
