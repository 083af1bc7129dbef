// The control's fixed identifiers and registration texts. Pages and installers
// refer to them, so they never change.
#pragma once

#include "platform/com/guid.h"

namespace opalgate {

inline constexpr GUID LIBID_OPALGATELib = com::MakeGuid("{AD75728C-8ED5-4C30-8F5D-40A555EFDFC7}");
inline constexpr CLSID CLSID_HOpalgate = com::MakeGuid("{1D8CF72F-DFB8-42DE-B215-2A37CC4C407B}");
inline constexpr IID IID_IHOpalgate = com::MakeGuid("{C23E09FD-F651-4236-839B-CF62D826E241}");

// The registry script spells these with some lower-case digits; the texts are
// written as they stand.
inline constexpr const char* kClsidText = "{1D8CF72F-DFB8-42de-B215-2A37CC4C407B}";
inline constexpr const char* kLibidText = "{AD75728C-8ED5-4c30-8F5D-40A555EFDFC7}";

inline constexpr const char* kClassDescription = "HOpalgate20961 Class";
inline constexpr const char* kProgId = "Opalgate.HOpalgate20961.1";
inline constexpr const char* kVersionIndependentProgId = "Opalgate.HOpalgate20961";
inline constexpr const char* kTypeLibHelpString = "Opalgate20961 1.0 Type Library";
inline constexpr const char* kInterfaceName = "IHOpalgate";
inline constexpr const char* kInterfaceHelpString = "IHOpalgate Interface";
inline constexpr const char* kProjectName = "Opalgate";  // string resource 100
inline constexpr int kToolboxBitmapId = 102;
inline constexpr unsigned short kTypeLibMajor = 1;
inline constexpr unsigned short kTypeLibMinor = 0;
inline constexpr unsigned kTypeLibLocale = 0x409;

}  // namespace opalgate
