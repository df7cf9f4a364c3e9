// A module named like a job module that exports no kernel.
extern "C" __attribute__((visibility("default"))) int not_a_kernel() { return 0; }
