// Returns the fixed 21, which the module's exported function doubles to 42.
extern "C" __attribute__((visibility("default"))) int KsTestDepValue() { return 21; }
