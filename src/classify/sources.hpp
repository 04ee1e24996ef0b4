#pragma once
// What item analysis and library classification read: the application's
// store connection, embedder, label-vector cache and text-row caches.
#include "classify/labels.hpp"
#include "library/model.hpp"
#include "library/store_access.hpp"
#include "search/text_rows.hpp"

namespace tovimar {

struct ClassifySources {
  LibraryStore& store;
  EmbedderSlot& embedder;
  LabelVectorSlot& labels;
  TextCaches& text_rows;
};

}  // namespace tovimar
