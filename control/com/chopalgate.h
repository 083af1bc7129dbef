// CHOpalgate: the control's one creatable class. It answers IHOpalgate (and
// IDispatch on the same vtable), IObjectWithSite and IObjectSafety, and can be
// created aggregated.
//
// The methods of IHOpalgate are declared here once; each service implements
// its own in its own source file.
#pragma once

#include <string>

#include "ihopalgate.h"
#include "platform/com/com.h"
#include "platform/secure.h"

class CHOpalgate final : public IHOpalgate, public IObjectWithSite, public IObjectSafety {
 public:
  // Creates an object with one reference on its controlling unknown: `outer`
  // when aggregated, else its own. Null when memory runs out.
  static CHOpalgate* Create(IUnknown* outer);
  // The non-delegating unknown that owns the object's lifetime.
  IUnknown* InnerUnknown() { return &inner_; }

  // IUnknown (delegates to the controlling unknown)
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch, driven by the method table
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                        DISPID* dispids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override;

  // IObjectWithSite
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(REFIID riid, void** site) override;

  // IObjectSafety
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

  // IHOpalgate
  HRESULT GetDeviceCount(LONG* pnCount) override;
  HRESULT HCOMGetKeyLabel(BSTR pbReaderName, BSTR* pszKeyLabel) override;
  HRESULT getHardId(BSTR pbCN, BSTR* pbHardID) override;
  HRESULT HCOMGetKeySerial(BSTR pbCN, BSTR* pszKeyserial) override;
  HRESULT HWGetCspName(BSTR* pbCspName) override;
  HRESULT initKey(BSTR pbReaderName, LONG* plState) override;
  HRESULT getCertInfo(BSTR* pbDN) override;
  HRESULT HWSelectCert(LONG* plState) override;
  HRESULT HWSSLClear(LONG* lState) override;
  HRESULT HCOMGetSTime(BSTR certCN, BSTR* PbSTime) override;
  HRESULT HCOMGetETime(BSTR certCN, BSTR* PbETime) override;
  HRESULT HWSelectKey(LONG* plState) override;
  HRESULT HCOMGetKeySerialForKey(BSTR pbReaderName, BSTR* pszKeyserial) override;
  HRESULT getHardIdForKey(BSTR pbReaderName, BSTR* pbHardID) override;
  HRESULT HCOMGetCertSerial(BSTR pbCertCN, BSTR* pszCertSerial) override;
  HRESULT getAllCertNum(LONG* pnCount) override;
  HRESULT getAllCertCn(BSTR* pCertCn) override;
  HRESULT getUsbkeySN(BSTR* pKeysSN) override;
  HRESULT getPinInfo(LONG* lTimeLeft) override;
  HRESULT VerifyPin(BSTR pbCN, BSTR pbPassWord, LONG* plState) override;
  HRESULT getPinInfoBySN(BSTR pbSN, LONG* plPinRetryNum) override;
  HRESULT GetCertDN(BSTR pbCertCN, BSTR* pbCertDn) override;
  HRESULT listUsbkeyNumber(LONG* pnCount) override;
  HRESULT GetUsbkeyState(LONG* pnState) override;
  HRESULT getPinInfoByCN(BSTR pbCN, LONG* plPinRetryNum) override;
  HRESULT GetCertBeginDate(BSTR* pBstrBDate) override;
  HRESULT GetCertEndDate(BSTR* pBstrEDate) override;
  HRESULT InitUsbkey(BSTR bstrSN, BSTR bstrUserpin, BSTR bstrRetryNum, LONG* pnRetVal) override;
  HRESULT getUSBKeyName(BSTR* pbUSBKeyName) override;
  HRESULT getCSPName(BSTR* pbCspName) override;
  HRESULT getKeyId(BSTR* pbKeyID) override;
  HRESULT OpenToken(LONG* plRetVal) override;
  HRESULT CloseToken(LONG* plRetVal) override;
  HRESULT LoginToken(BSTR strUserPIN, LONG* plState) override;
  HRESULT GetCertModulus(BSTR pbCN, BSTR* pbCertModule) override;
  HRESULT GetSerialNum(BSTR* pbSerNum) override;
  HRESULT GetSlotCount(LONG* plCount) override;
  HRESULT ResetPIN(LONG* plRet) override;
  HRESULT GetCertSN(BSTR pbCertCN, BSTR* pbCertSN) override;
  HRESULT GetCertNotAfter(BSTR pbCertCN, BSTR* pbTimeNotAfter) override;
  HRESULT GetCertNotBefore(BSTR pbCertCN, BSTR* pbTimeNotBefore) override;
  HRESULT GetCertDetail(BSTR pbCertCN, BSTR* pbCert) override;
  HRESULT GetLastErrorString(LONG nErrNum, BSTR* pbstrErrinfo) override;
  HRESULT GetCertVer(LONG* plCertVer) override;
  HRESULT LoginTokenUI(LONG* plState) override;
  HRESULT getIDs(VARIANT* vDevsNum) override;
  HRESULT getNotBefore(BSTR bstrDevID, BSTR* pbstrCertBeforeTime) override;
  HRESULT getNotAfter(BSTR bstrDevID, BSTR* pbstrCertAfterTime) override;
  HRESULT getCN(BSTR bstrDevID, BSTR* pbstrCertCN) override;
  HRESULT getDN(BSTR bstrDevID, BSTR* pbstrCertDN) override;
  HRESULT changePassword(BSTR bstrDevID, BSTR bstrOldPsw, BSTR bstrNewPsw) override;
  HRESULT restoreKey(BSTR bstrDevID, BSTR bstrNewPsw) override;
  HRESULT getErrorCode(LONG* lErrorCode) override;
  HRESULT GetDevSN(BSTR* pbDevSN) override;
  HRESULT opalgate(LONG* plState) override;
  HRESULT CheckUserPin(BSTR pbUserPin, LONG* plState) override;
  HRESULT CheckInstallNew(LONG* plIsNew) override;
  HRESULT InitToken(LONG* plRet) override;
  HRESULT HWGetKeyType(BSTR strCertCN, LONG* plKeyType) override;
  HRESULT HWSelectCertBySN(BSTR strCertSN, LONG* plRet) override;
  HRESULT GetMediaID(BSTR* strMediaID) override;
  HRESULT InitCard(BSTR strUserPIN, BSTR* strRet) override;
  HRESULT Login(BSTR strUserPIN, BSTR* strRet) override;
  HRESULT ChangeLable(BSTR strKeyLableName, BSTR* strRet) override;
  HRESULT CheckKeyWorkStatus(LONG* nRetVal) override;
  HRESULT HWReadSection(BSTR* bstrKeySerialNum) override;
  HRESULT getSerialNumber(BSTR strCertDN, BSTR* strCertSerNum) override;
  HRESULT getCertCN(BSTR* bstrCertCN) override;
  HRESULT getSTime(BSTR bstrCertDN, BSTR* bstrSTime) override;
  HRESULT getETime(BSTR bstrCertDN, BSTR* bstrETime) override;
  HRESULT GetPessKeyTypeValue(LONG* plRet) override;
  HRESULT InitKeyWithPin(BSTR strNewPin, BSTR strNewPinAck, LONG* plRet) override;
  HRESULT VerifyUserInitPin(LONG* plRet) override;
  HRESULT Initialize(LONG* plRetVal) override;
  HRESULT Finalize(LONG* plRetVal) override;
  HRESULT CheckToken(LONG* plKeyCount) override;
  HRESULT GetSN(BSTR* bstrKeySN) override;
  HRESULT GetCertNA(BSTR* bstrCertNA) override;
  HRESULT VerifyUserPin(BSTR bstrUserpin, BSTR bstrParam, LONG* plRetVal) override;
  HRESULT SotrePIN(BSTR bstrUserpin, LONG* plRetVal) override;
  HRESULT ChangeUserPin(BSTR bstrOldPin, BSTR bstrNewPin, BSTR* bstrRetVal) override;
  HRESULT GetCntlVersion(BSTR* bstrCtrlVersion) override;
  HRESULT ChangePin(LONG* plRet) override;
  HRESULT ChangeUserLabel(BSTR pbInputUserLabel, LONG* lState) override;
  HRESULT GetUserLabel(BSTR* pbUserLabel) override;
  HRESULT GetDriveVersion(BSTR* bstrDriveVersion) override;
  HRESULT GetDevSN_Process(BSTR* pbHardID) override;

