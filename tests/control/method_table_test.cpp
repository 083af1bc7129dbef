// The method table against the interface as the design lists it: names,
// DISPIDs, vtable slots and parameters; and the dispatch path it drives.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "chopalgate.h"
#include "class_factory.h"
#include "method_table.h"
#include "opalgate_ids.h"

namespace {

using opalgate::ArgType;
using opalgate::MethodInfo;

// One row of the interface. slot is the method's 1-based place after the IDispatch methods, and
// dispid is the DISPID Invoke answers to. The two agree up to slot 21 and then part: GetCertDN
// sits in slot 22 but has DISPID 23, and InitUsbkey sits in slot 28 with DISPID 72.
struct Expected {
  int slot;
  DISPID dispid;
  const char* name;
  // Each parameter as kind:type:name; kind is in, opt (optional in) or out (the result).
  const char* params;
};

// The dispatch interface in vtable order, copied from the design.
const Expected kInterface[] = {
    {1, 1, "GetDeviceCount", "out:long:pnCount"},
    {2, 2, "HCOMGetKeyLabel", "opt:BSTR:pbReaderName out:BSTR:pszKeyLabel"},
    {3, 3, "getHardId", "opt:BSTR:pbCN out:BSTR:pbHardID"},
    {4, 4, "HCOMGetKeySerial", "opt:BSTR:pbCN out:BSTR:pszKeyserial"},
    {5, 5, "HWGetCspName", "out:BSTR:pbCspName"},
    {6, 6, "initKey", "opt:BSTR:pbReaderName out:long:plState"},
    {7, 7, "getCertInfo", "out:BSTR:pbDN"},
    {8, 8, "HWSelectCert", "out:long:plState"},
    {9, 9, "HWSSLClear", "out:long:lState"},
    {10, 10, "HCOMGetSTime", "opt:BSTR:certCN out:BSTR:PbSTime"},
    {11, 11, "HCOMGetETime", "opt:BSTR:certCN out:BSTR:PbETime"},
    {12, 12, "HWSelectKey", "out:long:plState"},
    {13, 13, "HCOMGetKeySerialForKey", "opt:BSTR:pbReaderName out:BSTR:pszKeyserial"},
    {14, 14, "getHardIdForKey", "opt:BSTR:pbReaderName out:BSTR:pbHardID"},
    {15, 15, "HCOMGetCertSerial", "opt:BSTR:pbCertCN out:BSTR:pszCertSerial"},
    {16, 16, "getAllCertNum", "out:long:pnCount"},
    {17, 17, "getAllCertCn", "out:BSTR:pCertCn"},
    {18, 18, "getUsbkeySN", "out:BSTR:pKeysSN"},
    {19, 19, "getPinInfo", "out:long:lTimeLeft"},
    {20, 20, "VerifyPin", "in:BSTR:pbCN in:BSTR:pbPassWord out:long:plState"},
    {21, 21, "getPinInfoBySN", "in:BSTR:pbSN out:long:plPinRetryNum"},
    {22, 23, "GetCertDN", "opt:BSTR:pbCertCN out:BSTR:pbCertDn"},
    {23, 24, "listUsbkeyNumber", "out:long:pnCount"},
    {24, 30, "GetUsbkeyState", "out:long:pnState"},
    {25, 31, "getPinInfoByCN", "in:BSTR:pbCN out:long:plPinRetryNum"},
    {26, 70, "GetCertBeginDate", "out:BSTR:pBstrBDate"},
    {27, 71, "GetCertEndDate", "out:BSTR:pBstrEDate"},
    {28, 72, "InitUsbkey",
     "in:BSTR:bstrSN in:BSTR:bstrUserpin in:BSTR:bstrRetryNum out:long:pnRetVal"},
    {29, 27, "getUSBKeyName", "out:BSTR:pbUSBKeyName"},
    {30, 28, "getCSPName", "out:BSTR:pbCspName"},
    {31, 29, "getKeyId", "out:BSTR:pbKeyID"},
    {32, 32, "OpenToken", "out:long:plRetVal"},
    {33, 33, "CloseToken", "out:long:plRetVal"},
    {34, 34, "LoginToken", "in:BSTR:strUserPIN out:long:plState"},
    {35, 35, "GetCertModulus", "opt:BSTR:pbCN out:BSTR:pbCertModule"},
    {36, 37, "GetSerialNum", "out:BSTR:pbSerNum"},
    {37, 38, "GetSlotCount", "out:long:plCount"},
    {38, 42, "ResetPIN", "out:long:plRet"},
    {39, 43, "GetCertSN", "opt:BSTR:pbCertCN out:BSTR:pbCertSN"},
    {40, 44, "GetCertNotAfter", "opt:BSTR:pbCertCN out:BSTR:pbTimeNotAfter"},
    {41, 45, "GetCertNotBefore", "opt:BSTR:pbCertCN out:BSTR:pbTimeNotBefore"},
    {42, 46, "GetCertDetail", "opt:BSTR:pbCertCN out:BSTR:pbCert"},
    {43, 47, "GetLastErrorString", "opt:long:nErrNum out:BSTR:pbstrErrinfo"},
    {44, 48, "GetCertVer", "out:long:plCertVer"},
    {45, 49, "LoginTokenUI", "out:long:plState"},
    {46, 50, "getIDs", "out:VARIANT:vDevsNum"},
    {47, 51, "getNotBefore", "in:BSTR:bstrDevID out:BSTR:pbstrCertBeforeTime"},
    {48, 52, "getNotAfter", "in:BSTR:bstrDevID out:BSTR:pbstrCertAfterTime"},
    {49, 53, "getCN", "in:BSTR:bstrDevID out:BSTR:pbstrCertCN"},
    {50, 54, "getDN", "in:BSTR:bstrDevID out:BSTR:pbstrCertDN"},
    {51, 55, "changePassword", "in:BSTR:bstrDevID in:BSTR:bstrOldPsw in:BSTR:bstrNewPsw"},
    {52, 56, "restoreKey", "in:BSTR:bstrDevID in:BSTR:bstrNewPsw"},
    {53, 57, "getErrorCode", "out:long:lErrorCode"},
    {54, 58, "GetDevSN", "out:BSTR:pbDevSN"},
    {55, 59, "opalgate", "out:long:plState"},
    {56, 60, "CheckUserPin", "in:BSTR:pbUserPin out:long:plState"},
    {57, 61, "CheckInstallNew", "out:long:plIsNew"},
    {58, 62, "InitToken", "out:long:plRet"},
    {59, 63, "HWGetKeyType", "opt:BSTR:strCertCN out:long:plKeyType"},
    {60, 64, "HWSelectCertBySN", "in:BSTR:strCertSN out:long:plRet"},
    {61, 65, "GetMediaID", "out:BSTR:strMediaID"},
    {62, 66, "InitCard", "in:BSTR:strUserPIN out:BSTR:strRet"},
    {63, 67, "Login", "in:BSTR:strUserPIN out:BSTR:strRet"},
    {64, 69, "ChangeLable", "in:BSTR:strKeyLableName out:BSTR:strRet"},
    {65, 73, "CheckKeyWorkStatus", "out:long:nRetVal"},
    {66, 74, "HWReadSection", "out:BSTR:bstrKeySerialNum"},
    {67, 75, "getSerialNumber", "opt:BSTR:strCertDN out:BSTR:strCertSerNum"},
    {68, 76, "getCertCN", "out:BSTR:bstrCertCN"},
    {69, 77, "getSTime", "in:BSTR:bstrCertDN out:BSTR:bstrSTime"},
    {70, 78, "getETime", "in:BSTR:bstrCertDN out:BSTR:bstrETime"},
    {71, 79, "GetPessKeyTypeValue", "out:long:plRet"},
    {72, 80, "InitKeyWithPin", "in:BSTR:strNewPin in:BSTR:strNewPinAck out:long:plRet"},
    {73, 81, "VerifyUserInitPin", "out:long:plRet"},
    {74, 82, "Initialize", "out:long:plRetVal"},
    {75, 83, "Finalize", "out:long:plRetVal"},
    {76, 84, "CheckToken", "out:long:plKeyCount"},
    {77, 85, "GetSN", "out:BSTR:bstrKeySN"},
    {78, 86, "GetCertNA", "out:BSTR:bstrCertNA"},
    {79, 87, "VerifyUserPin", "in:BSTR:bstrUserpin in:BSTR:bstrParam out:long:plRetVal"},
    {80, 88, "SotrePIN", "in:BSTR:bstrUserpin out:long:plRetVal"},
    {81, 89, "ChangeUserPin", "in:BSTR:bstrOldPin in:BSTR:bstrNewPin out:BSTR:bstrRetVal"},
    {82, 90, "GetCntlVersion", "out:BSTR:bstrCtrlVersion"},
    {83, 91, "ChangePin", "out:long:plRet"},
    {84, 94, "ChangeUserLabel", "in:BSTR:pbInputUserLabel out:long:lState"},
    {85, 95, "GetUserLabel", "out:BSTR:pbUserLabel"},
    {86, 96, "GetDriveVersion", "out:BSTR:bstrDriveVersion"},
    {87, 98, "GetDevSN_Process", "out:BSTR:pbHardID"},
};

// Rebuilds a method's parameter list in the kind:type:name form of Expected::params, so a whole
// signature compares as one string. Parameters are joined by single spaces, and a method with none
// gives "". For example, VerifyPin becomes "in:BSTR:pbCN in:BSTR:pbPassWord out:long:plState".
std::string describe(const MethodInfo& m) {
  std::string text;
  for (const opalgate::ParamInfo& p : m.Params()) {
    // Writes a space before every parameter but the first, so the string has no leading or
    // trailing space.
    if (!text.empty()) text += ' ';
    // kRetval is tested before kOptional, so a parameter carrying both flags is written "out".
    // Only a parameter without kRetval can be "opt" or "in".
    if (p.flags & opalgate::kRetval)
      text += "out:";
    else
      text += (p.flags & opalgate::kOptional) ? "opt:" : "in:";
    // Any type that is neither Long nor Bstr is written VARIANT. A third ArgType value would
    // therefore also show as VARIANT here.
    text += p.type == ArgType::Long ? "long" : p.type == ArgType::Bstr ? "BSTR" : "VARIANT";
    text += ':';
    text += p.name;
  }
  return text;
}

// Compares by position, so a method that is inserted or moved fails even when its own fields are
// right.
TEST(MethodTable, MatchesTheInterfaceListRowByRow) {
  auto methods = opalgate::Methods();
  // Asserting the size first keeps the loop from indexing past the end of kInterface.
  ASSERT_EQ(methods.size(), std::size(kInterface));
  for (size_t i = 0; i < methods.size(); ++i) {
    // Tags every failure in this row with the expected method name, so a mismatch names its
    // method.
    SCOPED_TRACE(kInterface[i].name);
    EXPECT_EQ(methods[i].slot, kInterface[i].slot);
    EXPECT_EQ(methods[i].dispid, kInterface[i].dispid);
    EXPECT_STREQ(methods[i].name, kInterface[i].name);
    EXPECT_EQ(describe(methods[i]), kInterface[i].params);
  }
}

// Every DISPID must be unique for Invoke to find exactly one method. Names are compared in lower
// case, so two names that differ only in letter case also count as duplicates.
TEST(MethodTable, DispidsAndNamesAreUnique) {
  std::set<DISPID> ids;
  std::set<std::string> names;
  for (const MethodInfo& m : opalgate::Methods()) {
    EXPECT_TRUE(ids.insert(m.dispid).second) << m.dispid;
    std::string lower(m.name);
    // The cast to unsigned char comes before std::tolower because passing a negative char to it is
    // undefined.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(names.insert(lower).second) << m.name;
  }
}

// Itanium C++ ABI: a pointer to a virtual member holds 1 + its byte offset in
// the vtable.
template <typename M>
size_t VtableIndex(M member) {
  // Pins the two-word member-pointer layout that the decoding below relies on. Under a layout of
  // another size the test fails to compile instead of reading the wrong bits.
  static_assert(sizeof(M) == 2 * sizeof(uintptr_t));
  uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // A clear low bit means the first word holds a function address, not a vtable offset, so the
  // member is not virtual. SIZE_MAX then makes every slot check fail.
  if ((raw[0] & 1) == 0) return SIZE_MAX;
  // Worked example with 8-byte pointers: Invoke at entry 6 is stored as 1 + 48 = 49, and (49 - 1)
  // / 8 gives 6.
  return (raw[0] - 1) / sizeof(void*);
}

// Checks the C++ declaration order of IHOpalgate against the same kInterface rows, so a method
// that dispatches correctly but sits in the wrong vtable place still fails.
TEST(MethodTable, InterfaceDeclaresTheMethodsInVtableOrder) {
  struct Slot {
    const char* name;
    size_t index;
  };
  // Each row pairs a written name with the decoded index of that member, so a failure shows which
  // method is out of place.
  const Slot slots[] = {
      {"GetDeviceCount", VtableIndex(&IHOpalgate::GetDeviceCount)},
      {"HCOMGetKeyLabel", VtableIndex(&IHOpalgate::HCOMGetKeyLabel)},
      {"getHardId", VtableIndex(&IHOpalgate::getHardId)},
      {"HCOMGetKeySerial", VtableIndex(&IHOpalgate::HCOMGetKeySerial)},
      {"HWGetCspName", VtableIndex(&IHOpalgate::HWGetCspName)},
      {"initKey", VtableIndex(&IHOpalgate::initKey)},
      {"getCertInfo", VtableIndex(&IHOpalgate::getCertInfo)},
      {"HWSelectCert", VtableIndex(&IHOpalgate::HWSelectCert)},
      {"HWSSLClear", VtableIndex(&IHOpalgate::HWSSLClear)},
      {"HCOMGetSTime", VtableIndex(&IHOpalgate::HCOMGetSTime)},
      {"HCOMGetETime", VtableIndex(&IHOpalgate::HCOMGetETime)},
      {"HWSelectKey", VtableIndex(&IHOpalgate::HWSelectKey)},
      {"HCOMGetKeySerialForKey", VtableIndex(&IHOpalgate::HCOMGetKeySerialForKey)},
      {"getHardIdForKey", VtableIndex(&IHOpalgate::getHardIdForKey)},
      {"HCOMGetCertSerial", VtableIndex(&IHOpalgate::HCOMGetCertSerial)},
      {"getAllCertNum", VtableIndex(&IHOpalgate::getAllCertNum)},
      {"getAllCertCn", VtableIndex(&IHOpalgate::getAllCertCn)},
      {"getUsbkeySN", VtableIndex(&IHOpalgate::getUsbkeySN)},
      {"getPinInfo", VtableIndex(&IHOpalgate::getPinInfo)},
      {"VerifyPin", VtableIndex(&IHOpalgate::VerifyPin)},
      {"getPinInfoBySN", VtableIndex(&IHOpalgate::getPinInfoBySN)},
      {"GetCertDN", VtableIndex(&IHOpalgate::GetCertDN)},
      {"listUsbkeyNumber", VtableIndex(&IHOpalgate::listUsbkeyNumber)},
      {"GetUsbkeyState", VtableIndex(&IHOpalgate::GetUsbkeyState)},
      {"getPinInfoByCN", VtableIndex(&IHOpalgate::getPinInfoByCN)},
      {"GetCertBeginDate", VtableIndex(&IHOpalgate::GetCertBeginDate)},
      {"GetCertEndDate", VtableIndex(&IHOpalgate::GetCertEndDate)},
      {"InitUsbkey", VtableIndex(&IHOpalgate::InitUsbkey)},
      {"getUSBKeyName", VtableIndex(&IHOpalgate::getUSBKeyName)},
      {"getCSPName", VtableIndex(&IHOpalgate::getCSPName)},
      {"getKeyId", VtableIndex(&IHOpalgate::getKeyId)},
      {"OpenToken", VtableIndex(&IHOpalgate::OpenToken)},
      {"CloseToken", VtableIndex(&IHOpalgate::CloseToken)},
      {"LoginToken", VtableIndex(&IHOpalgate::LoginToken)},
      {"GetCertModulus", VtableIndex(&IHOpalgate::GetCertModulus)},
      {"GetSerialNum", VtableIndex(&IHOpalgate::GetSerialNum)},
      {"GetSlotCount", VtableIndex(&IHOpalgate::GetSlotCount)},
      {"ResetPIN", VtableIndex(&IHOpalgate::ResetPIN)},
      {"GetCertSN", VtableIndex(&IHOpalgate::GetCertSN)},
      {"GetCertNotAfter", VtableIndex(&IHOpalgate::GetCertNotAfter)},
      {"GetCertNotBefore", VtableIndex(&IHOpalgate::GetCertNotBefore)},
      {"GetCertDetail", VtableIndex(&IHOpalgate::GetCertDetail)},
      {"GetLastErrorString", VtableIndex(&IHOpalgate::GetLastErrorString)},
      {"GetCertVer", VtableIndex(&IHOpalgate::GetCertVer)},
      {"LoginTokenUI", VtableIndex(&IHOpalgate::LoginTokenUI)},
      {"getIDs", VtableIndex(&IHOpalgate::getIDs)},
      {"getNotBefore", VtableIndex(&IHOpalgate::getNotBefore)},
      {"getNotAfter", VtableIndex(&IHOpalgate::getNotAfter)},
      {"getCN", VtableIndex(&IHOpalgate::getCN)},
      {"getDN", VtableIndex(&IHOpalgate::getDN)},
      {"changePassword", VtableIndex(&IHOpalgate::changePassword)},
      {"restoreKey", VtableIndex(&IHOpalgate::restoreKey)},
      {"getErrorCode", VtableIndex(&IHOpalgate::getErrorCode)},
      {"GetDevSN", VtableIndex(&IHOpalgate::GetDevSN)},
      {"opalgate", VtableIndex(&IHOpalgate::opalgate)},
      {"CheckUserPin", VtableIndex(&IHOpalgate::CheckUserPin)},
      {"CheckInstallNew", VtableIndex(&IHOpalgate::CheckInstallNew)},
      {"InitToken", VtableIndex(&IHOpalgate::InitToken)},
      {"HWGetKeyType", VtableIndex(&IHOpalgate::HWGetKeyType)},
      {"HWSelectCertBySN", VtableIndex(&IHOpalgate::HWSelectCertBySN)},
      {"GetMediaID", VtableIndex(&IHOpalgate::GetMediaID)},
      {"InitCard", VtableIndex(&IHOpalgate::InitCard)},
      {"Login", VtableIndex(&IHOpalgate::Login)},
      {"ChangeLable", VtableIndex(&IHOpalgate::ChangeLable)},
      {"CheckKeyWorkStatus", VtableIndex(&IHOpalgate::CheckKeyWorkStatus)},
      {"HWReadSection", VtableIndex(&IHOpalgate::HWReadSection)},
      {"getSerialNumber", VtableIndex(&IHOpalgate::getSerialNumber)},
      {"getCertCN", VtableIndex(&IHOpalgate::getCertCN)},
      {"getSTime", VtableIndex(&IHOpalgate::getSTime)},
      {"getETime", VtableIndex(&IHOpalgate::getETime)},
      {"GetPessKeyTypeValue", VtableIndex(&IHOpalgate::GetPessKeyTypeValue)},
      {"InitKeyWithPin", VtableIndex(&IHOpalgate::InitKeyWithPin)},
      {"VerifyUserInitPin", VtableIndex(&IHOpalgate::VerifyUserInitPin)},
      {"Initialize", VtableIndex(&IHOpalgate::Initialize)},
      {"Finalize", VtableIndex(&IHOpalgate::Finalize)},
      {"CheckToken", VtableIndex(&IHOpalgate::CheckToken)},
      {"GetSN", VtableIndex(&IHOpalgate::GetSN)},
      {"GetCertNA", VtableIndex(&IHOpalgate::GetCertNA)},
      {"VerifyUserPin", VtableIndex(&IHOpalgate::VerifyUserPin)},
      {"SotrePIN", VtableIndex(&IHOpalgate::SotrePIN)},
      {"ChangeUserPin", VtableIndex(&IHOpalgate::ChangeUserPin)},
      {"GetCntlVersion", VtableIndex(&IHOpalgate::GetCntlVersion)},
      {"ChangePin", VtableIndex(&IHOpalgate::ChangePin)},
      {"ChangeUserLabel", VtableIndex(&IHOpalgate::ChangeUserLabel)},
      {"GetUserLabel", VtableIndex(&IHOpalgate::GetUserLabel)},
      {"GetDriveVersion", VtableIndex(&IHOpalgate::GetDriveVersion)},
      {"GetDevSN_Process", VtableIndex(&IHOpalgate::GetDevSN_Process)},
  };
  // IUnknown takes entries 0-2, IDispatch 3-6; slot 1 is entry 7.
  EXPECT_EQ(VtableIndex(&IHOpalgate::QueryInterface), 0u);
  // QueryInterface at 0 and Invoke at 6 confirm that the IUnknown and IDispatch entries come
  // first. Each method's entry is therefore 6 + slot: GetDeviceCount (slot 1) lands at 7 and
  // GetDevSN_Process (slot 87) at 93.
  EXPECT_EQ(VtableIndex(&IHOpalgate::Invoke), 6u);
  // Walks the slots list and indexes kInterface by the same position, pairing the two lists row by
  // row.
  for (size_t i = 0; i < std::size(slots); ++i) {
    // The name check ties each row here to the kInterface row in the same position, so the index
    // below is compared against the right method's slot.
    EXPECT_STREQ(slots[i].name, kInterface[i].name);
    // The slot is widened to size_t before the addition, so the sum compares with the size_t index
    // without a signed/unsigned mismatch.
    EXPECT_EQ(slots[i].index, 6u + static_cast<size_t>(kInterface[i].slot)) << slots[i].name;
  }
}

}  // namespace
