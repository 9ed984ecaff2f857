/*
 * Runs hapsweepPanel on the words after the program's name and turns a Failure or exhausted memory
 * into an exit status.
 */
#include <new>

#include "common/failure.hpp"
#include "panel/panel.hpp"

int main(int argc, char** argv) {
  try {
    return hapsweep::hapsweepPanel(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const hapsweep::Failure& failure) {
    return hapsweep::reportFailure(failure, "hapsweep-panel");
  } catch (const std::bad_alloc&) {
    return hapsweep::reportFailure({1, "out of memory"}, "hapsweep-panel");
  }
}
