// The easing curve of timed changes (scene elements, frame geometry) and of
// the GPU transitions' blends.
#pragma once

#include <cmath>

// x in 0..1 eased with `power`: linear for power <= 0; otherwise a symmetric
// power ease-in-out d = (2x)^(power+1)/2 (mirrored above 0.5) through a
// cosine, e = (1 - cos(pi d))/2, mixed with d below power 1. 0.5 stays 0.5.
inline double EaseCurve(double x, double power) {
  if (power <= 0) return x;
  // The default power 1 squares (a product, not the general power).
  auto raise = [power](double y) { return power == 1 ? y * y : std::pow(y, power + 1); };
  const double d = x <= 0.5 ? raise(2 * x) / 2 : 1 - raise(2 * (1 - x)) / 2;
  const double e = (1 - std::cos(M_PI * d)) / 2;
  return power < 1 ? d * (1 - power) + e * power : e;
}
