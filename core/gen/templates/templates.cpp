#include "core/gen/templates/templates.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/gen/templates/entries.h"

namespace tolvo::templates {

namespace {

struct Node {
  const detail::Entry* file = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

std::string Slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

const detail::Entry* Find(std::string_view name) {
  const detail::Entry* begin = detail::kEntries;
  const detail::Entry* end = detail::kEntries + detail::kEntryCount;
  auto it = std::lower_bound(begin, end, name,
                             [](const detail::Entry& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

const Node& Tree() {
  static const std::unique_ptr<Node> root = [] {
    auto r = std::make_unique<Node>();
    for (size_t i = 0; i < detail::kEntryCount; ++i) {
      const detail::Entry& e = detail::kEntries[i];
      Node* cur = r.get();
      std::string_view path = e.name;
      while (!path.empty()) {
        size_t slash = path.find('/');
        std::string part(path.substr(0, slash));
        auto& child = cur->children[part];
        if (!child) child = std::make_unique<Node>();
        cur = child.get();
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      }
      cur->file = &e;
    }
    return r;
  }();
  return *root;
}

Error NotFound(std::string_view what, std::string_view name) {
  return Error::New(std::string(what) + " " + std::string(name) + " not found")
      .WithKind(lib::errors::kNotExist);
}

}  // namespace

std::optional<std::string_view> AssetView(std::string_view name) {
  const detail::Entry* e = Find(Slashed(name));
  if (e == nullptr) return std::nullopt;
  return std::string_view(e->data, e->size);
}

Result<std::string> Asset(std::string_view name) {
  auto v = AssetView(name);
  if (!v) return Fail(NotFound("Asset", name));
  return std::string(*v);
}

std::string MustAsset(std::string_view name) {
  auto r = Asset(name);
  if (!r) Panic(Error::WithStack("asset: Asset(" + std::string(name) + "): " + r.error().Text()));
  return std::move(*r);
}

Result<FileInfo> AssetInfo(std::string_view name) {
  const detail::Entry* e = Find(Slashed(name));
  if (e == nullptr) return Fail(NotFound("AssetInfo", name));
  FileInfo info;
  info.name = e->name;
  return info;
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> out;
  out.reserve(detail::kEntryCount);
  for (size_t i = 0; i < detail::kEntryCount; ++i) out.emplace_back(detail::kEntries[i].name);
  return out;
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const Node* node = &Tree();
  if (!name.empty()) {
    std::string path = Slashed(name);
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      std::string_view part = std::string_view(path).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      auto it = node->children.find(part);
      if (it == node->children.end()) return Fail(NotFound("Asset", name));
      node = it->second.get();
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (node->file != nullptr) return Fail(NotFound("Asset", name));
  std::vector<std::string> out;
  for (const auto& [k, v] : node->children) {
    (void)v;
    out.push_back(k);
  }
  return out;
}

void Panic(const Error& err) {
  std::fflush(stdout);
  std::string text = "panic: " + err.Verbose() + "\n";
  (void)!::write(2, text.data(), text.size());
  std::_Exit(2);
}

}  // namespace tolvo::templates
