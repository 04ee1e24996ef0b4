#pragma once
// A connection to the library store: cheap to copy; every copy shares the one
// opened store. Kept apart from the store itself so the application state can
// hold one without pulling in the store's headers.
#include <memory>
#include <string>

namespace tovimar {

class Store;

struct StoreConnection {
  std::string location;  // the store folder as text
  std::shared_ptr<Store> store;
};

}  // namespace tovimar
