#include "lib/http/server_parts.h"

#include "lib/http/status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tolvo::lib::http {

namespace internal {

void AppendStatusLine(std::string& out, int status) {
  const std::string_view reason = StatusText(status);
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append("HTTP/1.1 ").append(digits, end).append(" ");
  out.append(reason.empty() ? std::string_view("Unknown") : reason).append("\r\n");
}

const std::string& DateValue() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    cached_at = now;
  }
  return text;
}

namespace {

bool Bodyless(int status, bool head) {
  return head || status == 204 || status == 304 || (status >= 100 && status < 200);
}

}  // namespace

std::string ReplyHead(const ServerResponse& res, bool head_request, bool close,
                      std::string_view* body_out) {
  std::string out;
  ReplyHead(res, head_request, close, body_out, out);
  return out;
}

void ReplyHead(const ServerResponse& res, bool head_request, bool close, std::string_view* body_out,
               std::string& out) {
  const std::string_view full = res.shared_body ? std::string_view(*res.shared_body) : res.body;
  // One allocation at most: the status line, the fields, the server's own ones and a small body.
  size_t size = 256 + res.content_type.size() + (full.size() < kCopyBodyBelow ? full.size() : 0);
  for (const auto& [k, v] : res.headers.Fields()) size += k.size() + v.size() + 4;
  out.clear();
  out.reserve(size);
  AppendStatusLine(out, res.status);
  bool has_type = false;
  std::string explicit_length;
  for (const auto& [k, v] : res.headers.Fields()) {
    if (EqualFold(k, "Content-Length")) {
      explicit_length = v;
      continue;
    }
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection") || EqualFold(k, "Date"))
      continue;
    if (EqualFold(k, "Content-Type")) has_type = true;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  const bool no_body = Bodyless(res.status, head_request);
  if (!has_type && !res.content_type.empty() && res.status != 204 && res.status != 304) {
    out.append("Content-Type: ").append(res.content_type).append("\r\n");
  }
  out.append("Date: ").append(DateValue()).append("\r\n");
  if (!no_body || (head_request && !full.empty())) {
    out.append("Content-Length: ").append(std::to_string(full.size())).append("\r\n");
  } else if (head_request && !explicit_length.empty()) {
    out.append("Content-Length: ").append(explicit_length).append("\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  *body_out = no_body ? std::string_view() : full;
  if (body_out->size() < kCopyBodyBelow) {
    out.append(*body_out);
    *body_out = {};
  }
}

std::string Refusal(int status, std::string_view why, const Headers& extra) {
  ServerResponse res;
  res.status = status;
  res.headers = extra;
  res.body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!why.empty()) res.body += ": " + std::string(why);
  res.body += "\n";
  std::string_view body;
  return ReplyHead(res, false, true, &body);  // the body is short: it is in the head bytes
}

std::string DecodePath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.find('%') == std::string_view::npos) return std::string(path);  // nothing to decode
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int h = hex(path[i + 1]), l = hex(path[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

std::string_view HeadScanner::Scan(std::string_view data, bool complete) {
  // Only NUL, CR and LF matter: memchr finds them (many bytes at a time) rather than a loop
  // looking at every byte. The first NUL bounds what is looked at for line ends, so that the
  // fault reported is the first in the head, as a walk byte by byte would find it.
  const char* p = data.data();
  const size_t n = data.size();
  size_t i = checked_;
  if (i >= n) return {};
  const void* nul = std::memchr(p + i, '\0', n - i);
  const size_t stop = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n;
  while (i < stop) {
    const void* found = std::memchr(p + i, '\n', stop - i);
    const size_t lf = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - p)
                                       : stop;
    // Before the LF (or the end), a CR only as the byte that ends its line.
    const size_t line_end = found != nullptr && lf > i && p[lf - 1] == '\r' ? lf - 1 : lf;
    if (const void* cr = std::memchr(p + i, '\r', line_end - i); cr != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - p);
      if (at + 1 < n || complete) return "bare CR in the request head";
      checked_ = at;  // waits for the byte after it
      return {};
    }
    if (found == nullptr) break;
    if (lf == 0 || p[lf - 1] != '\r') return "bare LF in the request head";
    if (lf + 1 >= n) {
      if (complete) break;
      checked_ = lf;  // a folded line shows in the byte after it
      return {};
    }
    if (p[lf + 1] == ' ' || p[lf + 1] == '\t') return "folded line in the request head";
    i = lf + 1;
  }
  if (stop < n) return "NUL in the request head";
  checked_ = n;
  return {};
}

std::string_view RequestLineFault(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return "malformed request line";
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 >= line.size())
    return "malformed request line";
  if (line.find(' ', second + 1) != std::string_view::npos) return "space in the request target";
  return {};
}

std::string_view FramingScanner::Scan(size_t consumed, std::string_view rest) {
  // The parser takes whole lines (a CR LF is never split), so a LF first in what it left
  // follows no CR.
  size_t i = consumed >= checked_ ? 0 : checked_ - consumed;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\0') return "NUL in chunked framing";
    if (c == '\n' && (i == 0 || rest[i - 1] != '\r')) return "bare LF in chunked framing";
    if (c == '\r') {
      if (i + 1 >= rest.size()) break;  // waits for the byte after it
      if (rest[i + 1] != '\n') return "bare CR in chunked framing";
    }
  }
  checked_ = i;
  return {};
}

