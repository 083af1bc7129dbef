/* The bank CSP package's version probe, Kessavic: a module that carries only
   its version resource. The build gives the version as KS_PROBE_VERSION_A..D. */
#include "version_resource.h"

KS_VERSION_RESOURCE(KS_PROBE_VERSION_A, KS_PROBE_VERSION_B, KS_PROBE_VERSION_C, KS_PROBE_VERSION_D);

/* Something to export, so the module is a module like any other. */
__attribute__((visibility("default"))) unsigned KsProbeVersionMajor(void) {
  return ks_version_info.Value.dwFileVersionMS >> 16;
}
