// Nearest-centre kernels for the avx2 level; CMake compiles this file for its ISA.
#define NORVANE_LEVEL avx2
#define NORVANE_VECTOR_BYTES 32
#define NORVANE_SINGLE_VECTORS 8
#define NORVANE_BATCH_VECTORS 2
#define NORVANE_BATCH_ROWS 4
#define NORVANE_DOT_VECTORS 2
#define NORVANE_DOT_ROWS 6
#define NORVANE_LANE_CENTRES 5
#define NORVANE_INT16_SCREEN 1
#include "nearest_kernels.inl"
