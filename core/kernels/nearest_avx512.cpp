// Nearest-centre kernels for the avx512 level; CMake compiles this file for its ISA.
#define NORVANE_LEVEL avx512
#define NORVANE_VECTOR_BYTES 64
#define NORVANE_SINGLE_VECTORS 4
#define NORVANE_BATCH_VECTORS 4
#define NORVANE_BATCH_ROWS 6
#define NORVANE_DOT_VECTORS 4
#define NORVANE_DOT_ROWS 6
#define NORVANE_LANE_CENTRES 12
#include "nearest_kernels.inl"
