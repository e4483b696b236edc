// Parse and render of a 1,000-line template (ranges over maps and lists, conditions, printf,
// variables) over a configuration-like tree. `bench_gotemplate --render` prints the rendered
// text instead (run.sh compares it with Go's).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/pkg/node/kubelet/template_funcs.h"
#include "lib/gotemplate/gotemplate.h"
#include "lib/yaml/yaml.h"

namespace {

using tolvo::lib::gotemplate::Template;
using tolvo::lib::value::Value;

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(TOLVO_BENCH_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Value FromJson(const nlohmann::json& j) {
  using nlohmann::json;
  switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return Value(j.get<long long>());
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      tolvo::lib::value::List l;
      for (const auto& e : j) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case json::value_t::object: {
      tolvo::lib::value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return Value(std::move(m));
    }
    default: return Value();
  }
}

const std::string& Text() {
  static const std::string text = ReadFile("template.tmpl");
  return text;
}

const Value& Data() {
  static const Value data = FromJson(nlohmann::json::parse(ReadFile("data.json")));
  return data;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    Template t("bench");
    if (auto e = t.Parse(Text())) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Parse);

void BM_Render(benchmark::State& state) {
  Template t("bench");
  if (auto e = t.Parse(Text())) state.SkipWithError(e.Text().c_str());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto e = t.Execute(out, Data())) state.SkipWithError(e.Text().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Render);

// toYamlN over the built-in default configuration, as the manifests serialise sub-trees.
void BM_ToYamlNDefaultConfig(benchmark::State& state) {
  std::ifstream in(std::string(TOLVO_SOURCE_DIR) + "/templates/default.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  auto tree = tolvo::lib::yaml::Parse(ss.str());
  if (!tree) {
    state.SkipWithError("templates/default.yaml does not parse");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string y = tolvo::kubelet::ToYamlN(*tree);
    bytes = y.size();
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToYamlNDefaultConfig);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--render") == 0) {
    Template t("bench");
    std::string out;
    if (auto e = t.Parse(Text())) {
      std::cerr << e.Text() << "\n";
      return 1;
    }
    auto e = t.Execute(out, Data());
    std::cout << out;
    if (e) {
      std::cerr << e.Text() << "\n";
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
