// Whether the bank's CSP package on this machine is new enough: the major
// file version of its version probe, Kessavic.dll (here Kessavic.so).
#pragma once

#include "binding.h"
#include "platform/com/com.h"

namespace opalgate {

// The text GetCntlVersion answers; the control module's own version record
// says the same.
inline constexpr const char* kControlVersionText = "2.0.2013.4231";

// The probe's name as the package's installer and the page know it.
inline constexpr const char* kVersionProbeName = "Kessavic.dll";
// Its file here.
inline constexpr const char* kVersionProbeFile = "Kessavic.so";
// The probe's major file version from which the package counts as new.
inline constexpr uint16_t kNewPackageMajor = 4;

// CheckInstallNew for a control whose own file is `names`: the package
// folder beside the control, then the doubly nested package folder under
// program files, then the folder of the provider's registered "Image Path".
// `isNew` is set to 0 first and to 1 when the probe's major version is 4 or
// more. S_FALSE when the program-files folder is unknown or, with neither
// folder holding the probe, the provider key or its value cannot be read.
// The middleware check is the caller's.
HRESULT CheckInstallNewFor(const ControlNames& names, LONG* isNew);

}  // namespace opalgate
