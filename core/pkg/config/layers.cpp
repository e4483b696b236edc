// The built-in configuration layers parsed at build time (see preparse_layers.cpp).
#include <algorithm>
#include <memory>
#include <mutex>

#include "core/pkg/config/internal.h"
#include "lib/value/compact.h"

namespace tolvo::config::internal {

namespace {

struct Slot {
  std::once_flag once;
  std::optional<Value> value;
};

// One slot per table entry, each decoded on first use.
Slot* Slots() {
  static const std::unique_ptr<Slot[]> slots(
      new Slot[std::max<size_t>(detail::kPreparsedLayerCount, 1)]);
  return slots.get();
}

}  // namespace

const Value* PreparsedLayer(std::string_view name) {
  const detail::PreparsedEntry* begin = detail::kPreparsedLayers;
  const detail::PreparsedEntry* end = begin + detail::kPreparsedLayerCount;
  auto it = std::lower_bound(
      begin, end, name,
      [](const detail::PreparsedEntry& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return nullptr;
  Slot& slot = Slots()[it - begin];
  std::call_once(slot.once, [&] {
    slot.value = lib::value::DecodeCompact(
        std::string_view(reinterpret_cast<const char*>(it->data), it->size));
  });
  // A form that does not decode (it never should: the build wrote it) leaves the layer to the
  // loader's own parse.
  return slot.value ? &*slot.value : nullptr;
}

std::vector<std::string> PreparsedLayerNames() {
  std::vector<std::string> out;
  for (size_t i = 0; i < detail::kPreparsedLayerCount; ++i)
    out.emplace_back(detail::kPreparsedLayers[i].name);
  return out;
}

}  // namespace tolvo::config::internal
