// A reader module that exports only its first entry, for the binding tests.
#include "vendor/reader.h"

extern "C" __attribute__((visibility("default"))) VRESULT BXListReaders(char*, uint32_t* length,
                                                                        uint32_t* count) {
  if (length) *length = 1;
  if (count) *count = 0;
  return 0;
}
