#include "common/failure.hpp"
#include "report/report.hpp"

int main(int argc, char** argv) {
  return hapsweep::runCompanion("hapsweep-report", [&] {
    return hapsweep::hapsweepReport(std::vector<std::string>(argv + 1, argv + argc));
  });
}
