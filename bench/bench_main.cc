// The main of every benchmark program: the process Init first, as in every main of the project.
#include <benchmark/benchmark.h>

#include "platform/base/process.h"

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
