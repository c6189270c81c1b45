// The dynamic vertical scaler: changes the number of rows of a packed
// picture (any layout whose rows mix byte by byte) with a few taps per
// output row, keeping the fields of interlaced video apart when asked.
//
// Modes (low two bits of the flags): 0 each field by itself, 1 from the
// first field (even source rows), 2 from the second (odd rows), 3 all rows
// (progressive). Flag 0x10 swaps the field parity of mode 0; 0x20 and 0x40
// move the output one row down or up (the edge row repeated).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <windows.h>

namespace video {

struct DynTapTable {
  int32_t rows = 0, taps = 0;
  std::vector<int32_t> indices;   // rows x taps source rows, -1 ends a row early
  std::vector<double> weights;    // rows x taps
  std::vector<double> rowSum;     // rows
  std::vector<uint8_t> weights8;  // rows x taps, each used row sums to 255
  std::vector<uint32_t> sum8;     // rows
  std::vector<uint32_t> used;     // rows: taps used
};

struct DynScaler {
  DynTapTable table[2];
  std::recursive_mutex lock;
  int32_t sourceRows = 0, destinationRows = 0, mode = -1;
  double width = 0;
};

// exp(-d^2 t) r for t != 0, else the triangle max(0, r - |d|).
double DynTapWeight(double distance, double t, double r);
void DynTapTableFree(DynTapTable* table);
void DynTapTableAlloc(DynTapTable* table, int32_t rows, int32_t taps);
void DynTapTableQuantize(DynTapTable* table);
// One building step of a table: the weight stored at (row, column) and added
// to the row's sum (a cell set twice counts twice). Cells outside the table
// are not written.
void WeightTableSet(DynTapTable* table, int32_t row, int32_t column, double weight);
void DynScalerReset(DynScaler* scaler);

// Builds the tap tables for a pair of heights; S_FALSE when source rows,
// destination rows, mode and width equal the last set-up (tables kept),
// E_INVALIDARG for a row count not above 0.
HRESULT Init_Dyn(DynScaler* scaler, int32_t sourceRows, int32_t destinationRows, int32_t mode, int32_t taps, double width);

// Scales rows of `rowBytes` bytes; negative row counts mean bottom-up
// storage (walked from the last row). Every source row can be read (the
// last one included). Two halves run at once (one on the thread pool); the
// call waits for both. S_OK, or E_INVALIDARG for empty sizes.
HRESULT Scale_Dyn(DynScaler* scaler, const uint8_t* source, uint8_t* destination, int32_t sourceRows,
                  int32_t destinationRows, int32_t rowBytes, int32_t sourceStride, int32_t destinationStride, double width,
                  int32_t flags);

}  // namespace video
