// Reading: yaml-cpp's event parser builds a small node tree (with anchors and aliases), which is
// then decoded into values with yaml.v2's resolution and merge rules.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "lib/yaml/resolve.h"
#include "lib/yaml/yaml.h"

namespace tolvo::lib::yaml {

namespace {

using internal::Resolved;
using internal::Tag;
using value::List;
using value::Map;

struct DecodeError {
  std::string message;
};

struct RawNode {
  enum Kind { kScalar, kSeq, kMap, kAlias } kind = kScalar;
  std::string tag;  // "?" plain, "!" non-specific, else the explicit tag
  std::string text;
  std::vector<RawNode*> children;
  RawNode* target = nullptr;  // for aliases
  std::string anchor;
  int line = 0;
  bool flow = false;  // a flow collection: "[...]" or "{...}" (not a pair inside "[...]")
  bool complete = false;
  double size = 1;     // decode steps with aliases expanded (yaml.v2's decode count)
  uint64_t bytes = 0;  // the bytes of its scalars (keys too) with aliases expanded
};

// Offset of the first byte that is not valid UTF-8, or npos.
size_t InvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    char32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return i;
      r = (r << 6) | (d & 0x3F);
    }
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF ||
        (r >= 0xD800 && r <= 0xDFFF)) {
      return i;
    }
    i += n;
  }
  return std::string_view::npos;
}

// yaml-cpp turns the escapes "\N" and "\_" into the single bytes 0x85 and 0xA0 instead of
// the UTF-8 forms of U+0085 and U+00A0. The input is valid UTF-8, so such a byte in a value
// can only come from one of them.
std::string RepairEscapes(const std::string& text) {
  if (InvalidUtf8(text) == std::string_view::npos) return text;
  std::string out;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t bad = InvalidUtf8(rest);
    if (bad == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, bad));
    unsigned char c = static_cast<unsigned char>(rest[bad]);
    if (c == 0x85 || c == 0xA0) {
      out.push_back('\xC2');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
    rest.remove_prefix(bad + 1);
  }
  return out;
}

// yaml.v2 reads only printable characters: tab, line feed, carriage return and everything
// from the blank up, less DEL and the C1 controls (U+0080 to U+009F, but for U+0085). The error
// says what the first other character is and where (yaml-cpp would report something unrelated
// further on, or stop reading at a NUL).
Error CheckControlCharacters(std::string_view s) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned code = 0;
    bool bad = false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      bad = true;
      code = c;
    } else if (c == 0x7F) {
      bad = true;
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F && d != 0x85) {
        bad = true;
        code = d;
      }
    }
    if (bad) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", code);
      return Error::New("yaml: line " + std::to_string(line) + ": column " +
                        std::to_string(column) + ": control character U+" + hex +
                        " is not allowed");
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {};
}

DecodeError ErrorAt(int line, std::string msg) {
  return DecodeError{"yaml: line " + std::to_string(line + 1) + ": " + msg};
}

// The most bytes the aliases of one document may copy: its scalars' bytes (keys too), each time
// an alias repeats them (aliases within aliases counted as often as they are copied). A text
// larger than the floor may copy its own size; so the scalars of a document expanded never hold
// more than its text and the limit, however its aliases nest.
constexpr uint64_t kAliasCopyFloor = 4 << 20;

