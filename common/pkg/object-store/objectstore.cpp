/*
 * Holds the rules that stores share: which names are valid, which master owns an object, how
 * errors are classified and how object descriptions travel as JSON. The name checks build on each
 * other: IsValidObjectName extends IsValidRelPath, which calls CleanPath only when a quick scan
 * finds a name not clean. Single objects and lists use the same pair of JSON conversions, so their
 * entries have one form. The changing state is the skipped-object reporter and its seen keys,
 * guarded by one mutex.
 */
#include "common/pkg/object-store/objectstore.h"

#include <fnmatch.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "common/pkg/util/util.h"
#include "lib/gofmt/gofmt.h"

namespace tolvo::objectstore {

// Go's path.Clean.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position; dotdot is the length of out that a ".." must not cut into. For
  // "a/b/../c", out grows to "a/b", is cut back to "a" and ends as "a/c".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The read of path[r + 1] in this condition stays in range because the branch before it has
      // already taken a dot that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        // Back to the slash before the last element (or to the floor), dropping that slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // With nothing left to cancel, a relative path keeps its ".." and raises the floor past
        // it: for "../../a", dotdot becomes 2, then 5. A rooted path drops it, so "/.." gives "/".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

Error PathError(const char* text) { return Error::New(text); }

// Returns the number held in the pattern's last group, so group_count must equal the pattern's
// number of groups and be at most 3, the size of the arrays.
int64_t OrdinalOf(const RE2& re, int group_count, std::string_view name) {
  std::string groups[3];
  RE2::Arg args[3] = {&groups[0], &groups[1], &groups[2]};
  const RE2::Arg* argp[3] = {&args[0], &args[1], &args[2]};
  if (!RE2::PartialMatchN(name, re, argp, group_count)) return -1;
  const std::string& digits = groups[group_count - 1];
  int64_t v = -1;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits too large for int64_t match the pattern but fail here, and count as no ordinal.
  if (ec != std::errc() || p != digits.data() + digits.size()) return -1;
  return v;
}

const RE2& DiscoveryPattern() {
  // The number allows no leading zeros: "discovery-master-7.yaml" gives 7,
  // "discovery-master-07.yaml" gives -1.
  static const RE2 re(R"((^|/)discovery-master-(0|[1-9]\d*)\.yaml$)");
  return re;
}
const RE2& StatusPattern() {
  // The optional middle part takes everything up to the last hyphen, so
  // "status-master-a-b-12.yaml" gives 12.
  static const RE2 re(R"((^|/)status-master-(.+-)?(0|[1-9]\d*)\.yaml$)");
  return re;
}

using ordered_json = nlohmann::ordered_json;

ordered_json InfoToJson(const ObjectInfo& info) {
  // The ordered type writes keys in the order they are inserted, so the order of these assignments
  // is part of the output.
  ordered_json j;
  j["name"] = info.Name;
  j["size"] = info.Size;
  j["modtime"] = lib::gofmt::FormatRFC3339Nano(info.ModTime);
  j["sha256hash"] = info.SHA256hash;
  j["eTag"] = info.ETag;
  return j;
}

Result<ObjectInfo> InfoFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error::New("json: cannot unmarshal object info: not an object"));
  ObjectInfo info;
  auto str = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    // A missing or null key is no error and leaves the field at its default; only a value of
    // another type is refused.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
      return lib::gofmt::Errorf("json: cannot unmarshal %s into ObjectInfo.%s of type string",
                                it->type_name(), key);
    out = it->get<std::string>();
    return {};
  };
  if (auto e = str("name", info.Name)) return Fail(e);
  if (auto e = str("sha256hash", info.SHA256hash)) return Fail(e);
  if (auto e = str("eTag", info.ETag)) return Fail(e);
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // A number written with a fraction, such as 3.0, is parsed as floating point and refused.
    if (!it->is_number_integer())
      return Fail(Error::New("json: cannot unmarshal size of ObjectInfo: not an integer"));
    info.Size = it->get<int64_t>();
  }
  std::string mod;
  if (auto e = str("modtime", mod)) return Fail(e);
  if (!mod.empty()) {
    // Go's zero time is the zero modification time.
    auto t = lib::gofmt::ParseRFC3339OrZero(mod);
    if (!t) return Fail(t.error());
    info.ModTime = t->value_or(TimePoint{});
  }
  return info;
}