bool Budget::Hold::GrowTo(size_t bytes, const std::string& key) {
  if (bytes <= held_) return true;
  const size_t more = bytes - held_;
  std::lock_guard lk(b_.mu_);
  if (b_.total_ > b_.cap_ || more > b_.cap_ - b_.total_) return false;
  if (held_ == 0) key_ = key;
  if (!key_.empty() && b_.per_key_cap_ > 0) {
    size_t& mine = b_.per_key_[key_];
    if (mine > b_.per_key_cap_ || more > b_.per_key_cap_ - mine) {
      if (mine == 0) b_.per_key_.erase(key_);
      return false;
    }
    mine += more;
  }
  b_.total_ += more;
  held_ = bytes;
  return true;
}

void Budget::Hold::Release() {
  if (held_ == 0) return;
  std::lock_guard lk(b_.mu_);
  b_.total_ -= held_;
  if (!key_.empty() && b_.per_key_cap_ > 0) {
    auto it = b_.per_key_.find(key_);
    if (it != b_.per_key_.end() && (it->second -= held_) == 0) b_.per_key_.erase(it);
  }
  held_ = 0;
  key_.clear();
}

size_t Budget::InUse() const {
  std::lock_guard lk(mu_);
  return total_;
}

bool KeyedSlots::Slot::Take(const std::string& key, const std::string& holder,
                            const std::function<void()>& wake, const Activity* progress,
                            const std::function<void()>* end) {
  if (key.empty() || s_.per_key_ == 0) return true;
  std::lock_guard lk(s_.mu_);
  if (held_) return true;
  if (queued_) return false;
  PerKey& mine = s_.keys_[key];
  key_ = key;
  holder_ = holder;
  progress_ = progress;
  end_ = end;
  if (mine.held < s_.per_key_) {
    ++mine.held;
    held_ = true;
    engaged_ = true;
    mine.holders.push_back(this);
    return true;
  }
  if (wake) {
    wake_ = wake;
    mine.queue.push_back(this);
    queued_ = true;
    engaged_ = true;
    ++s_.waiting_;
  }
  return false;
}

bool KeyedSlots::Slot::Held() const {
  std::lock_guard lk(s_.mu_);
  return held_;
}

bool KeyedSlots::Slot::EndStalledOther(int64_t grace_ns) {
  std::function<void()> end;
  {
    std::lock_guard lk(s_.mu_);
    if (!queued_) return false;
    auto it = s_.keys_.find(key_);
    if (it == s_.keys_.end()) return false;
    // One ended for it already, and on its way out: that one's slot is its own.
    for (Slot* h : it->second.holders)
      if (h->for_ == this) return true;
    Slot* stalled = nullptr;
    int64_t oldest = SteadyNanos() - grace_ns;
    for (Slot* h : it->second.holders) {
      if (h->ending_ || h->holder_ == holder_ || h->progress_ == nullptr || h->end_ == nullptr ||
          !*h->end_)
        continue;
      const Activity& a = *h->progress_;
      if (a.Load().phase != Activity::Phase::kWriting) continue;
      const int64_t since = a.wrote_ns.load(std::memory_order_relaxed);
      if (since < oldest) {
        oldest = since;
        stalled = h;
      }
    }
    if (stalled == nullptr) return false;
    stalled->ending_ = true;
    stalled->for_ = this;
    end = *stalled->end_;
  }
  end();
  return true;
}

void KeyedSlots::Slot::Release() {
  // Neither held nor queued since it was last given back: nobody else changes it then.
  if (!engaged_) return;
  engaged_ = false;
  std::function<void()> wake;
  {
    std::lock_guard lk(s_.mu_);
    if (!held_ && !queued_) return;
    auto it = s_.keys_.find(key_);
    if (it == s_.keys_.end()) return;  // cannot be: a slot held or queued keeps its key
    PerKey& mine = it->second;
    if (queued_) {
      mine.queue.erase(std::find(mine.queue.begin(), mine.queue.end(), this));
      queued_ = false;
      --s_.waiting_;
      // A reply ended for it hands its slot to the first in the queue instead.
      for (Slot* h : mine.holders)
        if (h->for_ == this) h->for_ = nullptr;
    } else {
      held_ = false;
      mine.holders.erase(std::find(mine.holders.begin(), mine.holders.end(), this));
      if (mine.queue.empty()) {
        --mine.held;
      } else {
        // Handed to the request it was ended for, else to the first in the queue: the key
        // still holds as many.
        auto next_at = mine.queue.begin();
        if (for_ != nullptr) next_at = std::find(mine.queue.begin(), mine.queue.end(), for_);
        if (next_at == mine.queue.end()) next_at = mine.queue.begin();
        Slot* next = *next_at;
        mine.queue.erase(next_at);
        next->queued_ = false;
        next->held_ = true;
        mine.holders.push_back(next);
        --s_.waiting_;
        wake = std::move(next->wake_);
      }
    }
    ending_ = false;
    for_ = nullptr;
    // A key's entry stays while few keys have one, so that its next request finds it instead
    // of making it anew; past that, an idle key's entry goes.
    if (mine.held == 0 && mine.queue.empty() && s_.keys_.size() > kIdleKeysKept)
      s_.keys_.erase(it);
    key_.clear();
  }
  progress_ = nullptr;
  end_ = nullptr;
  if (wake) wake();
}

size_t KeyedSlots::Held(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.held;
}

size_t KeyedSlots::Held(const std::string& key, const std::string& holder) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return 0;
  size_t n = 0;
  for (const Slot* h : it->second.holders) n += h->holder_ == holder ? 1 : 0;
  return n;
}

size_t KeyedSlots::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace internal
}  // namespace tolvo::lib::http