uint64_t AliasCopyLimit(size_t text_bytes) {
  return std::max<uint64_t>(kAliasCopyFloor, text_bytes);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Collects the events of one document into a node tree.
class Builder : public YAML::EventHandler {
 public:
  // yaml-cpp counts its marks from after a byte order mark.
  Builder(std::string_view text, uint64_t alias_copy_limit)
      : text_(text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text),
        alias_copy_limit_(alias_copy_limit) {}

  RawNode* root() const { return root_; }
  bool any() const { return started_; }
  // Where the document began in the text.
  int start_pos() const { return start_pos_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    started_ = true;
    start_pos_ = mark.pos;
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    RefuseEmptyFlowEntry(mark);
    RawNode* n = New(RawNode::kScalar, mark, anchor);
    n->tag = "?";
    n->complete = true;
    Add(n);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw ErrorAt(mark.line, "unknown anchor referenced");
    RawNode* target = it->second;
    if (!target->complete)
      throw ErrorAt(mark.line, "anchor '" + target->anchor + "' value contains itself");
    // Counted before anything is copied: the node counts alone let a few aliases of a long
    // scalar copy it without bound.
    alias_bytes_ += target->bytes;
    if (alias_bytes_ > alias_copy_limit_) {
      throw ErrorAt(mark.line, "document contains excessive aliasing: its aliases copy more than " +
                                   std::to_string(alias_copy_limit_) + " bytes");
    }
    RawNode* n = New(RawNode::kAlias, mark, 0);
    n->target = target;
    n->size = 1 + target->size;
    n->bytes = target->bytes;
    alias_steps_ += target->size;
    n->complete = true;
    Add(n);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    RawNode* n = New(RawNode::kScalar, mark, anchor);
    n->tag = tag.empty() ? "?" : tag;
    n->text = RepairEscapes(text);
    n->bytes = n->text.size();
    n->complete = true;
    Add(n);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    RawNode* n = New(RawNode::kSeq, mark, anchor);
    n->flow = style == YAML::EmitterStyle::Flow;
    Add(n);
    stack_.push_back(n);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    RawNode* n = New(RawNode::kMap, mark, anchor);
    // yaml-cpp gives a pair inside a flow sequence ("[a: 1]") the flow style too.
    n->flow = style == YAML::EmitterStyle::Flow && At(mark) == '{';
    Add(n);
    stack_.push_back(n);
  }
  void OnMapEnd() override { Close(); }
  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_ = name; }

  double alias_steps() const { return alias_steps_; }

 private:
  // The byte of the text at the mark (0 past its end).
  char At(const YAML::Mark& mark) const {
    return mark.pos >= 0 && static_cast<size_t>(mark.pos) < text_.size() ? text_[mark.pos] : 0;
  }

  // The last byte before `pos` that is not a blank, a line end or part of a comment (0 when
  // there is none). A comment begins with a "#" at the start of its line or after a blank; one
  // inside a quoted scalar of an earlier line may be taken for a comment, which can only make
  // the caller see some other byte.
  char SignificantBefore(size_t pos) const {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t end = pos;
    bool same_line = true;
    while (true) {
      const size_t nl = end == 0 ? std::string_view::npos : text_.rfind('\n', end - 1);
      const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = text_.substr(begin, end - begin);
      if (!same_line) {
        for (size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '#' && (i == 0 || blank(line[i - 1]))) {
            line = line.substr(0, i);
            break;
          }
        }
      }
      while (!line.empty() && blank(line.back())) line.remove_suffix(1);
      if (!line.empty()) return line.back();
      if (nl == std::string_view::npos) return 0;
      end = nl;
      same_line = false;
    }
  }

  // yaml-cpp reads an entry left empty between the commas of a flow collection ("[a,,b]",
  // "[,a]", "{a: 1,,b: 2}") as a null at the second comma; YAML has no such entry, and yaml.v2
  // refuses the document. A null at a comma is valid elsewhere: the value of a pair ("{a: ,
  // b: 1}") and an explicit key left empty ("{? , b: 1}").
  void RefuseEmptyFlowEntry(const YAML::Mark& mark) const {
    if (stack_.empty() || !stack_.back()->flow || At(mark) != ',') return;
    const RawNode* in = stack_.back();
    if (in->kind == RawNode::kMap) {
      if (in->children.size() % 2 != 0) return;
      const char before = SignificantBefore(static_cast<size_t>(mark.pos));
      if (before != ',' && before != '{') return;
    }
    const size_t pos = static_cast<size_t>(mark.pos);
    const size_t nl = pos == 0 ? std::string_view::npos : text_.rfind('\n', pos - 1);
    size_t column = 1;
    for (size_t i = nl == std::string_view::npos ? 0 : nl + 1; i < pos; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    throw DecodeError{"yaml: line " + std::to_string(mark.line + 1) + ": column " +
                      std::to_string(column) +
                      ": did not find expected node content (an empty entry between the commas "
                      "of a flow " +
                      (in->kind == RawNode::kMap ? "mapping" : "sequence") + ")"};
  }

  RawNode* New(RawNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    nodes_.push_back(std::make_unique<RawNode>());
    RawNode* n = nodes_.back().get();
    n->kind = kind;
    n->line = mark.line;
    if (anchor != 0) {
      anchors_[anchor] = n;
      n->anchor = pending_anchor_;
    }
    pending_anchor_.clear();
    return n;
  }
  void Add(RawNode* n) {
    if (stack_.empty()) {
      root_ = n;
    } else {
      stack_.back()->children.push_back(n);
    }
  }
  void Close() {
    RawNode* n = stack_.back();
    stack_.pop_back();
    for (const RawNode* c : n->children) {
      n->size += c->size;
      n->bytes += c->bytes;
    }
    n->complete = true;
  }

  const std::string_view text_;
  std::vector<std::unique_ptr<RawNode>> nodes_;
  std::vector<RawNode*> stack_;
  std::unordered_map<YAML::anchor_t, RawNode*> anchors_;
  std::string pending_anchor_;
  RawNode* root_ = nullptr;
  bool started_ = false;
  int start_pos_ = -1;
  double alias_steps_ = 0;
  const uint64_t alias_copy_limit_;
  uint64_t alias_bytes_ = 0;  // never past the limit by more than one target's bytes
};

