// The bfloat16 screen on AVX-512 dot-product instructions: the avx512bf16
// level. CMake compiles this file with AVX-512 and its bfloat16 extension.
#define NORVANE_LEVEL avx512bf16
#define NORVANE_BFLOAT_TILES 0
#include "bfloat_screen.inl"