  // The user PIN of this object's last successful login to a token (reader
  // name and key serial); the PIN methods record it right after the token
  // accepted it, ChangeLable uses it as its credential. Kept in a buffer
  // wiped when replaced or freed. The token's attempt counter is read here
  // too: just after an accepted PIN it stands at its maximum.
  void RememberUserPin(const std::string& readerName, const std::string& keySerial,
                       const char* pin);
  void ForgetUserPin();

 private:
  // The non-delegating unknown: reference counting and the interface map.
  struct Inner final : IUnknown {
    explicit Inner(CHOpalgate* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    CHOpalgate* owner() { return owner_; }

   private:
    CHOpalgate* owner_;
  };

  explicit CHOpalgate(IUnknown* outer);
  ~CHOpalgate();

  // Fields of one object, in the order the design gives them.
  IUnknown* site_ = nullptr;       // the container's site, one reference held
  DWORD currentSafety_ = 0;        // options enabled through IObjectSafety
  LONG refCount_ = 0;              // single-threaded: the class is apartment-threaded
  std::string siteOrigin_;         // the page's origin, when the site is a host page
  std::string selectedCertName_;   // common name chosen by HWSelectCert / HWSelectCertBySN
  std::string selectedToken_;      // reader name chosen by HWSelectKey
  plat::SecureString newUserPin_;  // the PIN last set by InitKeyWithPin; wiped when freed
  std::string loginReader_;        // token of the remembered login: reader name
  std::string loginKeySerial_;  // ... and key serial, so another token in that reader never gets it
  plat::SecureString loginPin_;    // the PIN of that login; wiped when freed
  uint32_t loginFullCounter_ = 0;  // the token's user-PIN attempts just after that login

  // Aggregation machinery.
  Inner inner_;
  IUnknown* outer_;  // the controlling unknown: `outer` when aggregated, else &inner_
};
