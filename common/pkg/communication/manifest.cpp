/*
 * Decodes a YAML manifest into shared records, fills in omitted encodings and digests, and picks
 * the agent description for a node. ParseManifest walks the parsed tree with one Decoder, which
 * gathers errors instead of stopping, and returns no manifest if there are some. FindAgent merges
 * the matching file sets field by field and returns the merge only when it is complete. Neither of
 * them applies defaults: that is left to the EnsureOmitted methods, which write into records that
 * a FindAgent result shares with its manifest.
 */
#include "common/pkg/communication/manifest.h"

#include <re2/re2.h>

#include <cmath>

#include "lib/digest/sha256.h"
#include "lib/value/value.h"
#include "lib/yaml/yaml.h"

namespace tolvo::communication {

namespace {

using lib::value::Value;
using lib::yaml::Node;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path part of an address as a URL parser reads it: the fragment and the query cut off, a
// scheme ("x:" with letters, digits, "+-." after a first letter) and an authority ("//host")
// skipped. Addresses without a scheme are relative references whose whole rest is the path.
std::optional<std::string> URLPath(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;  // control bytes do not parse
  }
  if (auto h = url.find('#'); h != std::string_view::npos) url = url.substr(0, h);
  if (auto q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(rest[0])) != 0;
    for (size_t i = 1; scheme && i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(rest[i]);
      scheme = std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
    }
    if (scheme) {
      rest = rest.substr(colon + 1);
    } else if (rest.substr(0, colon).find('/') == std::string_view::npos) {
      return std::nullopt;  // "first path segment in URL cannot contain colon"
    }
  } else if (colon == 0) {
    return std::nullopt;  // "missing protocol scheme"
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return std::string(rest);
}

// The search is unanchored, so the pattern "node-1" also finds "node-10"; a pattern needs ^ and $
// to match the whole text. A pattern that does not compile matches nothing and reports no error.
bool RegexpSearch(const std::string& pattern, std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return false;
  return RE2::PartialMatch(text, re);
}

// ---- decoding ----

struct Decoder {
  // Errors pile up here while decoding goes on, so one pass reports them all. The methods return
  // an absent value or null both for a YAML null and for a wrong kind; only the second adds an
  // entry, so callers must look at this list before using the result.
  std::vector<std::string> errors;

  void Bad(const std::string& where, const Value& v, std::string_view want) {
    errors.push_back("cannot unmarshal " + std::string(v.TypeName()) + " into " +
                     std::string(want) + " at " + where);
  }

  // A string field takes the scalar's own text, as Go's YAML decoder fills one: `010` stays
  // "010" (not the octal 8), `yes` stays "yes", `1.50` stays "1.50". A null is absent.
  std::optional<std::string> Str(const Node& n, const std::string& where) {
    const Value& v = n.value;
    if (v.IsNull()) return std::nullopt;
    if (v.IsList() || v.IsMap()) {
      Bad(where, v, "string");
      return std::nullopt;
    }
    return n.text;
  }
  std::optional<bool> Bool(const Node& n, const std::string& where) {
    const Value& v = n.value;
    if (v.IsNull()) return std::nullopt;
    if (!v.IsBool()) {
      Bad(where, v, "bool");
      return std::nullopt;
    }
    return v.AsBool();
  }
  std::optional<int64_t> Int(const Node& n, const std::string& where) {
    const Value& v = n.value;
    if (v.IsNull()) return std::nullopt;
    if (v.IsInt()) return v.AsInt();
    // A whole number written as a float is accepted: 3.0 gives 3, while 1.5 is an error. The bound
    // keeps the cast inside the int64 range, whose maximum is about 9.22e18, and also rejects
    // infinity.
    if (v.IsDouble() && std::trunc(v.AsDouble()) == v.AsDouble() &&
        std::fabs(v.AsDouble()) < 9.2e18) {
      return static_cast<int64_t>(v.AsDouble());
    }
    Bad(where, v, "int");
    return std::nullopt;
  }
  // False covers two cases: a null, which is silently treated as absent, and another kind, which
  // is recorded as an error.
  bool IsMap(const Node& n, const std::string& where, std::string_view type) {
    const Value& v = n.value;
    if (v.IsMap()) return true;
    if (!v.IsNull()) Bad(where, v, type);
    return false;
  }
  // The element type follows from what the callback returns. A null gives an absent list and []
  // gives a present, empty one. Element paths carry the index, so nested calls build locations
  // such as "files[0].agent.binary.sha256".
  template <class F>
  auto List(const Node& n, const std::string& where, F item)
      -> std::optional<std::vector<decltype(item(n, where))>> {
    using T = decltype(item(n, where));
    if (n.value.IsNull()) return std::nullopt;
    if (!n.value.IsList()) {
      Bad(where, n.value, "list");
      return std::nullopt;
    }
    std::vector<T> out;
    size_t i = 0;
    for (const auto& e : n.items) out.push_back(item(e, where + "[" + std::to_string(i++) + "]"));
    return out;
  }

