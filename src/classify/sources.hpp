#pragma once
// What item analysis and library classification read: the application's
// store connection, embedder, label-vector cache, text-row caches and the
// library items classification read last.
#include "classify/labels.hpp"
#include "classify/library_items.hpp"
#include "library/model.hpp"
#include "library/store_access.hpp"
#include "search/text_rows.hpp"

namespace tovimar {

struct ClassifySources {
  LibraryStore& store;
  EmbedderSlot& embedder;
  LabelVectorSlot& labels;
  TextCaches& text_rows;
  LibraryItemsCache& items;
};

}  // namespace tovimar
