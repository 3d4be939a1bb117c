// The benchmark program: runs every benchmark, then prints one table with
// each of our figures beside its anchor (the same work done by a library
// that is the usual choice for it) and their ratio.
//
// A pair is two benchmarks named "<pair>/ours" and "<pair>/anchor".
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace {

class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      if (name.ends_with("/real_time")) name.resize(name.size() - 10);
      // Pairs whose work is spread over threads count the CPU time of the
      // whole process, not the time the calling thread saw.
      const bool processTime = name.ends_with("/process_time");
      if (processTime) name.resize(name.size() - 13);
      const auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      const double scale = r.time_unit == benchmark::kMicrosecond   ? 1e3
                           : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                    : 1.0;
      const double ns = (processTime ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime()) * scale;
      // With repetitions, the best run of each side: the noise of a shared
      // machine only ever adds time.
      auto& slot = pairs_[name.substr(0, slash)][name.substr(slash + 1)];
      if (slot == 0 || ns < slot) slot = ns;
    }
  }

  void PrintTable() const {
    std::printf("\n%-22s %14s %14s %8s\n", "pair", "ours (ns/op)", "anchor (ns/op)", "ratio");
    for (const auto& [pair, sides] : pairs_) {
      const auto ours = sides.find("ours");
      const auto anchor = sides.find("anchor");
      if (ours == sides.end() || anchor == sides.end()) continue;
      // Speed relative to the anchor: 1.0 is parity, above 1 is faster.
      std::printf("%-22s %14.0f %14.0f %8.2f\n", pair.c_str(), ours->second, anchor->second, anchor->second / ours->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> pairs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  // The files the benchmarks wrote (a log of some hundred MB) go with the
  // run; a file still open is only unlinked.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("fwagent_bench_" + std::to_string(::getpid())),
                              ec);
  return 0;
}