  ContentDescriptorPtr Content(const Node& v, const std::string& where) {
    if (!IsMap(v, where, "TolvoManifestContentDescriptor")) return nullptr;
    auto d = std::make_shared<TolvoManifestContentDescriptor>();
    for (const auto& [k, e] : v.members) {
      std::string w = where + "." + k;
      if (k == "value")
        d->Value = Str(e, w);
      else if (k == "secretStorePath")
        d->SecretStorePath = Str(e, w);
      else if (k == "url")
        d->URL = Str(e, w);
      else if (k == "urlUsername")
        d->URLUsername = Str(e, w);
      else if (k == "urlPassword")
        d->URLPassword = Str(e, w);
      else if (k == "urlSkipTlsVerify")
        d->URLSkipTLSVerify = Bool(e, w);
      else if (k == "encoding")
        d->Encoding = Str(e, w);
    }
    return d;
  }
  ControlledFilePtr File(const Node& v, const std::string& where) {
    if (!IsMap(v, where, "TolvoManifestControlledFileDescriptor")) return nullptr;
    auto d = std::make_shared<TolvoManifestControlledFileDescriptor>();
    for (const auto& [k, e] : v.members) {
      if (k == "source")
        d->Source = Content(e, where + ".source");
      else if (k == "sha256") {
        // An empty digest names no content: it counts as absent.
        d->Sha256 = Str(e, where + ".sha256");
        // Without this reset EnsureSha256 would take the empty string for a given digest and not
        // compute one.
        if (d->Sha256 && d->Sha256->empty()) d->Sha256.reset();
      }
    }
    return d;
  }
  AgentSetupPtr Setup(const Node& v, const std::string& where) {
    if (!IsMap(v, where, "TolvoManifestAgentSetup")) return nullptr;
    auto d = std::make_shared<TolvoManifestAgentSetup>();
    for (const auto& [k, e] : v.members) {
      std::string w = where + "." + k;
      if (k == "skipContainerEngineRestart")
        d->SkipContainerEngineRestart = Bool(e, w);
      else if (k == "skipAgentSetup")
        d->SkipAgentSetup = Bool(e, w);
      else if (k == "agentSetupCommand") {
        // A null element becomes an empty string instead of being dropped, so the later arguments
        // keep their positions.
        auto l = List(
            e, w, [this](const Node& x, const std::string& wx) { return Str(x, wx).value_or(""); });
        d->AgentSetupCommand = std::move(l);
      }
    }
    return d;
  }
  AgentPtr Agent(const Node& v, const std::string& where) {
    if (!IsMap(v, where, "TolvoManifestAgent")) return nullptr;
    auto a = std::make_shared<TolvoManifestAgent>();
    for (const auto& [k, e] : v.members) {
      std::string w = where + "." + k;
      if (k == "setup")
        a->Setup = Setup(e, w);
      else if (k == "binary")
        a->Binary = File(e, w);
      else if (k == "config")
        a->Config = File(e, w);
      else if (k == "extensions") {
        // A null or wrong-kind value leaves Extensions absent, so FindAgent can still take them
        // from a later set. An empty map is present and ends that search.
        if (!IsMap(e, w, "map")) continue;
        ExtensionMap m;
        // An extension written as null keeps its name with a null descriptor, which later makes
        // the whole agent incomplete.
        for (const auto& [name, x] : e.members) m[name] = File(x, w + "." + name);
        a->Extensions = std::move(m);
      }
    }
    return a;
  }
  NodeMatcherPtr Matcher(const Node& v, const std::string& where) {
    if (!IsMap(v, where, "TolvoManifestNodeMatcher")) return nullptr;
    auto m = std::make_shared<TolvoManifestNodeMatcher>();
    auto str = [this](const Node& x, const std::string& w) { return Str(x, w); };
    for (const auto& [k, e] : v.members) {
      std::string w = where + "." + k;
      if (k == "group")
        m->Group = List(e, w, str);
      else if (k == "groupRegexp")
        m->GroupRegexp = List(e, w, str);
      else if (k == "ordinal")
        m->Ordinal =
            List(e, w, [this](const Node& x, const std::string& wx) { return Int(x, wx); });
      else if (k == "identifier")
        m->Identifier = List(e, w, str);
      else if (k == "identifierRegexp")
        m->IdentifierRegexp = List(e, w, str);
    }
    return m;
  }
  FileSetPtr Set(const Node& v, const std::string& where) {
    if (!IsMap(v, where, "TolvoManifestFileSet")) return nullptr;
    auto s = std::make_shared<TolvoManifestFileSet>();
    for (const auto& [k, e] : v.members) {
      std::string w = where + "." + k;
      if (k == "agent")
        s->Agent = Agent(e, w);
      else if (k == "matchNode")
        s->MatchNode =
            List(e, w, [this](const Node& x, const std::string& wx) { return Matcher(x, wx); });
    }
    return s;
  }
};

}  // namespace

