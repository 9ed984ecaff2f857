#include "common/failure.hpp"
#include "phase/hapsweep_phase.hpp"

int main(int argc, char** argv) {
  return hapsweep::runCompanion("hapsweep-phase", [&] {
    return hapsweep::hapsweepPhase(std::vector<std::string>(argv + 1, argv + argc));
  });
}
