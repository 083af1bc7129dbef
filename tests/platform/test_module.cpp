// A tiny module for the loader tests: one exported function that needs a
// sibling library, found through RUNPATH $ORIGIN.
extern "C" int KsTestDepValue();

extern "C" __attribute__((visibility("default"))) int KsTestAnswer() {
  return KsTestDepValue() * 2;
}
