// Peak, latency and streaming probes for the baseline level, compiled for its ISA.
#define NORVANE_LEVEL baseline
#define NORVANE_VECTOR_BYTES 16
#define NORVANE_PROBE_ACCUMULATORS 6
#include "peak_probe.inl"
