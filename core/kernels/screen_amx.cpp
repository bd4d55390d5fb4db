// The bfloat16 screen on tile instructions: the amx level. CMake compiles
// this file with the tile and AVX-512 instruction sets.
#define NORVANE_LEVEL amx
#define NORVANE_BFLOAT_TILES 1
#include "bfloat_screen.inl"
