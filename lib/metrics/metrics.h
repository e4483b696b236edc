// Metric collectors and the Prometheus text exposition format (version 0.0.4).
//
// Collectors: Gauge, Counter and Summary series, and their labelled vectors GaugeVec,
// CounterVec and SummaryVec. A vector creates the series of a label-value combination on its
// first selection and keeps it for its own life. Every operation is safe from any thread: the
// single-valued series use atomics, a vector's table and a summary's observations a lock.
// References returned by WithLabelValues stay valid as long as the vector lives.
//
// Registry: a set of collectors with unique names. Gather() takes a consistent snapshot of
// every collector and returns the families in name order, each family's series in order of
// their label values; families without any series are left out. Text() renders such a snapshot
// as the text exposition:
//
//   # HELP name help text
//   # TYPE name gauge
//   name{label="value"} 1
//
// Help texts escape "\" and line ends, label values also '"'. Labels are written sorted by
// name (and a summary's "quantile" label last), values in Go's shortest float form ("0", "1",
// "1.5e+06", "+Inf", "NaN"). A summary writes one line per quantile objective (none by
// default), then "_sum" and "_count".
//
// There is one process-wide DefaultRegistry(); tests build registries of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace tolvo::lib::metrics {

// The media type of Text().
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Kind { kCounter, kGauge, kSummary };

// One series of a gathered family.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by label name
  double value = 0;                                         // counters and gauges
  // Summaries: quantile objective to estimate, in ascending objective order.
  std::vector<std::pair<double, double>> quantiles;
  double sum = 0;
  uint64_t count = 0;
};

struct Family {
  std::string name;
  std::string help;
  Kind kind = Kind::kGauge;
  std::vector<Sample> samples;  // ordered by label values
};

// Anything a registry can hold.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  // A snapshot of the collector (a family with no samples when it has no series yet).
  virtual Family Collect() const = 0;
};

// A double that may be set and added to from several threads.
class AtomicDouble {
 public:
  double Load() const;
  void Store(double v);
  void Add(double v);

 private:
  std::atomic<uint64_t> bits_{0};  // bit pattern of 0.0
};

class Gauge {
 public:
  void Set(double v) { v_.Store(v); }
  void Add(double v) { v_.Add(v); }
  void Inc() { v_.Add(1); }
  void Dec() { v_.Add(-1); }
  double Value() const { return v_.Load(); }

 private:
  AtomicDouble v_;
};

class Counter {
 public:
  void Inc() { v_.Add(1); }
  // Adds v; a negative v is refused (a counter only goes up) and ignored.
  void Add(double v) {
    if (v >= 0) v_.Add(v);
  }
  double Value() const { return v_.Load(); }

 private:
  AtomicDouble v_;
};

// Observations of one series: count and sum always; quantile estimates when objectives are
// given, computed exactly over the most recent `window` observations.
class Summary {
 public:
  explicit Summary(std::vector<double> objectives = {}, size_t window = 1024);
  void Observe(double v);
  uint64_t Count() const;
  double Sum() const;
  // Objective to estimate (NaN while there is no observation), in objective order.
  std::vector<std::pair<double, double>> Quantiles() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> objectives_;
  size_t window_;
  std::vector<double> ring_;  // recent observations, ring buffer once full
  size_t next_ = 0;
  uint64_t count_ = 0;
  double sum_ = 0;
};

// Options of a collector.
struct Opts {
  std::string name;
  std::string help;
};

// An unlabelled gauge as a collector.
class GaugeCollector final : public Collector, public Gauge {
 public:
  explicit GaugeCollector(Opts opts) : opts_(std::move(opts)) {}
  const std::string& Name() const override { return opts_.name; }
  Family Collect() const override;

 private:
  Opts opts_;
};

namespace detail {
// The part the three vectors share: label names and the table of series.
class VecBase : public Collector {
 public:
  VecBase(Opts opts, std::vector<std::string> label_names, Kind kind);
  const std::string& Name() const override { return opts_.name; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  // Number of series created so far.
  size_t Size() const;

 protected:
  // Checks the number of values; a wrong count ends the process (status 2) like any other
  // programming error of the metric definitions.
  void CheckArity(const std::vector<std::string>& values) const;
  Family CollectWith(const std::function<void(const void* series, Sample&)>& fill) const;

  Opts opts_;
  std::vector<std::string> label_names_;
  Kind kind_;
  mutable std::mutex mu_;
  // label values (in label-name order of the definition) to series
  std::map<std::vector<std::string>, std::shared_ptr<void>> series_;
};
}  // namespace detail

class GaugeVec final : public detail::VecBase {
 public:
  GaugeVec(Opts opts, std::vector<std::string> label_names)
      : VecBase(std::move(opts), std::move(label_names), Kind::kGauge) {}
  Gauge& WithLabelValues(const std::vector<std::string>& values);
  Family Collect() const override;
};

class CounterVec final : public detail::VecBase {
 public:
  CounterVec(Opts opts, std::vector<std::string> label_names)
      : VecBase(std::move(opts), std::move(label_names), Kind::kCounter) {}
  Counter& WithLabelValues(const std::vector<std::string>& values);
  Family Collect() const override;
};

class SummaryVec final : public detail::VecBase {
 public:
  // Quantile objectives in (0, 1); none gives count and sum only.
  SummaryVec(Opts opts, std::vector<std::string> label_names, std::vector<double> objectives = {})
      : VecBase(std::move(opts), std::move(label_names), Kind::kSummary),
        objectives_(std::move(objectives)) {}
  Summary& WithLabelValues(const std::vector<std::string>& values);
  Family Collect() const override;

 private:
  std::vector<double> objectives_;
};

class Registry {
 public:
  // Adds a collector. A name already registered, or one that is not a valid metric name
  // ([a-zA-Z_:][a-zA-Z0-9_:]*), is refused with an error and nothing is added.
  Error Register(std::shared_ptr<Collector> c);
  // Registers each in order; the first refusal ends the process (status 2) with its message.
  void MustRegister(const std::vector<std::shared_ptr<Collector>>& cs);
  // Snapshots of every collector that has series, in name order.
  std::vector<Family> Gather() const;
  // Text(Gather()).
  std::string Render() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// The text exposition of the families, in the order given.
std::string Text(const std::vector<Family>& families);

// Go's strconv.FormatFloat(v, 'g', -1, 64) with "+Inf" for positive infinity.
std::string FormatValue(double v);

}  // namespace tolvo::lib::metrics
