// A stand-in for the control behind the dispatch path: every method records
// the arguments it received and writes a configurable result.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "ihopalgate.h"

namespace kstest {

class RecordingTarget : public IHOpalgate {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> args;  // "null", "text:..." or "long:..."
  };

  std::vector<Call> calls;
  HRESULT answer = S_OK;     // what every method returns
  bool writeResult = true;   // whether methods write their result
  bool throwInside = false;  // whether methods throw instead
  LONG longResult = 42;
  std::string textResult = "answer";

  // IUnknown and IDispatch are not what these tests look at.
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT GetDeviceCount(LONG* a0) override { return Record("GetDeviceCount", {}, a0); }
  HRESULT HCOMGetKeyLabel(BSTR a0, BSTR* a1) override {
    return Record("HCOMGetKeyLabel", {Describe(a0)}, a1);
  }
  HRESULT getHardId(BSTR a0, BSTR* a1) override { return Record("getHardId", {Describe(a0)}, a1); }
  HRESULT HCOMGetKeySerial(BSTR a0, BSTR* a1) override {
    return Record("HCOMGetKeySerial", {Describe(a0)}, a1);
  }
  HRESULT HWGetCspName(BSTR* a0) override { return Record("HWGetCspName", {}, a0); }
  HRESULT initKey(BSTR a0, LONG* a1) override { return Record("initKey", {Describe(a0)}, a1); }
  HRESULT getCertInfo(BSTR* a0) override { return Record("getCertInfo", {}, a0); }
  HRESULT HWSelectCert(LONG* a0) override { return Record("HWSelectCert", {}, a0); }
  HRESULT HWSSLClear(LONG* a0) override { return Record("HWSSLClear", {}, a0); }
  HRESULT HCOMGetSTime(BSTR a0, BSTR* a1) override {
    return Record("HCOMGetSTime", {Describe(a0)}, a1);
  }
  HRESULT HCOMGetETime(BSTR a0, BSTR* a1) override {
    return Record("HCOMGetETime", {Describe(a0)}, a1);
  }
  HRESULT HWSelectKey(LONG* a0) override { return Record("HWSelectKey", {}, a0); }
  HRESULT HCOMGetKeySerialForKey(BSTR a0, BSTR* a1) override {
    return Record("HCOMGetKeySerialForKey", {Describe(a0)}, a1);
  }
  HRESULT getHardIdForKey(BSTR a0, BSTR* a1) override {
    return Record("getHardIdForKey", {Describe(a0)}, a1);
  }
  HRESULT HCOMGetCertSerial(BSTR a0, BSTR* a1) override {
    return Record("HCOMGetCertSerial", {Describe(a0)}, a1);
  }
  HRESULT getAllCertNum(LONG* a0) override { return Record("getAllCertNum", {}, a0); }
  HRESULT getAllCertCn(BSTR* a0) override { return Record("getAllCertCn", {}, a0); }
  HRESULT getUsbkeySN(BSTR* a0) override { return Record("getUsbkeySN", {}, a0); }
  HRESULT getPinInfo(LONG* a0) override { return Record("getPinInfo", {}, a0); }
  HRESULT VerifyPin(BSTR a0, BSTR a1, LONG* a2) override {
    return Record("VerifyPin", {Describe(a0), Describe(a1)}, a2);
  }
  HRESULT getPinInfoBySN(BSTR a0, LONG* a1) override {
    return Record("getPinInfoBySN", {Describe(a0)}, a1);
  }
  HRESULT GetCertDN(BSTR a0, BSTR* a1) override { return Record("GetCertDN", {Describe(a0)}, a1); }
  HRESULT listUsbkeyNumber(LONG* a0) override { return Record("listUsbkeyNumber", {}, a0); }
  HRESULT GetUsbkeyState(LONG* a0) override { return Record("GetUsbkeyState", {}, a0); }
  HRESULT getPinInfoByCN(BSTR a0, LONG* a1) override {
    return Record("getPinInfoByCN", {Describe(a0)}, a1);
  }
  HRESULT GetCertBeginDate(BSTR* a0) override { return Record("GetCertBeginDate", {}, a0); }
  HRESULT GetCertEndDate(BSTR* a0) override { return Record("GetCertEndDate", {}, a0); }
  HRESULT InitUsbkey(BSTR a0, BSTR a1, BSTR a2, LONG* a3) override {
    return Record("InitUsbkey", {Describe(a0), Describe(a1), Describe(a2)}, a3);
  }
  HRESULT getUSBKeyName(BSTR* a0) override { return Record("getUSBKeyName", {}, a0); }
  HRESULT getCSPName(BSTR* a0) override { return Record("getCSPName", {}, a0); }
  HRESULT getKeyId(BSTR* a0) override { return Record("getKeyId", {}, a0); }
  HRESULT OpenToken(LONG* a0) override { return Record("OpenToken", {}, a0); }
  HRESULT CloseToken(LONG* a0) override { return Record("CloseToken", {}, a0); }
  HRESULT LoginToken(BSTR a0, LONG* a1) override {
    return Record("LoginToken", {Describe(a0)}, a1);
  }
  HRESULT GetCertModulus(BSTR a0, BSTR* a1) override {
    return Record("GetCertModulus", {Describe(a0)}, a1);
  }
  HRESULT GetSerialNum(BSTR* a0) override { return Record("GetSerialNum", {}, a0); }
  HRESULT GetSlotCount(LONG* a0) override { return Record("GetSlotCount", {}, a0); }
  HRESULT ResetPIN(LONG* a0) override { return Record("ResetPIN", {}, a0); }
  HRESULT GetCertSN(BSTR a0, BSTR* a1) override { return Record("GetCertSN", {Describe(a0)}, a1); }
  HRESULT GetCertNotAfter(BSTR a0, BSTR* a1) override {
    return Record("GetCertNotAfter", {Describe(a0)}, a1);
  }
  HRESULT GetCertNotBefore(BSTR a0, BSTR* a1) override {
    return Record("GetCertNotBefore", {Describe(a0)}, a1);
  }
  HRESULT GetCertDetail(BSTR a0, BSTR* a1) override {
    return Record("GetCertDetail", {Describe(a0)}, a1);
  }
  HRESULT GetLastErrorString(LONG a0, BSTR* a1) override {
    return Record("GetLastErrorString", {Describe(a0)}, a1);
  }
  HRESULT GetCertVer(LONG* a0) override { return Record("GetCertVer", {}, a0); }
  HRESULT LoginTokenUI(LONG* a0) override { return Record("LoginTokenUI", {}, a0); }
  HRESULT getIDs(VARIANT* a0) override { return Record("getIDs", {}, a0); }
  HRESULT getNotBefore(BSTR a0, BSTR* a1) override {
    return Record("getNotBefore", {Describe(a0)}, a1);
  }
  HRESULT getNotAfter(BSTR a0, BSTR* a1) override {
    return Record("getNotAfter", {Describe(a0)}, a1);
  }
  HRESULT getCN(BSTR a0, BSTR* a1) override { return Record("getCN", {Describe(a0)}, a1); }
  HRESULT getDN(BSTR a0, BSTR* a1) override { return Record("getDN", {Describe(a0)}, a1); }
  HRESULT changePassword(BSTR a0, BSTR a1, BSTR a2) override {
    return Record("changePassword", {Describe(a0), Describe(a1), Describe(a2)}, nullptr);
  }
  HRESULT restoreKey(BSTR a0, BSTR a1) override {
    return Record("restoreKey", {Describe(a0), Describe(a1)}, nullptr);
  }
  HRESULT getErrorCode(LONG* a0) override { return Record("getErrorCode", {}, a0); }
  HRESULT GetDevSN(BSTR* a0) override { return Record("GetDevSN", {}, a0); }
  HRESULT opalgate(LONG* a0) override { return Record("opalgate", {}, a0); }
  HRESULT CheckUserPin(BSTR a0, LONG* a1) override {
    return Record("CheckUserPin", {Describe(a0)}, a1);
  }
  HRESULT CheckInstallNew(LONG* a0) override { return Record("CheckInstallNew", {}, a0); }
  HRESULT InitToken(LONG* a0) override { return Record("InitToken", {}, a0); }
  HRESULT HWGetKeyType(BSTR a0, LONG* a1) override {
    return Record("HWGetKeyType", {Describe(a0)}, a1);
  }
  HRESULT HWSelectCertBySN(BSTR a0, LONG* a1) override {
    return Record("HWSelectCertBySN", {Describe(a0)}, a1);
  }
  HRESULT GetMediaID(BSTR* a0) override { return Record("GetMediaID", {}, a0); }
  HRESULT InitCard(BSTR a0, BSTR* a1) override { return Record("InitCard", {Describe(a0)}, a1); }
  HRESULT Login(BSTR a0, BSTR* a1) override { return Record("Login", {Describe(a0)}, a1); }
  HRESULT ChangeLable(BSTR a0, BSTR* a1) override {
    return Record("ChangeLable", {Describe(a0)}, a1);
  }
  HRESULT CheckKeyWorkStatus(LONG* a0) override { return Record("CheckKeyWorkStatus", {}, a0); }
  HRESULT HWReadSection(BSTR* a0) override { return Record("HWReadSection", {}, a0); }
  HRESULT getSerialNumber(BSTR a0, BSTR* a1) override {
    return Record("getSerialNumber", {Describe(a0)}, a1);
  }
  HRESULT getCertCN(BSTR* a0) override { return Record("getCertCN", {}, a0); }
  HRESULT getSTime(BSTR a0, BSTR* a1) override { return Record("getSTime", {Describe(a0)}, a1); }
  HRESULT getETime(BSTR a0, BSTR* a1) override { return Record("getETime", {Describe(a0)}, a1); }
  HRESULT GetPessKeyTypeValue(LONG* a0) override { return Record("GetPessKeyTypeValue", {}, a0); }
  HRESULT InitKeyWithPin(BSTR a0, BSTR a1, LONG* a2) override {
    return Record("InitKeyWithPin", {Describe(a0), Describe(a1)}, a2);
  }
  HRESULT VerifyUserInitPin(LONG* a0) override { return Record("VerifyUserInitPin", {}, a0); }
  HRESULT Initialize(LONG* a0) override { return Record("Initialize", {}, a0); }
  HRESULT Finalize(LONG* a0) override { return Record("Finalize", {}, a0); }
  HRESULT CheckToken(LONG* a0) override { return Record("CheckToken", {}, a0); }
  HRESULT GetSN(BSTR* a0) override { return Record("GetSN", {}, a0); }
  HRESULT GetCertNA(BSTR* a0) override { return Record("GetCertNA", {}, a0); }
  HRESULT VerifyUserPin(BSTR a0, BSTR a1, LONG* a2) override {
    return Record("VerifyUserPin", {Describe(a0), Describe(a1)}, a2);
  }
  HRESULT SotrePIN(BSTR a0, LONG* a1) override { return Record("SotrePIN", {Describe(a0)}, a1); }
  HRESULT ChangeUserPin(BSTR a0, BSTR a1, BSTR* a2) override {
    return Record("ChangeUserPin", {Describe(a0), Describe(a1)}, a2);
  }
  HRESULT GetCntlVersion(BSTR* a0) override { return Record("GetCntlVersion", {}, a0); }
  HRESULT ChangePin(LONG* a0) override { return Record("ChangePin", {}, a0); }
  HRESULT ChangeUserLabel(BSTR a0, LONG* a1) override {
    return Record("ChangeUserLabel", {Describe(a0)}, a1);
  }
  HRESULT GetUserLabel(BSTR* a0) override { return Record("GetUserLabel", {}, a0); }
  HRESULT GetDriveVersion(BSTR* a0) override { return Record("GetDriveVersion", {}, a0); }
  HRESULT GetDevSN_Process(BSTR* a0) override { return Record("GetDevSN_Process", {}, a0); }

 private:
  static std::string Describe(BSTR s) { return s ? "text:" + com::Utf8FromBstr(s) : "null"; }
  static std::string Describe(LONG n) { return "long:" + std::to_string(n); }

  void Write(LONG* out) { *out = longResult; }
  void Write(BSTR* out) { *out = com::BstrFromUtf8(textResult); }
  void Write(VARIANT* out) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT first;
    VariantInit(&first);
    first.vt = VT_BSTR;
    first.bstrVal = com::BstrFromUtf8(textResult);
    LONG index = 0;
    SafeArrayPutElement(a, &index, &first);
    VariantClear(&first);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = a;
  }

  template <typename Out>
  HRESULT Record(const char* method, std::vector<std::string> args, Out* out) {
    calls.push_back({method, std::move(args)});
    if (throwInside) throw std::runtime_error("inside");
    if (out && writeResult) Write(out);
    return answer;
  }
  HRESULT Record(const char* method, std::vector<std::string> args, std::nullptr_t) {
    calls.push_back({method, std::move(args)});
    if (throwInside) throw std::runtime_error("inside");
    return answer;
  }
};

}  // namespace kstest
