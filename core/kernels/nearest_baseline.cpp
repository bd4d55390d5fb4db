// Nearest-centre kernels for the baseline level; CMake compiles this file for its ISA.
#define NORVANE_LEVEL baseline
#define NORVANE_VECTOR_BYTES 16
#define NORVANE_SINGLE_VECTORS 8
#define NORVANE_BATCH_VECTORS 4
#define NORVANE_BATCH_ROWS 2
#define NORVANE_DOT_VECTORS 2
#define NORVANE_DOT_ROWS 6
#define NORVANE_LANE_CENTRES 5
#include "nearest_kernels.inl"
