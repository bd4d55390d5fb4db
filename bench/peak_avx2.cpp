// Peak, latency and streaming probes for the avx2 level, compiled for its ISA.
#define NORVANE_LEVEL avx2
#define NORVANE_VECTOR_BYTES 32
#define NORVANE_PROBE_ACCUMULATORS 6
#include "peak_probe.inl"
