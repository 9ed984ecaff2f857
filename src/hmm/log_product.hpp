#pragma once

#include <cmath>

namespace hapsweep {

// ln of a product of many norms, each at most about 1: multiplied as they
// come and turned into a logarithm only before the product could underflow,
// one log per hundreds of nodes instead of one per node.
struct LogProduct {
  double logSum = 0;
  double product = 1;

  void times(double x) {
    product *= x;
    if (product < 1e-280 || product > 1e280) flush();
  }
  void flush() {
    logSum += std::log(product);
    product = 1;
  }
  double total() {
    flush();
    return logSum;
  }
};

}  // namespace hapsweep
