/*
 * Passes the words after the program name to hapsweepPhase and turns a thrown Failure into the
 * exit status.
 */
#include "common/failure.hpp"
#include "phase/hapsweep_phase.hpp"

int main(int argc, char** argv) {
  try {
    return hapsweep::hapsweepPhase(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const hapsweep::Failure& failure) {
    return hapsweep::reportFailure(failure, "hapsweep-phase");
  }
}