std::string Dump(const ordered_json& j) {
  // Invalid UTF-8 in a name is written as the replacement character; the library's default handler
  // would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Error IsValidRelPath(std::string_view name) {
  if (name.empty()) return {};
  // As unsigned values, bytes from 0x80 up are not below 0x20, so UTF-8 names pass.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return PathError("Path error: control characters are not allowed");
  }
  if (name[0] == '/') return PathError("Path error: absolute paths are not allowed");
  // A name already in clean form (no empty, "." or ".." element; one trailing slash allowed)
  // is its own cleaned form: most names are, and need no copy.
  bool clean = true;
  for (size_t start = 0; clean && start < name.size();) {
    // Without a further slash, find gives npos, which min turns into the end of the name. For
    // "a/", start becomes 2 after the first element and the loop ends, so the trailing slash is
    // never seen as an empty element.
    const size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view element = name.substr(start, slash - start);
    clean = !element.empty() && element != "." && element != "..";
    start = slash + 1;
  }
  if (clean) return {};
  std::string cleaned = CleanPath(name);
  // CleanPath drops a trailing slash; putting it back lets "./" be recognised below as a dot
  // segment.
  if (name.back() == '/') cleaned.push_back('/');
  if (cleaned == "." || cleaned == "./")
    return PathError("Path error: dot segment is not allowed in the path");
  if (!cleaned.empty() && cleaned[0] == '/')
    return PathError("Path error: absolute paths are not allowed");
  // The slash in "../" matters: "..a//b" cleans to "..a/b", which does not lead to the parent and
  // gets the last message instead.
  if (cleaned == ".." || cleaned.rfind("../", 0) == 0) {
    return PathError("Path error: paths leading to the parent dir are not allowed");
  }
  if (cleaned == name) return {};
  return PathError("Path error: double slash, parent dirs, etc are not allowed");
}

Error IsValidObjectName(std::string_view name) {
  // Must come first: IsValidRelPath accepts an empty name, and back() below needs at least one
  // character.
  if (name.empty()) return PathError("Path error: empty object name is not allowed");
  if (auto e = IsValidRelPath(name)) return e;
  if (name.back() == '/')
    return PathError("Path error: object names ending with a slash are not allowed");
  return {};
}

Error ObjectStore::Admits(std::string_view name) const { return IsValidObjectName(name); }

bool ObjectStore::ReadsFromMemory(std::string_view) const { return false; }

std::optional<ReplyTime> ObjectStore::LastReplyTime() const { return std::nullopt; }

SharedGetResult ObjectStore::GetObjectShared(std::string_view name) {
  GetResult r = GetObject(name);
  SharedGetResult out{nullptr, nullptr, std::move(r.err)};
  // On an error or "not modified" there is no info, and both pointers stay null; callers must test
  // them before use.
  if (r.info) {
    out.info = std::make_shared<const ObjectInfo>(std::move(*r.info));
    out.content = std::make_shared<const std::string>(std::move(r.content));
  }
  return out;
}

bool IsTemporaryName(std::string_view name) {
  auto slash = name.rfind('/');
  // Only the last element counts: "a/~tmp1" is temporary, "~tmp/a" is not.
  return (slash == std::string_view::npos ? name : name.substr(slash + 1)).starts_with("~tmp");
}

const Error& ErrTemporaryName() {
  static const Error e =
      PathError("Path error: names whose last element begins with ~tmp are reserved");
  return e;
}

namespace {
struct SkippedReports {
  std::mutex mu;
  SkippedObjectReporter reporter;
  std::set<std::string, std::less<>> seen;
};
SkippedReports& Skipped() {
  static SkippedReports r;
  return r;
}
}  // namespace

void SetSkippedObjectReporter(SkippedObjectReporter reporter) {
  std::lock_guard lock(Skipped().mu);
  Skipped().reporter = std::move(reporter);
}

