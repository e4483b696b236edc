/*
 * Gives header fields their lookup and editing rules and turns a reply's "Date" into a time point.
 * Lookups and edits by name compare through EqualFold over a plain vector, so they cost a linear
 * scan and field order is preserved. The date path runs from LastReplyDate::Note through
 * ReplyServerDate to ParseHTTPDate; a failure at either step leaves the stored reading as it was.
 * That reading is the only state shared between threads here, and its mutex guards it.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "lib/gofmt/gofmt.h"
#include "lib/http/http.h"

namespace tolvo::lib::http {

using lib::gofmt::Sprintf;

// Folds only A to Z, so bytes outside that range, UTF-8 included, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // ASCII letters only, as the C locale folds them (without a call per byte).
  const auto lower = [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

namespace {
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The order matters: a name's index is the zero-based month that ParseHTTPDate uses.
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Reads by fixed offsets, so the length check must come first: 26 characters up to the zone plus
// at least 3 of zone make 29. Shape errors are reported before range errors.
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  const auto bad = [&] {
    return Fail(Error::New(Sprintf("parsing time %q as %q: cannot parse %q as %q", text,
                                   "Mon, 02 Jan 2006 15:04:05 MST", text,
                                   "Mon, 02 Jan 2006 15:04:05 MST")));
  };
  // "Tue, 10 Mar 2020 08:05:09 UTC"
  if (text.size() < 29) return bad();
  auto day_name = text.substr(0, 3);
  if (std::find_if(kDayNames.begin(), kDayNames.end(),
                   [&](const char* d) { return day_name == d; }) == kDayNames.end())
    return bad();
  // Accepts plain digits only, with no sign or space, and writes the result only on success. The
  // caller keeps pos + n within the text.
  auto digits = [&](size_t pos, size_t n, int* out) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  int day, year, hh, mm, ss;
  if (text.substr(3, 2) != ", " || !digits(5, 2, &day) || text[7] != ' ' || text[11] != ' ' ||
      !digits(12, 4, &year) || text[16] != ' ' || !digits(17, 2, &hh) || text[19] != ':' ||
      !digits(20, 2, &mm) || text[22] != ':' || !digits(23, 2, &ss) || text[25] != ' ') {
    return bad();
  }
  auto mon = text.substr(8, 3);
  auto it =
      std::find_if(kMonthNames.begin(), kMonthNames.end(), [&](const char* m) { return mon == m; });
  if (it == kMonthNames.end()) return bad();
  auto zone = text.substr(26);
  // Three to five capitals, so "GMT" and "UTC" pass while "+0000" and trailing text fail.
  if (zone.size() < 3 || zone.size() > 5 ||
      !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return bad();
  }
  // February has 29 here; the separate leap test below turns 29 Feb away in other years. A seconds
  // value of 60 is refused too.
  static const int kDayNamesIn[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month = static_cast<int>(it - kMonthNames.begin());
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (hh > 23 || mm > 59 || ss > 59 || day < 1 || day > kDayNamesIn[month] ||
      (month == 1 && day == 29 && !leap)) {
    return Fail(Error::New(Sprintf("parsing time %q: value out of range", text)));
  }
  // Zone abbreviations carry no offset here: the time is taken as UTC, as senders write it.
  // Years far from today fit no time point: they fail instead of wrapping around. The calendar
  // arithmetic is the standard library's: timegm() searches with gmtime_r(), which takes the
  // time zone lock, on every call.
  namespace chr = std::chrono;
  const chr::sys_days date{chr::year{year} / chr::month{static_cast<unsigned>(month + 1)} /
                           chr::day{static_cast<unsigned>(day)}};
  // Widened before multiplying, as four-digit years exceed 32-bit seconds. 10 Mar 2020 08:05:09 is
  // day 18331: 18331 * 86400 + 29109 = 1583827509.
  const int64_t secs =
      static_cast<int64_t>(date.time_since_epoch().count()) * 86400 + hh * 3600 + mm * 60 + ss;
  auto t = lib::gofmt::TimeFromUnix(secs, 0);
  if (!t) return Fail(Error::New(Sprintf("parsing time %q: value out of range", text)));
  return *t;
}

std::optional<std::chrono::system_clock::time_point> ReplyServerDate(const Headers& reply) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : reply.Fields()) {
    if (!EqualFold(name, "Date")) continue;
    // Repeats are compared as text, so the same instant written once with "GMT" and once with
    // "UTC" counts as a conflict.
    if (value && *value != v) return std::nullopt;
    value = v;
  }
  if (!value) return std::nullopt;
  auto t = ParseHTTPDate(*value);
  if (!t) return std::nullopt;
  return *t;
}

void LastReplyDate::Note(const Headers& reply, std::chrono::system_clock::time_point received) {
  const auto server = ReplyServerDate(reply);
  if (!server) return;
  // Locked only after parsing, to keep the hold short. Both times are stored together, so Get
  // never returns a pair mixed from two replies.
  std::lock_guard lock(mu_);
  last_ = ReplyDate{*server, received};
}

std::optional<ReplyDate> LastReplyDate::Get() const {
  std::lock_guard lock(mu_);
  return last_;
}

// An empty tag stays empty rather than becoming a pair of quotes.
std::string QuoteETag(std::string_view tag) {
  if (tag.empty() || tag.front() == '"' || tag.substr(0, 2) == "W/") return std::string(tag);
  return "\"" + std::string(tag) + "\"";
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first match keeps its place and its original spelling; only its value changes. Later matches
// are squeezed out in one pass: A, X, B, x, C becomes A, X, B, C.
void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto keep = it - fields_.begin();
  // This view stays valid through the loop because the kept field is never moved and the vector
  // never grows.
  std::string_view n = fields_[keep].first;
  size_t out = keep + 1;
  for (size_t i = keep + 1; i < fields_.size(); ++i) {
    if (EqualFold(fields_[i].first, n)) continue;
    // Skipped while nothing has been dropped yet, since moving a string onto itself could lose its
    // contents.
    if (out != i) fields_[out] = std::move(fields_[i]);
    ++out;
  }
  fields_.resize(out);
}

// The name must not view into this object's own fields, because erasing moves them while it is
// still being compared.
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

// A missing field and one with an empty value look alike here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string Response::Status() const {
  std::string s = std::to_string(status);
  // Without a reason the result is the bare code, "404", with no trailing space.
  if (!reason.empty()) s += " " + reason;
  return s;
}

}  // namespace tolvo::lib::http
