// Peak, latency and streaming probes for the avx512 level, compiled for its ISA.
#define NORVANE_LEVEL avx512
#define NORVANE_VECTOR_BYTES 64
#define NORVANE_PROBE_ACCUMULATORS 12
#include "peak_probe.inl"