// yaml.v2's bound on alias expansion: a document may draw at most this share of its decode
// steps from aliases ("document contains excessive aliasing").
double AllowedAliasRatio(double decode_count) {
  constexpr double kLow = 400000, kHigh = 4000000;
  if (decode_count <= kLow) return 0.99;
  if (decode_count >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((decode_count - kLow) / (kHigh - kLow));
}

// What a decode builds: the plain value (Parse) or the node tree that keeps scalar texts
// (ParseNode). Both take the same resolution, merge and duplicate rules.
template <class Out>
struct Build;

template <>
struct Build<Value> {
  using Members = Map;
  static Value Scalar(const RawNode*, Resolved r) { return std::move(r.value); }
  static Value Seq(std::vector<Value> items) { return Value(std::move(items)); }
  static Value Mapping(Members m) { return Value(std::move(m)); }
  static const Members& MembersOf(const Value& v) { return v.AsMap(); }
};

template <>
struct Build<Node> {
  using Members = Node::Members;
  static Node Scalar(const RawNode* n, Resolved r) {
    Node out;
    // A !!binary scalar's text is its decoded bytes, as yaml.v2 gives a string field.
    out.text = internal::TagOf(n->tag) == Tag::kBinary ? r.value.AsString() : n->text;
    out.plain = n->tag == "?";
    out.value = std::move(r.value);
    return out;
  }
  static Node Seq(std::vector<Node> items) {
    Node out;
    out.value = Value(List{});
    out.items = std::move(items);
    return out;
  }
  static Node Mapping(Members m) {
    Node out;
    out.value = Value(Map{});
    out.members = std::move(m);
    return out;
  }
  static const Members& MembersOf(const Node& n) { return n.members; }
};

template <class Out>
class Decoder {
  using B = Build<Out>;

 public:
  // Reports the keys that a map gives more than once (the last value wins), listing them as far
  // as their paths hold no more than the text's size or kListedRepeatBytes.
  Decoder(const ParseOptions& options, size_t text_bytes)
      : options_(options), listed_limit_(std::max(kListedRepeatBytes, text_bytes)) {}

  Out Decode(const RawNode* n) {
    if (n->kind == RawNode::kAlias) return Decode(n->target);
    bool cacheable = !n->anchor.empty() || anchored_.count(n) > 0;
    if (cacheable) {
      auto it = cache_.find(n);
      if (it != cache_.end()) return it->second;
    }
    Out v;
    switch (n->kind) {
      case RawNode::kScalar: v = B::Scalar(n, Scalar(n)); break;
      case RawNode::kSeq: {
        std::vector<Out> list;
        list.reserve(n->children.size());
        for (const RawNode* c : n->children) list.push_back(Decode(c));
        v = B::Seq(std::move(list));
        break;
      }
      case RawNode::kMap: {
        typename B::Members map;
        MapInto(n, &map);
        v = B::Mapping(std::move(map));
        break;
      }
      case RawNode::kAlias: break;
    }
    if (cacheable) cache_[n] = v;
    return v;
  }

  void MarkAnchored(const RawNode* n) { anchored_[n] = true; }

 private:
  static const RawNode* Deref(const RawNode* n) {
    while (n->kind == RawNode::kAlias) n = n->target;
    return n;
  }

  Resolved Scalar(const RawNode* n) {
    if (n->tag == "?") return internal::ResolvePlainScalar(n->text);
    if (n->tag == "!") {
      Resolved r;
      r.value = Value(n->text);
      return r;
    }
    std::string error;
    Resolved r = internal::ResolveTagged(internal::TagOf(n->tag), n->text, &error);
    if (!error.empty()) throw ErrorAt(n->line, error);
    return r;
  }

  static bool IsMerge(const RawNode* k) {
    return k->kind == RawNode::kScalar && k->text == "<<" &&
           (k->tag == "?" || internal::TagOf(k->tag) == Tag::kMerge);
  }

  std::string KeyText(const RawNode* key) {
    const RawNode* k = Deref(key);
    if (k->kind != RawNode::kScalar)
      throw ErrorAt(key->line, "invalid map key: a list or map cannot be a key");
    Resolved r = Scalar(k);
    const Value& v = r.value;
    switch (v.kind()) {
      case value::Kind::kString: return v.AsString();
      case value::Kind::kBool: return v.AsBool() ? "true" : "false";
      case value::Kind::kInt: return std::to_string(v.AsInt());
      case value::Kind::kDouble:
        if (r.is_uint) return std::to_string(r.uint_value);
        return internal::FormatFloatG(v.AsDouble());
      case value::Kind::kNull: return "<nil>";
      default: return {};
    }
  }

  std::string Dotted(std::string_view last) const {
    std::string dotted;
    dotted.reserve(path_bytes_ + last.size());
    for (size_t i = 0; i + 1 < path_.size(); ++i) dotted.append(path_[i]).append(".");
    dotted += last;
    return dotted;
  }

  // A key written out in a map (merged ones may be replaced): its first spelling, the line
  // (from 0) that gave it, and where its repetitions are reported.
  struct Given {
    static constexpr size_t kNone = SIZE_MAX, kLeftOut = SIZE_MAX - 1;
    std::string spelled;
    int line = 0;
    size_t report = kNone;  // an index into options_.repeated->listed, or kNone, or kLeftOut
  };

  // The key of the map being decoded (path_.back()) given again, as `spelled` on `line`.
  void Repeated(Given& given, const std::string& spelled, int line) {
    RepeatedKeys& r = *options_.repeated;
    if (given.report == Given::kLeftOut) return;
    if (given.report != Given::kNone) {
      RepeatedKey& listed = r.listed[given.report];
      ++listed.count;
      if (listed.last != spelled) listed.last = spelled;
      return;
    }
    // The dotted path: the keys above, each with its dot, and this spelling.
    const size_t bytes = path_bytes_ - path_.back().size() + spelled.size();
    if (r.listed.size() >= kMaxListedRepeats || listed_bytes_ + bytes > listed_limit_) {
      ++r.left_out;
      given.report = Given::kLeftOut;
      return;
    }
    listed_bytes_ += bytes;
    r.listed.push_back(RepeatedKey{.path = Dotted(spelled),
                                   .key = spelled,
                                   .first = given.spelled,
                                   .last = spelled,
                                   .first_line = given.line + 1,
                                   .line = line + 1,
                                   .count = 2});
    given.report = r.listed.size() - 1;
  }

  void MapInto(const RawNode* n, typename B::Members* out) {
    std::unordered_map<std::string, Given> given;
    const bool track = options_.repeated != nullptr;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const RawNode* k = n->children[i];
      const RawNode* v = n->children[i + 1];
      if (IsMerge(k)) {
        Merge(v, out);
        continue;
      }
      std::string spelled = KeyText(k);
      std::string key = options_.lower_keys ? internal::LowerAscii(spelled) : spelled;
      path_.push_back(key);
      path_bytes_ += key.size() + 1;
      if (track) {
        auto [at, added] = given.try_emplace(key, Given{spelled, k->line});
        if (!added) Repeated(at->second, spelled, k->line);
      }
      Out decoded = Decode(v);
      path_bytes_ -= path_.back().size() + 1;
      path_.pop_back();
      (*out)[std::move(key)] = std::move(decoded);
    }
  }

  void MergeMap(const RawNode* m, typename B::Members* out) {
    Out merged = Decode(m);
    for (const auto& [k, v] : B::MembersOf(merged)) (*out)[k] = v;
  }

  void Merge(const RawNode* v, typename B::Members* out) {
    static const char* kWant = "map merge requires map or sequence of maps as the value";
    const RawNode* d = Deref(v);
    if (d->kind == RawNode::kMap) {
      MergeMap(v, out);
      return;
    }
    if (v->kind == RawNode::kSeq) {
      // Earlier maps take precedence: apply them last.
      for (size_t i = v->children.size(); i-- > 0;) {
        const RawNode* item = v->children[i];
        if (Deref(item)->kind != RawNode::kMap) throw ErrorAt(item->line, kWant);
        MergeMap(item, out);
      }
      return;
    }
    throw ErrorAt(v->line, kWant);
  }

  std::unordered_map<const RawNode*, Out> cache_;
  std::unordered_map<const RawNode*, bool> anchored_;
  const ParseOptions& options_;
  std::vector<std::string> path_;  // keys from the document's root to the value being decoded
  size_t path_bytes_ = 0;          // their bytes, each with a dot
  const size_t listed_limit_;
  size_t listed_bytes_ = 0;  // of the paths listed in options_.repeated
};