void ReportSkippedObject(const std::string& key, const std::string& note) {
  SkippedObjectReporter reporter;
  {
    auto& r = Skipped();
    std::lock_guard lock(r.mu);
    // The order of the tests matters: without a reporter the key is not recorded, so it can still
    // be reported once one is set. When the set is full, new keys are dropped silently.
    if (!r.reporter || r.seen.size() >= kMaxSkippedReports || !r.seen.insert(key).second) return;
    reporter = r.reporter;
  }
  // Called on a copy after the lock is released, so a slow reporter holds up no other thread and
  // one that reports again does not deadlock.
  reporter(note);
}

std::string UnquoteETag(const std::optional<std::string>& tag) {
  if (!tag) return {};
  std::string_view s = *tag;
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  // The emptiness test is repeated because a tag of one lone quote is already empty after the
  // previous line.
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist").WithKind(lib::errors::kNotExist);
  return e;
}

bool IsNotExist(const Error& err) {
  return err && (err.SameAs(ErrNotExist()) || err.IsHere(lib::errors::kNotExist));
}

bool IsPermission(const Error& err) {
  // Depends on the exact, case-sensitive wording of the message, so rewording that text where it
  // is produced changes the result here.
  return err && err.Text().find("Authorization error") != std::string::npos;
}

const Error& ErrNoStores() {
  static const Error e = Error::New("No stores in a MiltiStore");
  return e;
}

Error Refused(const Error& err) {
  // No error stays no error, so a caller can wrap a result without testing it first.
  if (!err) return err;
  return err.WithDetail(std::make_shared<const RefusedDetail>());
}

bool IsRefused(const Error& err) { return err && err.As<RefusedDetail>() != nullptr; }

bool IsMasterPackageName(std::string_view name) {
  const size_t slash = name.rfind('/');
  // fnmatch needs a NUL-terminated string, which a view does not guarantee, hence the copy. The
  // star also matches nothing, so "master-.tgz" is accepted.
  const std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return ::fnmatch("master-*.tgz", base.c_str(), 0) == 0;
}

int64_t DiscoveryRecordOrdinal(std::string_view name) {
  return OrdinalOf(DiscoveryPattern(), 2, name);
}
int64_t StatusObjectOrdinal(std::string_view name) { return OrdinalOf(StatusPattern(), 3, name); }
bool IsNodeArea(std::string_view name) { return name.rfind("data/node/", 0) == 0; }
bool IsClientArea(std::string_view name) { return name.rfind("data/client/", 0) == 0; }

std::string EncodeObjectInfo(const ObjectInfo& info) { return Dump(InfoToJson(info)); }

Result<ObjectInfo> DecodeObjectInfo(std::string_view json) {
  // With exceptions turned off, malformed text yields a discarded value, which must be tested
  // before anything else is read from it.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("invalid JSON in object info"));
  return InfoFromJson(j);
}

std::string EncodeListObjectsResponse(const std::vector<ObjectInfo>& contents) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const auto& c : contents) list.push_back(InfoToJson(c));
  ordered_json j;
  j["contents"] = std::move(list);
  return Dump(j);
}

Result<std::vector<ObjectInfo>> DecodeListObjectsResponse(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("invalid JSON in object list"));
  std::vector<ObjectInfo> out;
  auto it = j.find("contents");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array())
    return Fail(Error::New("invalid JSON in object list: contents is not a list"));
  for (const auto& e : *it) {
    auto info = InfoFromJson(e);
    // One bad entry fails the whole list, so a caller never gets a partial listing that looks
    // complete.
    if (!info) return Fail(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

std::vector<Error> ObjectStore::PutObjects(std::vector<PutRequest> puts) {
  std::vector<Error> errs;
  errs.reserve(puts.size());
  // A failed put does not stop the later ones, so errs[i] belongs to puts[i]. The content is moved
  // out of each request.
  for (auto& p : puts) errs.push_back(PutObject(p.name, std::move(p.content), p.mod_time));
  return errs;
}

}  // namespace tolvo::objectstore
