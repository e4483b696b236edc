#include "lib/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace tolvo::lib::metrics {
namespace {

TEST(FormatValue, GoShortestForm) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1702345678, "1.702345678e+09"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {12.25, "12.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(Registry, ExactExpositionOfSmallRegistry) {
  Registry r;
  auto g =
      std::make_shared<GaugeCollector>(Opts{"b_gauge", "A gauge\\with \"quotes\"\nand a line"});
  auto gv = std::make_shared<GaugeVec>(Opts{"a_vec", "Vector"},
                                       std::vector<std::string>{"zeta", "alpha"});
  auto cv = std::make_shared<CounterVec>(Opts{"c_ops", "How many operations"},
                                         std::vector<std::string>{"op"});
  auto sv =
      std::make_shared<SummaryVec>(Opts{"d_latency", "Latency"}, std::vector<std::string>{"op"});
  auto empty =
      std::make_shared<CounterVec>(Opts{"e_empty", "never used"}, std::vector<std::string>{"x"});
  r.MustRegister({g, gv, cv, sv, empty});

  gv->WithLabelValues({"z2", "a1"}).Set(2);
  gv->WithLabelValues({"z1", "a\"\\\n"}).Set(1.5);
  gv->WithLabelValues({"z0", "a1"}).Set(-3);
  cv->WithLabelValues({"update"}).Inc();
  cv->WithLabelValues({"check"}).Inc();
  cv->WithLabelValues({"check"}).Add(2);
  cv->WithLabelValues({"check"}).Add(-5);  // refused
  sv->WithLabelValues({"check"}).Observe(12.5);
  sv->WithLabelValues({"check"}).Observe(0.25);

  EXPECT_EQ(r.Render(),
            "# HELP a_vec Vector\n"
            "# TYPE a_vec gauge\n"
            "a_vec{alpha=\"a\\\"\\\\\\n\",zeta=\"z1\"} 1.5\n"
            "a_vec{alpha=\"a1\",zeta=\"z0\"} -3\n"
            "a_vec{alpha=\"a1\",zeta=\"z2\"} 2\n"
            "# HELP b_gauge A gauge\\\\with \"quotes\"\\nand a line\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 0\n"
            "# HELP c_ops How many operations\n"
            "# TYPE c_ops counter\n"
            "c_ops{op=\"check\"} 3\n"
            "c_ops{op=\"update\"} 1\n"
            "# HELP d_latency Latency\n"
            "# TYPE d_latency summary\n"
            "d_latency_sum{op=\"check\"} 12.75\n"
            "d_latency_count{op=\"check\"} 2\n");
}

TEST(Registry, RefusesDuplicatesAndBadNames) {
  Registry r;
  EXPECT_FALSE(r.Register(std::make_shared<GaugeCollector>(Opts{"x", "h"})));
  Error dup = r.Register(std::make_shared<GaugeCollector>(Opts{"x", "other"}));
  ASSERT_TRUE(dup);
  EXPECT_NE(std::string(dup.Message()).find("duplicate"), std::string::npos);
  EXPECT_TRUE(r.Register(std::make_shared<GaugeCollector>(Opts{"1x", "h"})));
  EXPECT_TRUE(r.Register(std::make_shared<GaugeCollector>(Opts{"a-b", "h"})));
  EXPECT_TRUE(r.Register(nullptr));
  EXPECT_EQ(r.Gather().size(), 1u);
}

TEST(RegistryDeathTest, MustRegisterDuplicateEndsWithStatus2) {
  EXPECT_EXIT(
      {
        Registry r;
        r.MustRegister({std::make_shared<GaugeCollector>(Opts{"x", "h"}),
                        std::make_shared<GaugeCollector>(Opts{"x", "h"})});
      },
      ::testing::ExitedWithCode(2), "duplicate");
}

TEST(VecDeathTest, WrongLabelCountEndsWithStatus2) {
  EXPECT_EXIT(
      {
        GaugeVec v(Opts{"x", "h"}, {"a", "b"});
        v.WithLabelValues({"only-one"});
      },
      ::testing::ExitedWithCode(2), "inconsistent label cardinality");
}

TEST(Summary, QuantileObjectives) {
  Registry r;
  auto sv = std::make_shared<SummaryVec>(Opts{"lat", "L"}, std::vector<std::string>{"op"},
                                         std::vector<double>{0.99, 0.5, 0.9});
  r.MustRegister({sv});
  Summary& s = sv->WithLabelValues({"x"});
  EXPECT_TRUE(std::isnan(s.Quantiles()[0].second));
  for (int i = 100; i >= 1; --i) s.Observe(i);
  EXPECT_EQ(r.Render(),
            "# HELP lat L\n"
            "# TYPE lat summary\n"
            "lat{op=\"x\",quantile=\"0.5\"} 50\n"
            "lat{op=\"x\",quantile=\"0.9\"} 90\n"
            "lat{op=\"x\",quantile=\"0.99\"} 99\n"
            "lat_sum{op=\"x\"} 5050\n"
            "lat_count{op=\"x\"} 100\n");
  // The estimate follows a bounded window of the most recent observations.
  Summary w({0.5}, 4);
  for (double v : {1000.0, 1000.0, 1.0, 2.0, 3.0, 4.0}) w.Observe(v);
  EXPECT_EQ(w.Quantiles()[0].second, 2);
  EXPECT_EQ(w.Count(), 6u);
  EXPECT_EQ(w.Sum(), 2010);
}

TEST(Collectors, ConcurrentUpdatesAndScrapes) {
  Registry r;
  auto cv = std::make_shared<CounterVec>(Opts{"ops", "h"}, std::vector<std::string>{"op"});
  auto sv = std::make_shared<SummaryVec>(Opts{"lat", "h"}, std::vector<std::string>{"op"});
  auto g = std::make_shared<GaugeCollector>(Opts{"g", "h"});
  r.MustRegister({cv, sv, g});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        cv->WithLabelValues({"op" + std::to_string(i % 3)}).Inc();
        sv->WithLabelValues({"op"}).Observe(1);
        g->Add(1);
        if (t == 0 && i % 100 == 0) (void)r.Render();
      }
    });
  }
  for (auto& t : ts) t.join();
  double total = 0;
  for (const auto& f : r.Gather()) {
    if (f.name == "ops") {
      for (const auto& s : f.samples) total += s.value;
    }
  }
  EXPECT_EQ(total, 8000);
  EXPECT_EQ(sv->WithLabelValues({"op"}).Count(), 8000u);
  EXPECT_EQ(g->Value(), 8000);
}

}  // namespace
}  // namespace tolvo::lib::metrics
