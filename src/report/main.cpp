/*
 * Runs the report on the arguments after the program name; a Failure becomes the exit status.
 */
#include "common/failure.hpp"
#include "report/report.hpp"

int main(int argc, char** argv) {
  try {
    return hapsweep::hapsweepReport(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const hapsweep::Failure& failure) {
    return hapsweep::reportFailure(failure, "hapsweep-report");
  }
}