// ---- completeness and defaults ----

bool TolvoManifestContentDescriptor::IsComplete(const TolvoManifestContentDescriptor* d) {
  if (d == nullptr) return false;
  // An inline value counts even when empty, because an empty file is legitimate content; an empty
  // address or store path leads nowhere.
  return d->Value.has_value() || (d->URL && !d->URL->empty()) ||
         (d->SecretStorePath && !d->SecretStorePath->empty());
}

void TolvoManifestContentDescriptor::EnsureEncoding() {
  // An encoding outside these three is overwritten below, just like an absent one.
  if (Encoding && (*Encoding == "plain" || *Encoding == "tar.gz" || *Encoding == "tgz")) return;
  std::string path;
  // The order matters when several sources are given: an inline value has no path and so becomes
  // "plain", and the store path is preferred to the URL. A URL that URLPath refuses also gives
  // "plain".
  if (Value) {
    path.clear();
  } else if (SecretStorePath && !SecretStorePath->empty()) {
    path = *SecretStorePath;
  } else if (URL) {
    path = URLPath(*URL).value_or("");
  }
  Encoding = (EndsWith(path, "tar.gz") || EndsWith(path, "tgz")) ? "tgz" : "plain";
}

bool TolvoManifestControlledFileDescriptor::IsComplete(
    const TolvoManifestControlledFileDescriptor* d) {
  if (d == nullptr || !TolvoManifestContentDescriptor::IsComplete(d->Source.get())) return false;
  // Content from a URL or the secret store needs a digest from the manifest, while an inline value
  // is already at hand and can do without one.
  return d->Source->Value.has_value() || (d->Sha256 && !d->Sha256->empty());
}

void TolvoManifestControlledFileDescriptor::EnsureSha256() {
  // A digest that is already there is kept, not compared with the value. An absent encoding does
  // not count as "plain" here, so nothing is computed until the encoding has been settled.
  if (Sha256 || !Source || !Source->Value ||
      Source->Encoding != std::optional<std::string>("plain"))
    return;
  Sha256 = lib::digest::Sha256Hex(*Source->Value);
}

void TolvoManifestControlledFileDescriptor::EnsureOmitted() {
  // The encoding has to come first, since EnsureSha256 works only on a source already marked
  // "plain".
  if (Source) Source->EnsureEncoding();
  EnsureSha256();
}

bool TolvoManifestAgent::IsComplete(const TolvoManifestAgent* a) {
  if (a == nullptr) return false;
  if (!TolvoManifestControlledFileDescriptor::IsComplete(a->Binary.get())) return false;
  if (!TolvoManifestControlledFileDescriptor::IsComplete(a->Config.get())) return false;
  // Extensions are optional, but one null or incomplete entry fails the whole agent. Setup is not
  // examined.
  if (a->Extensions) {
    for (const auto& [name, ext] : *a->Extensions) {
      if (!TolvoManifestControlledFileDescriptor::IsComplete(ext.get())) return false;
    }
  }
  return true;
}

void TolvoManifestAgent::EnsureOmitted() {
  if (Binary) Binary->EnsureOmitted();
  if (Config) Config->EnsureOmitted();
  if (Extensions) {
    for (auto& [name, ext] : *Extensions) {
      if (!ext) continue;
      // Set before the general defaults so that the path's ending is not consulted: an extension
      // from "/x.tgz" without an encoding stays "plain", where a binary from the same path would
      // become "tgz". An encoding that is present but unknown still goes through EnsureEncoding.
      if (ext->Source && !ext->Source->Encoding) ext->Source->Encoding = "plain";
      ext->EnsureOmitted();
    }
  }
}

