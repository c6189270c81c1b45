// A scratch folder of the benchmark program's own, where the tests' helpers
// (tests/support) put the files of the servers they start; removed at the
// end. And the run of every registered benchmark.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace caldre::test {
void SetScratchDir(const std::string& dir);
}

namespace caldre::bench {

class BenchScratch {
 public:
  BenchScratch() : path_(std::filesystem::temp_directory_path().string() + "/caldre-bench-XXXXXX") {
    ok_ = ::mkdtemp(path_.data()) != nullptr;
    if (ok_) caldre::test::SetScratchDir(path_);
  }
  ~BenchScratch() {
    std::error_code ec;
    if (ok_) std::filesystem::remove_all(path_, ec);
  }
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

inline void RunBenchmarks(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace caldre::bench
