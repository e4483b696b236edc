#include "lib/metrics/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "lib/gofmt/gofmt.h"

namespace tolvo::lib::metrics {

double AtomicDouble::Load() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

void AtomicDouble::Store(double v) {
  bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
}

void AtomicDouble::Add(double v) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                      std::memory_order_relaxed)) {
  }
}

Summary::Summary(std::vector<double> objectives, size_t window)
    : objectives_(std::move(objectives)), window_(window == 0 ? 1 : window) {
  std::sort(objectives_.begin(), objectives_.end());
}

void Summary::Observe(double v) {
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  sum_ += v;
  if (objectives_.empty()) return;
  if (ring_.size() < window_) {
    ring_.push_back(v);
  } else {
    ring_[next_] = v;
    next_ = (next_ + 1) % window_;
  }
}

uint64_t Summary::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

double Summary::Sum() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sum_;
}

std::vector<std::pair<double, double>> Summary::Quantiles() const {
  std::vector<double> sorted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sorted = ring_;
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<double, double>> out;
  for (double q : objectives_) {
    if (sorted.empty()) {
      out.emplace_back(q, std::nan(""));
      continue;
    }
    // The nearest-rank estimate: the smallest observation with at least q of all at or below it.
    auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    if (rank > 0) --rank;
    out.emplace_back(q, sorted[std::min(rank, sorted.size() - 1)]);
  }
  return out;
}

Family GaugeCollector::Collect() const {
  Family f{opts_.name, opts_.help, Kind::kGauge, {}};
  Sample s;
  s.value = Value();
  f.samples.push_back(std::move(s));
  return f;
}

namespace detail {

VecBase::VecBase(Opts opts, std::vector<std::string> label_names, Kind kind)
    : opts_(std::move(opts)), label_names_(std::move(label_names)), kind_(kind) {}

size_t VecBase::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return series_.size();
}

void VecBase::CheckArity(const std::vector<std::string>& values) const {
  if (values.size() == label_names_.size()) return;
  std::cerr << "metrics: " << opts_.name << ": inconsistent label cardinality: expected "
            << label_names_.size() << " label values but got " << values.size() << "\n";
  std::fflush(stderr);
  std::_Exit(2);
}

Family VecBase::CollectWith(const std::function<void(const void*, Sample&)>& fill) const {
  Family f{opts_.name, opts_.help, kind_, {}};
  // The label pairs are written sorted by name; the series are ordered by their values in
  // that same order.
  std::vector<size_t> order(label_names_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return label_names_[a] < label_names_[b]; });
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<void>>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot.assign(series_.begin(), series_.end());
  }
  for (auto& [values, series] : snapshot) {
    Sample s;
    for (size_t i : order) s.labels.emplace_back(label_names_[i], values[i]);
    fill(series.get(), s);
    f.samples.push_back(std::move(s));
  }
  std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
    for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
      if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
    }
    return a.labels.size() < b.labels.size();
  });
  return f;
}

}  // namespace detail

namespace {
template <class T, class Make>
T& Select(std::mutex& mu, std::map<std::vector<std::string>, std::shared_ptr<void>>& series,
          const std::vector<std::string>& values, Make make) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = series.find(values);
  if (it == series.end()) it = series.emplace(values, make()).first;
  return *static_cast<T*>(it->second.get());
}
}  // namespace

Gauge& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  CheckArity(values);
  return Select<Gauge>(mu_, series_, values, [] { return std::make_shared<Gauge>(); });
}

Family GaugeVec::Collect() const {
  return CollectWith(
      [](const void* p, Sample& s) { s.value = static_cast<const Gauge*>(p)->Value(); });
}

Counter& CounterVec::WithLabelValues(const std::vector<std::string>& values) {
  CheckArity(values);
  return Select<Counter>(mu_, series_, values, [] { return std::make_shared<Counter>(); });
}

Family CounterVec::Collect() const {
  return CollectWith(
      [](const void* p, Sample& s) { s.value = static_cast<const Counter*>(p)->Value(); });
}

Summary& SummaryVec::WithLabelValues(const std::vector<std::string>& values) {
  CheckArity(values);
  return Select<Summary>(mu_, series_, values,
                         [this] { return std::make_shared<Summary>(objectives_); });
}

Family SummaryVec::Collect() const {
  return CollectWith([](const void* p, Sample& s) {
    const auto* sum = static_cast<const Summary*>(p);
    s.quantiles = sum->Quantiles();
    s.sum = sum->Sum();
    s.count = sum->Count();
  });
}

namespace {
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}
}  // namespace

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (c == nullptr) return Error::New("metrics: cannot register a missing collector");
  const std::string& name = c->Name();
  if (!ValidName(name)) return Error::New("metrics: \"" + name + "\" is not a valid metric name");
  std::lock_guard<std::mutex> lock(mu_);
  if (collectors_.count(name) != 0) {
    return Error::New("duplicate metrics collector registration attempted: \"" + name + "\"");
  }
  collectors_.emplace(name, std::move(c));
  return {};
}

void Registry::MustRegister(const std::vector<std::shared_ptr<Collector>>& cs) {
  for (const auto& c : cs) {
    if (Error err = Register(c)) {
      std::cerr << err.Message() << "\n";
      std::fflush(stderr);
      std::_Exit(2);
    }
  }
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, c] : collectors_) cs.push_back(c);
  }
  std::vector<Family> out;
  for (const auto& c : cs) {
    Family f = c->Collect();
    if (!f.samples.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::string Registry::Render() const { return Text(Gather()); }

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: collectors are used until exit
  return *r;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return gofmt::FormatFloat(v, 'g', -1, 64);
}

namespace {
void EscapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void Labels(std::string& out, const std::vector<std::pair<std::string, std::string>>& labels,
            const char* extra_name, const std::string& extra_value) {
  if (labels.empty() && extra_name == nullptr) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    EscapeInto(out, v, true);
    out += '"';
  }
  if (extra_name != nullptr) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    out += extra_value;
    out += '"';
  }
  out += '}';
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kCounter: return "counter";
    case Kind::kGauge: return "gauge";
    case Kind::kSummary: return "summary";
  }
  return "untyped";
}
}  // namespace

std::string Text(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    EscapeInto(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += KindName(f.kind);
    out += '\n';
    for (const Sample& s : f.samples) {
      if (f.kind != Kind::kSummary) {
        out += f.name;
        Labels(out, s.labels, nullptr, {});
        out += ' ';
        out += FormatValue(s.value);
        out += '\n';
        continue;
      }
      for (const auto& [q, v] : s.quantiles) {
        out += f.name;
        Labels(out, s.labels, "quantile", FormatValue(q));
        out += ' ';
        out += FormatValue(v);
        out += '\n';
      }
      out += f.name;
      out += "_sum";
      Labels(out, s.labels, nullptr, {});
      out += ' ';
      out += FormatValue(s.sum);
      out += '\n';
      out += f.name;
      out += "_count";
      Labels(out, s.labels, nullptr, {});
      out += ' ';
      out += FormatValue(static_cast<double>(s.count));
      out += '\n';
    }
  }
  return out;
}

}  // namespace tolvo::lib::metrics