// Marks alias targets so that each is decoded once and shared.
template <class Out>
void MarkTargets(const RawNode* n, Decoder<Out>* d) {
  if (n->kind == RawNode::kAlias) {
    d->MarkAnchored(n->target);
    return;
  }
  for (const RawNode* c : n->children) MarkTargets(c, d);
}

std::string ParserMessage(const YAML::Exception& e) {
  std::string msg = e.msg;
  if (msg.empty()) msg = "cannot parse the document";
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + msg;
}

// Parses documents until `max_docs` are read (0: all). Every document gives one value.
template <class Out>
Result<std::vector<Out>> ParseDocs(std::string_view text, size_t max_docs,
                                   const ParseOptions& options) {
  std::vector<Out> docs;
  if (size_t bad = InvalidUtf8(text); bad != std::string_view::npos) {
    return Fail(Error::New("yaml: invalid UTF-8 at offset " + std::to_string(bad)));
  }
  if (Error e = CheckControlCharacters(text)) return Fail(e);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    int last_start = -1;
    while (max_docs == 0 || docs.size() < max_docs) {
      Builder builder(text, AliasCopyLimit(text.size()));
      if (!parser.HandleNextDocument(builder)) break;
      if (!builder.any()) break;
      // On some stray tokens (a lone ",") yaml-cpp yields null documents without moving on: a
      // second document that starts where the one before did ends the stream.
      if (builder.start_pos() == last_start) break;
      last_start = builder.start_pos();
      const RawNode* root = builder.root();
      if (root == nullptr) {
        docs.emplace_back();
        continue;
      }
      double decode_count = root->size;
      double alias_count = builder.alias_steps();
      if (alias_count > 100 && decode_count > 1000 &&
          alias_count / decode_count > AllowedAliasRatio(decode_count)) {
        return Fail(Error::New("yaml: document contains excessive aliasing"));
      }
      Decoder<Out> decoder(options, text.size());
      MarkTargets(root, &decoder);
      docs.push_back(decoder.Decode(root));
    }
  } catch (const DecodeError& e) {
    return Fail(Error::New(e.message));
  } catch (const YAML::DeepRecursion& e) {
    return Fail(Error::New("yaml: line " + std::to_string(e.mark.line + 1) +
                           ": document nested too deeply"));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(ParserMessage(e)));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("yaml: ") + e.what()));
  }
  return docs;
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  auto docs = ParseDocs<Value>(text, 1, options);
  if (!docs) return Fail(docs.error());
  if (docs->empty()) return Value();
  return std::move(docs->front());
}

Result<std::vector<Value>> ParseAll(std::string_view text) {
  return ParseDocs<Value>(text, 0, ParseOptions{});
}

Result<Node> ParseNode(std::string_view text) {
  auto docs = ParseDocs<Node>(text, 1, ParseOptions{});
  if (!docs) return Fail(docs.error());
  if (docs->empty()) return Node();
  return std::move(docs->front());
}

Value ResolvePlain(std::string_view text) { return internal::ResolvePlainScalar(text).value; }

}  // namespace tolvo::lib::yaml
