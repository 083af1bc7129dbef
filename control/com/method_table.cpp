#include "method_table.h"

#include <string>
#include <utility>

namespace opalgate {
namespace {

// How each C++ parameter type of IHOpalgate reads its slot.
template <typename T>
struct Arg;
template <>
struct Arg<LONG> {
  static constexpr ArgType type = ArgType::Long;
  static constexpr bool out = false;
  static LONG Get(ArgSlot& s) { return s.l; }
};
template <>
struct Arg<BSTR> {
  static constexpr ArgType type = ArgType::Bstr;
  static constexpr bool out = false;
  static BSTR Get(ArgSlot& s) { return s.bstr; }
};
template <>
struct Arg<LONG*> {
  static constexpr ArgType type = ArgType::Long;
  static constexpr bool out = true;
  static LONG* Get(ArgSlot& s) { return &s.l; }
};
template <>
struct Arg<BSTR*> {
  static constexpr ArgType type = ArgType::Bstr;
  static constexpr bool out = true;
  static BSTR* Get(ArgSlot& s) { return &s.bstr; }
};
template <>
struct Arg<VARIANT*> {
  static constexpr ArgType type = ArgType::Variant;
  static constexpr bool out = true;
  static VARIANT* Get(ArgSlot& s) { return &s.v; }
};

// Calls one member of IHOpalgate with the arguments laid out in slots, and
// lets the compiler check a row's parameter list against the member.
template <auto Member>
struct Thunk;
template <typename... A, HRESULT (IHOpalgate::*Member)(A...)>
struct Thunk<Member> {
  static HRESULT Call(IHOpalgate* target, ArgSlot* args) {
    return CallWith(target, args, std::index_sequence_for<A...>{});
  }
  template <size_t... I>
  static HRESULT CallWith(IHOpalgate* target, ArgSlot* args, std::index_sequence<I...>) {
    return (target->*Member)(Arg<A>::Get(args[I])...);
  }
  template <size_t N>
  static constexpr bool Matches(const ParamInfo (&params)[N]) {
    if (N != sizeof...(A)) return false;
    constexpr ArgType types[] = {Arg<A>::type...};
    constexpr bool outs[] = {Arg<A>::out...};
    for (size_t i = 0; i < N; ++i) {
      if (params[i].type != types[i]) return false;
      if (((params[i].flags & kOut) != 0) != outs[i]) return false;
    }
    return true;
  }
};

// Parameters of each method, as the interface declares them.
constexpr ParamInfo kGetDeviceCount[] = {{"pnCount", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHCOMGetKeyLabel[] = {{"pbReaderName", ArgType::Bstr, kIn | kOptional},
                                          {"pszKeyLabel", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetHardId[] = {{"pbCN", ArgType::Bstr, kIn | kOptional},
                                    {"pbHardID", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kHCOMGetKeySerial[] = {{"pbCN", ArgType::Bstr, kIn | kOptional},
                                           {"pszKeyserial", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kHWGetCspName[] = {{"pbCspName", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kinitKey[] = {{"pbReaderName", ArgType::Bstr, kIn | kOptional},
                                  {"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kgetCertInfo[] = {{"pbDN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kHWSelectCert[] = {{"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHWSSLClear[] = {{"lState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHCOMGetSTime[] = {{"certCN", ArgType::Bstr, kIn | kOptional},
                                       {"PbSTime", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kHCOMGetETime[] = {{"certCN", ArgType::Bstr, kIn | kOptional},
                                       {"PbETime", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kHWSelectKey[] = {{"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHCOMGetKeySerialForKey[] = {{"pbReaderName", ArgType::Bstr, kIn | kOptional},
                                                 {"pszKeyserial", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetHardIdForKey[] = {{"pbReaderName", ArgType::Bstr, kIn | kOptional},
                                          {"pbHardID", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kHCOMGetCertSerial[] = {{"pbCertCN", ArgType::Bstr, kIn | kOptional},
                                            {"pszCertSerial", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetAllCertNum[] = {{"pnCount", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kgetAllCertCn[] = {{"pCertCn", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetUsbkeySN[] = {{"pKeysSN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetPinInfo[] = {{"lTimeLeft", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kVerifyPin[] = {{"pbCN", ArgType::Bstr, kIn},
                                    {"pbPassWord", ArgType::Bstr, kIn},
                                    {"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kgetPinInfoBySN[] = {{"pbSN", ArgType::Bstr, kIn},
                                         {"plPinRetryNum", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetCertDN[] = {{"pbCertCN", ArgType::Bstr, kIn | kOptional},
                                    {"pbCertDn", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo klistUsbkeyNumber[] = {{"pnCount", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetUsbkeyState[] = {{"pnState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kgetPinInfoByCN[] = {{"pbCN", ArgType::Bstr, kIn},
                                         {"plPinRetryNum", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetCertBeginDate[] = {{"pBstrBDate", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCertEndDate[] = {{"pBstrEDate", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kInitUsbkey[] = {{"bstrSN", ArgType::Bstr, kIn},
                                     {"bstrUserpin", ArgType::Bstr, kIn},
                                     {"bstrRetryNum", ArgType::Bstr, kIn},
                                     {"pnRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kgetUSBKeyName[] = {{"pbUSBKeyName", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetCSPName[] = {{"pbCspName", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetKeyId[] = {{"pbKeyID", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kOpenToken[] = {{"plRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kCloseToken[] = {{"plRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kLoginToken[] = {{"strUserPIN", ArgType::Bstr, kIn},
                                     {"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetCertModulus[] = {{"pbCN", ArgType::Bstr, kIn | kOptional},
                                         {"pbCertModule", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetSerialNum[] = {{"pbSerNum", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetSlotCount[] = {{"plCount", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kResetPIN[] = {{"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetCertSN[] = {{"pbCertCN", ArgType::Bstr, kIn | kOptional},
                                    {"pbCertSN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCertNotAfter[] = {{"pbCertCN", ArgType::Bstr, kIn | kOptional},
                                          {"pbTimeNotAfter", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCertNotBefore[] = {{"pbCertCN", ArgType::Bstr, kIn | kOptional},
                                           {"pbTimeNotBefore", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCertDetail[] = {{"pbCertCN", ArgType::Bstr, kIn | kOptional},
                                        {"pbCert", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetLastErrorString[] = {{"nErrNum", ArgType::Long, kIn | kOptional},
                                             {"pbstrErrinfo", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCertVer[] = {{"plCertVer", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kLoginTokenUI[] = {{"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kgetIDs[] = {{"vDevsNum", ArgType::Variant, kOut | kRetval}};
constexpr ParamInfo kgetNotBefore[] = {{"bstrDevID", ArgType::Bstr, kIn},
                                       {"pbstrCertBeforeTime", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetNotAfter[] = {{"bstrDevID", ArgType::Bstr, kIn},
                                      {"pbstrCertAfterTime", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetCN[] = {{"bstrDevID", ArgType::Bstr, kIn},
                                {"pbstrCertCN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetDN[] = {{"bstrDevID", ArgType::Bstr, kIn},
                                {"pbstrCertDN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kchangePassword[] = {{"bstrDevID", ArgType::Bstr, kIn},
                                         {"bstrOldPsw", ArgType::Bstr, kIn},
                                         {"bstrNewPsw", ArgType::Bstr, kIn}};
constexpr ParamInfo krestoreKey[] = {{"bstrDevID", ArgType::Bstr, kIn},
                                     {"bstrNewPsw", ArgType::Bstr, kIn}};
constexpr ParamInfo kgetErrorCode[] = {{"lErrorCode", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetDevSN[] = {{"pbDevSN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kopalgate[] = {{"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kCheckUserPin[] = {{"pbUserPin", ArgType::Bstr, kIn},
                                       {"plState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kCheckInstallNew[] = {{"plIsNew", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kInitToken[] = {{"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHWGetKeyType[] = {{"strCertCN", ArgType::Bstr, kIn | kOptional},
                                       {"plKeyType", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHWSelectCertBySN[] = {{"strCertSN", ArgType::Bstr, kIn},
                                           {"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetMediaID[] = {{"strMediaID", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kInitCard[] = {{"strUserPIN", ArgType::Bstr, kIn},
                                   {"strRet", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kLogin[] = {{"strUserPIN", ArgType::Bstr, kIn},
                                {"strRet", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kChangeLable[] = {{"strKeyLableName", ArgType::Bstr, kIn},
                                      {"strRet", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kCheckKeyWorkStatus[] = {{"nRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kHWReadSection[] = {{"bstrKeySerialNum", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetSerialNumber[] = {{"strCertDN", ArgType::Bstr, kIn | kOptional},
                                          {"strCertSerNum", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetCertCN[] = {{"bstrCertCN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetSTime[] = {{"bstrCertDN", ArgType::Bstr, kIn},
                                   {"bstrSTime", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kgetETime[] = {{"bstrCertDN", ArgType::Bstr, kIn},
                                   {"bstrETime", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetPessKeyTypeValue[] = {{"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kInitKeyWithPin[] = {{"strNewPin", ArgType::Bstr, kIn},
                                         {"strNewPinAck", ArgType::Bstr, kIn},
                                         {"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kVerifyUserInitPin[] = {{"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kInitialize[] = {{"plRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kFinalize[] = {{"plRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kCheckToken[] = {{"plKeyCount", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetSN[] = {{"bstrKeySN", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCertNA[] = {{"bstrCertNA", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kVerifyUserPin[] = {{"bstrUserpin", ArgType::Bstr, kIn},
                                        {"bstrParam", ArgType::Bstr, kIn},
                                        {"plRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kSotrePIN[] = {{"bstrUserpin", ArgType::Bstr, kIn},
                                   {"plRetVal", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kChangeUserPin[] = {{"bstrOldPin", ArgType::Bstr, kIn},
                                        {"bstrNewPin", ArgType::Bstr, kIn},
                                        {"bstrRetVal", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetCntlVersion[] = {{"bstrCtrlVersion", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kChangePin[] = {{"plRet", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kChangeUserLabel[] = {{"pbInputUserLabel", ArgType::Bstr, kIn},
                                          {"lState", ArgType::Long, kOut | kRetval}};
constexpr ParamInfo kGetUserLabel[] = {{"pbUserLabel", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetDriveVersion[] = {{"bstrDriveVersion", ArgType::Bstr, kOut | kRetval}};
constexpr ParamInfo kGetDevSN_Process[] = {{"pbHardID", ArgType::Bstr, kOut | kRetval}};

#define OPALGATE_METHOD(slot, dispid, name) \
  MethodInfo { slot, dispid, #name, k##name, std::size(k##name), &Thunk<&IHOpalgate::name>::Call }

constexpr MethodInfo kMethods[] = {
    OPALGATE_METHOD(1, 1, GetDeviceCount),
    OPALGATE_METHOD(2, 2, HCOMGetKeyLabel),
    OPALGATE_METHOD(3, 3, getHardId),
    OPALGATE_METHOD(4, 4, HCOMGetKeySerial),
    OPALGATE_METHOD(5, 5, HWGetCspName),
    OPALGATE_METHOD(6, 6, initKey),
    OPALGATE_METHOD(7, 7, getCertInfo),
    OPALGATE_METHOD(8, 8, HWSelectCert),
    OPALGATE_METHOD(9, 9, HWSSLClear),
    OPALGATE_METHOD(10, 10, HCOMGetSTime),
    OPALGATE_METHOD(11, 11, HCOMGetETime),
    OPALGATE_METHOD(12, 12, HWSelectKey),
    OPALGATE_METHOD(13, 13, HCOMGetKeySerialForKey),
    OPALGATE_METHOD(14, 14, getHardIdForKey),
    OPALGATE_METHOD(15, 15, HCOMGetCertSerial),
    OPALGATE_METHOD(16, 16, getAllCertNum),
    OPALGATE_METHOD(17, 17, getAllCertCn),
    OPALGATE_METHOD(18, 18, getUsbkeySN),
    OPALGATE_METHOD(19, 19, getPinInfo),
    OPALGATE_METHOD(20, 20, VerifyPin),
    OPALGATE_METHOD(21, 21, getPinInfoBySN),
    OPALGATE_METHOD(22, 23, GetCertDN),
    OPALGATE_METHOD(23, 24, listUsbkeyNumber),
    OPALGATE_METHOD(24, 30, GetUsbkeyState),
    OPALGATE_METHOD(25, 31, getPinInfoByCN),
    OPALGATE_METHOD(26, 70, GetCertBeginDate),
    OPALGATE_METHOD(27, 71, GetCertEndDate),
    OPALGATE_METHOD(28, 72, InitUsbkey),
    OPALGATE_METHOD(29, 27, getUSBKeyName),
    OPALGATE_METHOD(30, 28, getCSPName),
    OPALGATE_METHOD(31, 29, getKeyId),
    OPALGATE_METHOD(32, 32, OpenToken),
    OPALGATE_METHOD(33, 33, CloseToken),
    OPALGATE_METHOD(34, 34, LoginToken),
    OPALGATE_METHOD(35, 35, GetCertModulus),
    OPALGATE_METHOD(36, 37, GetSerialNum),
    OPALGATE_METHOD(37, 38, GetSlotCount),
    OPALGATE_METHOD(38, 42, ResetPIN),
    OPALGATE_METHOD(39, 43, GetCertSN),
    OPALGATE_METHOD(40, 44, GetCertNotAfter),
    OPALGATE_METHOD(41, 45, GetCertNotBefore),
    OPALGATE_METHOD(42, 46, GetCertDetail),
    OPALGATE_METHOD(43, 47, GetLastErrorString),
    OPALGATE_METHOD(44, 48, GetCertVer),
    OPALGATE_METHOD(45, 49, LoginTokenUI),
    OPALGATE_METHOD(46, 50, getIDs),
    OPALGATE_METHOD(47, 51, getNotBefore),
    OPALGATE_METHOD(48, 52, getNotAfter),
    OPALGATE_METHOD(49, 53, getCN),
    OPALGATE_METHOD(50, 54, getDN),
    OPALGATE_METHOD(51, 55, changePassword),
    OPALGATE_METHOD(52, 56, restoreKey),
    OPALGATE_METHOD(53, 57, getErrorCode),
    OPALGATE_METHOD(54, 58, GetDevSN),
    OPALGATE_METHOD(55, 59, opalgate),
    OPALGATE_METHOD(56, 60, CheckUserPin),
    OPALGATE_METHOD(57, 61, CheckInstallNew),
    OPALGATE_METHOD(58, 62, InitToken),
    OPALGATE_METHOD(59, 63, HWGetKeyType),
    OPALGATE_METHOD(60, 64, HWSelectCertBySN),
    OPALGATE_METHOD(61, 65, GetMediaID),
    OPALGATE_METHOD(62, 66, InitCard),
    OPALGATE_METHOD(63, 67, Login),
    OPALGATE_METHOD(64, 69, ChangeLable),
    OPALGATE_METHOD(65, 73, CheckKeyWorkStatus),
    OPALGATE_METHOD(66, 74, HWReadSection),
    OPALGATE_METHOD(67, 75, getSerialNumber),
    OPALGATE_METHOD(68, 76, getCertCN),
    OPALGATE_METHOD(69, 77, getSTime),
    OPALGATE_METHOD(70, 78, getETime),
    OPALGATE_METHOD(71, 79, GetPessKeyTypeValue),
    OPALGATE_METHOD(72, 80, InitKeyWithPin),
    OPALGATE_METHOD(73, 81, VerifyUserInitPin),
    OPALGATE_METHOD(74, 82, Initialize),
    OPALGATE_METHOD(75, 83, Finalize),
    OPALGATE_METHOD(76, 84, CheckToken),
    OPALGATE_METHOD(77, 85, GetSN),
    OPALGATE_METHOD(78, 86, GetCertNA),
    OPALGATE_METHOD(79, 87, VerifyUserPin),
    OPALGATE_METHOD(80, 88, SotrePIN),
    OPALGATE_METHOD(81, 89, ChangeUserPin),
    OPALGATE_METHOD(82, 90, GetCntlVersion),
    OPALGATE_METHOD(83, 91, ChangePin),
    OPALGATE_METHOD(84, 94, ChangeUserLabel),
    OPALGATE_METHOD(85, 95, GetUserLabel),
    OPALGATE_METHOD(86, 96, GetDriveVersion),
    OPALGATE_METHOD(87, 98, GetDevSN_Process),
};

#undef OPALGATE_METHOD

// Each row's parameter list agrees with the member it calls.
static_assert(Thunk<&IHOpalgate::GetDeviceCount>::Matches(kGetDeviceCount));
static_assert(Thunk<&IHOpalgate::HCOMGetKeyLabel>::Matches(kHCOMGetKeyLabel));
static_assert(Thunk<&IHOpalgate::getHardId>::Matches(kgetHardId));
static_assert(Thunk<&IHOpalgate::HCOMGetKeySerial>::Matches(kHCOMGetKeySerial));
static_assert(Thunk<&IHOpalgate::HWGetCspName>::Matches(kHWGetCspName));
static_assert(Thunk<&IHOpalgate::initKey>::Matches(kinitKey));
static_assert(Thunk<&IHOpalgate::getCertInfo>::Matches(kgetCertInfo));
static_assert(Thunk<&IHOpalgate::HWSelectCert>::Matches(kHWSelectCert));
static_assert(Thunk<&IHOpalgate::HWSSLClear>::Matches(kHWSSLClear));
static_assert(Thunk<&IHOpalgate::HCOMGetSTime>::Matches(kHCOMGetSTime));
static_assert(Thunk<&IHOpalgate::HCOMGetETime>::Matches(kHCOMGetETime));
static_assert(Thunk<&IHOpalgate::HWSelectKey>::Matches(kHWSelectKey));
static_assert(Thunk<&IHOpalgate::HCOMGetKeySerialForKey>::Matches(kHCOMGetKeySerialForKey));
static_assert(Thunk<&IHOpalgate::getHardIdForKey>::Matches(kgetHardIdForKey));
static_assert(Thunk<&IHOpalgate::HCOMGetCertSerial>::Matches(kHCOMGetCertSerial));
static_assert(Thunk<&IHOpalgate::getAllCertNum>::Matches(kgetAllCertNum));
static_assert(Thunk<&IHOpalgate::getAllCertCn>::Matches(kgetAllCertCn));
static_assert(Thunk<&IHOpalgate::getUsbkeySN>::Matches(kgetUsbkeySN));
static_assert(Thunk<&IHOpalgate::getPinInfo>::Matches(kgetPinInfo));
static_assert(Thunk<&IHOpalgate::VerifyPin>::Matches(kVerifyPin));
static_assert(Thunk<&IHOpalgate::getPinInfoBySN>::Matches(kgetPinInfoBySN));
static_assert(Thunk<&IHOpalgate::GetCertDN>::Matches(kGetCertDN));
static_assert(Thunk<&IHOpalgate::listUsbkeyNumber>::Matches(klistUsbkeyNumber));
static_assert(Thunk<&IHOpalgate::GetUsbkeyState>::Matches(kGetUsbkeyState));
static_assert(Thunk<&IHOpalgate::getPinInfoByCN>::Matches(kgetPinInfoByCN));
static_assert(Thunk<&IHOpalgate::GetCertBeginDate>::Matches(kGetCertBeginDate));
static_assert(Thunk<&IHOpalgate::GetCertEndDate>::Matches(kGetCertEndDate));
static_assert(Thunk<&IHOpalgate::InitUsbkey>::Matches(kInitUsbkey));
static_assert(Thunk<&IHOpalgate::getUSBKeyName>::Matches(kgetUSBKeyName));
static_assert(Thunk<&IHOpalgate::getCSPName>::Matches(kgetCSPName));
static_assert(Thunk<&IHOpalgate::getKeyId>::Matches(kgetKeyId));
static_assert(Thunk<&IHOpalgate::OpenToken>::Matches(kOpenToken));
static_assert(Thunk<&IHOpalgate::CloseToken>::Matches(kCloseToken));
static_assert(Thunk<&IHOpalgate::LoginToken>::Matches(kLoginToken));
static_assert(Thunk<&IHOpalgate::GetCertModulus>::Matches(kGetCertModulus));
static_assert(Thunk<&IHOpalgate::GetSerialNum>::Matches(kGetSerialNum));
static_assert(Thunk<&IHOpalgate::GetSlotCount>::Matches(kGetSlotCount));
static_assert(Thunk<&IHOpalgate::ResetPIN>::Matches(kResetPIN));
static_assert(Thunk<&IHOpalgate::GetCertSN>::Matches(kGetCertSN));
static_assert(Thunk<&IHOpalgate::GetCertNotAfter>::Matches(kGetCertNotAfter));
static_assert(Thunk<&IHOpalgate::GetCertNotBefore>::Matches(kGetCertNotBefore));
static_assert(Thunk<&IHOpalgate::GetCertDetail>::Matches(kGetCertDetail));
static_assert(Thunk<&IHOpalgate::GetLastErrorString>::Matches(kGetLastErrorString));
static_assert(Thunk<&IHOpalgate::GetCertVer>::Matches(kGetCertVer));
static_assert(Thunk<&IHOpalgate::LoginTokenUI>::Matches(kLoginTokenUI));
static_assert(Thunk<&IHOpalgate::getIDs>::Matches(kgetIDs));
static_assert(Thunk<&IHOpalgate::getNotBefore>::Matches(kgetNotBefore));
static_assert(Thunk<&IHOpalgate::getNotAfter>::Matches(kgetNotAfter));
static_assert(Thunk<&IHOpalgate::getCN>::Matches(kgetCN));
static_assert(Thunk<&IHOpalgate::getDN>::Matches(kgetDN));
static_assert(Thunk<&IHOpalgate::changePassword>::Matches(kchangePassword));
static_assert(Thunk<&IHOpalgate::restoreKey>::Matches(krestoreKey));
static_assert(Thunk<&IHOpalgate::getErrorCode>::Matches(kgetErrorCode));
static_assert(Thunk<&IHOpalgate::GetDevSN>::Matches(kGetDevSN));
static_assert(Thunk<&IHOpalgate::opalgate>::Matches(kopalgate));
static_assert(Thunk<&IHOpalgate::CheckUserPin>::Matches(kCheckUserPin));
static_assert(Thunk<&IHOpalgate::CheckInstallNew>::Matches(kCheckInstallNew));
static_assert(Thunk<&IHOpalgate::InitToken>::Matches(kInitToken));
static_assert(Thunk<&IHOpalgate::HWGetKeyType>::Matches(kHWGetKeyType));
static_assert(Thunk<&IHOpalgate::HWSelectCertBySN>::Matches(kHWSelectCertBySN));
static_assert(Thunk<&IHOpalgate::GetMediaID>::Matches(kGetMediaID));
static_assert(Thunk<&IHOpalgate::InitCard>::Matches(kInitCard));
static_assert(Thunk<&IHOpalgate::Login>::Matches(kLogin));
static_assert(Thunk<&IHOpalgate::ChangeLable>::Matches(kChangeLable));
static_assert(Thunk<&IHOpalgate::CheckKeyWorkStatus>::Matches(kCheckKeyWorkStatus));
static_assert(Thunk<&IHOpalgate::HWReadSection>::Matches(kHWReadSection));
static_assert(Thunk<&IHOpalgate::getSerialNumber>::Matches(kgetSerialNumber));
static_assert(Thunk<&IHOpalgate::getCertCN>::Matches(kgetCertCN));
static_assert(Thunk<&IHOpalgate::getSTime>::Matches(kgetSTime));
static_assert(Thunk<&IHOpalgate::getETime>::Matches(kgetETime));
static_assert(Thunk<&IHOpalgate::GetPessKeyTypeValue>::Matches(kGetPessKeyTypeValue));
static_assert(Thunk<&IHOpalgate::InitKeyWithPin>::Matches(kInitKeyWithPin));
static_assert(Thunk<&IHOpalgate::VerifyUserInitPin>::Matches(kVerifyUserInitPin));
static_assert(Thunk<&IHOpalgate::Initialize>::Matches(kInitialize));
static_assert(Thunk<&IHOpalgate::Finalize>::Matches(kFinalize));
static_assert(Thunk<&IHOpalgate::CheckToken>::Matches(kCheckToken));
static_assert(Thunk<&IHOpalgate::GetSN>::Matches(kGetSN));
static_assert(Thunk<&IHOpalgate::GetCertNA>::Matches(kGetCertNA));
static_assert(Thunk<&IHOpalgate::VerifyUserPin>::Matches(kVerifyUserPin));
static_assert(Thunk<&IHOpalgate::SotrePIN>::Matches(kSotrePIN));
static_assert(Thunk<&IHOpalgate::ChangeUserPin>::Matches(kChangeUserPin));
static_assert(Thunk<&IHOpalgate::GetCntlVersion>::Matches(kGetCntlVersion));
static_assert(Thunk<&IHOpalgate::ChangePin>::Matches(kChangePin));
static_assert(Thunk<&IHOpalgate::ChangeUserLabel>::Matches(kChangeUserLabel));
static_assert(Thunk<&IHOpalgate::GetUserLabel>::Matches(kGetUserLabel));
static_assert(Thunk<&IHOpalgate::GetDriveVersion>::Matches(kGetDriveVersion));
static_assert(Thunk<&IHOpalgate::GetDevSN_Process>::Matches(kGetDevSN_Process));

bool equalsIgnoreCase(std::string_view ascii, std::u16string_view name) {
  if (ascii.size() != name.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    char16_t a = static_cast<unsigned char>(ascii[i]);
    char16_t b = name[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

size_t MethodInfo::InputCount() const {
  size_t n = 0;
  for (const ParamInfo& p : Params()) n += (p.flags & kIn) ? 1 : 0;
  return n;
}

size_t MethodInfo::RequiredInputCount() const {
  size_t n = 0;
  for (const ParamInfo& p : Params()) n += ((p.flags & kIn) && !(p.flags & kOptional)) ? 1 : 0;
  return n;
}

const ParamInfo* MethodInfo::Retval() const {
  for (const ParamInfo& p : Params())
    if (p.flags & kRetval) return &p;
  return nullptr;
}

std::span<const MethodInfo> Methods() { return kMethods; }

const MethodInfo* FindMethod(DISPID dispid) {
  for (const MethodInfo& m : kMethods)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

const MethodInfo* FindMethod(std::u16string_view name) {
  for (const MethodInfo& m : kMethods)
    if (equalsIgnoreCase(m.name, name)) return &m;
  return nullptr;
}

const MethodInfo* FindMethod(std::string_view name) {
  std::u16string wide(name.begin(), name.end());
  for (char16_t c : wide)
    if (c > 0x7F) return nullptr;  // every method name is ASCII
  return FindMethod(std::u16string_view(wide));
}

const char* ArgTypeName(ArgType type) {
  switch (type) {
    case ArgType::Long:
      return "long";
    case ArgType::Bstr:
      return "BSTR";
    case ArgType::Variant:
      return "VARIANT";
  }
  return "?";
}

HRESULT DispGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* dispids) {
  if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !dispids || count == 0) return E_INVALIDARG;
  for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
  const MethodInfo* m = names[0] ? FindMethod(std::u16string_view(names[0])) : nullptr;
  if (!m) return DISP_E_UNKNOWNNAME;
  dispids[0] = m->dispid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    std::u16string_view name = names[i] ? std::u16string_view(names[i]) : std::u16string_view();
    auto params = m->Params();
    for (size_t p = 0; p < params.size(); ++p)
      if (equalsIgnoreCase(params[p].name, name)) dispids[i] = static_cast<DISPID>(p);
    if (dispids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

}  // namespace opalgate
