#include "kernels/measurement.h"

#include "kernels/memory_kernels.h"

namespace vellastron {

const Kernel allocation_power_kernel{"allocation_power_test", allocation_power_test};
const Kernel low_speed_kernel{"low_speed_test", low_speed_test};
const Kernel high_speed_kernel{"high_speed_test", high_speed_test};

double rate_of(double seconds_spent) {
  return static_cast<double>(iteration_count) / seconds_spent;
}

double millions_per_second(double rate) { return rate / 1000000.0; }

// Operations per second, each counted as megabytes_factor bytes, in
// megabytes (2^20 bytes) per second. Dividing by 1024 gives the same double
// as multiplying by its exact reciprocal 0.0009765625.
double megabytes_per_second(double rate, double megabytes_factor) {
  return rate * megabytes_factor / 1024.0 / 1024.0;
}

}  // namespace vellastron