// ---- matching ----

bool TolvoManifestNodeMatcher::NodeMatch(const TolvoManifestNodeMatcher* m, std::string_view group,
                                         int64_t ordinal, std::string_view identifier) {
  if (m == nullptr) return true;
  // Within a list one passing entry is enough, and an absent or empty list sets no condition. The
  // lists are joined with "and" below, so group ["a", "b"] with ordinal [0] selects ordinal 0 in
  // either group.
  auto list_passes = [](const auto& list, auto pass) {
    if (!list || list->empty()) return true;
    for (const auto& e : *list) {
      if (pass(e)) return true;
    }
    return false;
  };
  auto equal = [](std::string_view value) {
    // A null or empty entry passes for any value, so a single one switches off its whole list.
    return [value](const std::optional<std::string>& e) { return !e || e->empty() || *e == value; };
  };
  auto regexp = [](std::string_view value) {
    return [value](const std::optional<std::string>& e) {
      return !e || e->empty() || RegexpSearch(*e, value);
    };
  };
  return list_passes(m->Group, equal(group)) && list_passes(m->GroupRegexp, regexp(group)) &&
         list_passes(m->Ordinal,
                     [ordinal](const std::optional<int64_t>& e) {
                       // All negative ordinals are equal here: an entry of -1 matches a node whose
                       // ordinal is -5. A null entry matches any ordinal.
                       return !e || *e == ordinal || (*e < 0 && ordinal < 0);
                     }) &&
         list_passes(m->Identifier, equal(identifier)) &&
         list_passes(m->IdentifierRegexp, regexp(identifier));
}

bool TolvoManifestFileSet::NodeMatch(const TolvoManifestFileSet* s, std::string_view group,
                                     int64_t ordinal, std::string_view identifier) {
  if (s == nullptr) return false;
  if (!s->MatchNode || s->MatchNode->empty()) return true;
  // The matchers are alternatives. A null one passes for any node, so a null in this list makes
  // the set apply everywhere.
  for (const auto& m : *s->MatchNode) {
    if (TolvoManifestNodeMatcher::NodeMatch(m.get(), group, ordinal, identifier)) return true;
  }
  return false;
}

AgentPtr TolvoManifest::FindAgent(const TolvoManifest* m, std::string_view group, int64_t ordinal,
                                  std::string_view identifier) {
  if (m == nullptr) return nullptr;
  auto result = std::make_shared<TolvoManifestAgent>();
  if (m->Files) {
    for (const auto& set : *m->Files) {
      if (!set || !set->Agent ||
          !TolvoManifestFileSet::NodeMatch(set.get(), group, ordinal, identifier))
        continue;
      const auto& a = *set->Agent;
      // Fields are settled one by one and the earliest matching set wins. If the first set has
      // only a binary and the second a binary and a config, the result takes the binary from the
      // first and the config from the second. Extensions are taken as a whole map, never merged by
      // name.
      if (!result->Binary) result->Binary = a.Binary;
      if (!result->Config) result->Config = a.Config;
      if (!result->Extensions) result->Extensions = a.Extensions;
      if (!result->Setup) result->Setup = a.Setup;
      if (result->Binary && result->Config && result->Extensions && result->Setup) break;
    }
  }
  // Checked only after merging, so sets may be incomplete on their own. A field that is present
  // but incomplete in an early set still wins over a good one later, and the node then gets null.
  if (!TolvoManifestAgent::IsComplete(result.get())) return nullptr;
  return result;
}

Result<ManifestPtr> ParseManifest(std::string_view text) {
  auto doc = lib::yaml::ParseNode(text);
  if (!doc) return Fail(doc.error());
  auto manifest = std::make_shared<TolvoManifest>();
  Decoder d;
  // A null document is no error and gives a manifest without files, for which FindAgent returns
  // null.
  if (d.IsMap(*doc, "$", "TolvoManifest")) {
    for (const auto& [k, e] : doc->members) {
      if (k == "files") {
        manifest->Files =
            d.List(e, "files", [&d](const Node& x, const std::string& w) { return d.Set(x, w); });
      }
    }
  }
  // One bad value rejects the manifest as a whole, even in a set meant for other nodes; the
  // message has one indented line per error.
  if (!d.errors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : d.errors) msg += "\n  " + e;
    return Fail(Error::New(msg));
  }
  return manifest;
}

}  // namespace tolvo::communication
