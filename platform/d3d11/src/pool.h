// Splits row work over the process thread pool: the calling thread takes a
// band too and waits for the others.
#pragma once

#include <functional>

namespace caldre::d3d11 {

// Runs work(first, end) over [0, rows) in bands of at least minRows rows;
// returns when every band is done.
void ParallelRows(int rows, int minRows, const std::function<void(int, int)>& work);

}  // namespace caldre::d3d11
