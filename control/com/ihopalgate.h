// IHOpalgate: the control's one dispatch interface (dual, non-extensible).
// The methods stand in vtable order after the seven IUnknown/IDispatch
// entries; pages reach them by DISPID through the method table.
#pragma once

#include "platform/com/com.h"

struct IHOpalgate : IDispatch {
  virtual HRESULT GetDeviceCount(LONG* pnCount) = 0;                          // 1: DISPID 1
  virtual HRESULT HCOMGetKeyLabel(BSTR pbReaderName, BSTR* pszKeyLabel) = 0;  // 2: DISPID 2
  virtual HRESULT getHardId(BSTR pbCN, BSTR* pbHardID) = 0;                   // 3: DISPID 3
  virtual HRESULT HCOMGetKeySerial(BSTR pbCN, BSTR* pszKeyserial) = 0;        // 4: DISPID 4
  virtual HRESULT HWGetCspName(BSTR* pbCspName) = 0;                          // 5: DISPID 5
  virtual HRESULT initKey(BSTR pbReaderName, LONG* plState) = 0;              // 6: DISPID 6
  virtual HRESULT getCertInfo(BSTR* pbDN) = 0;                                // 7: DISPID 7
  virtual HRESULT HWSelectCert(LONG* plState) = 0;                            // 8: DISPID 8
  virtual HRESULT HWSSLClear(LONG* lState) = 0;                               // 9: DISPID 9
  virtual HRESULT HCOMGetSTime(BSTR certCN, BSTR* PbSTime) = 0;               // 10: DISPID 10
  virtual HRESULT HCOMGetETime(BSTR certCN, BSTR* PbETime) = 0;               // 11: DISPID 11
  virtual HRESULT HWSelectKey(LONG* plState) = 0;                             // 12: DISPID 12
  virtual HRESULT HCOMGetKeySerialForKey(BSTR pbReaderName,
                                         BSTR* pszKeyserial) = 0;             // 13: DISPID 13
  virtual HRESULT getHardIdForKey(BSTR pbReaderName, BSTR* pbHardID) = 0;     // 14: DISPID 14
  virtual HRESULT HCOMGetCertSerial(BSTR pbCertCN, BSTR* pszCertSerial) = 0;  // 15: DISPID 15
  virtual HRESULT getAllCertNum(LONG* pnCount) = 0;                           // 16: DISPID 16
  virtual HRESULT getAllCertCn(BSTR* pCertCn) = 0;                            // 17: DISPID 17
  virtual HRESULT getUsbkeySN(BSTR* pKeysSN) = 0;                             // 18: DISPID 18
  virtual HRESULT getPinInfo(LONG* lTimeLeft) = 0;                            // 19: DISPID 19
  virtual HRESULT VerifyPin(BSTR pbCN, BSTR pbPassWord, LONG* plState) = 0;   // 20: DISPID 20
  virtual HRESULT getPinInfoBySN(BSTR pbSN, LONG* plPinRetryNum) = 0;         // 21: DISPID 21
  virtual HRESULT GetCertDN(BSTR pbCertCN, BSTR* pbCertDn) = 0;               // 22: DISPID 23
  virtual HRESULT listUsbkeyNumber(LONG* pnCount) = 0;                        // 23: DISPID 24
  virtual HRESULT GetUsbkeyState(LONG* pnState) = 0;                          // 24: DISPID 30
  virtual HRESULT getPinInfoByCN(BSTR pbCN, LONG* plPinRetryNum) = 0;         // 25: DISPID 31
  virtual HRESULT GetCertBeginDate(BSTR* pBstrBDate) = 0;                     // 26: DISPID 70
  virtual HRESULT GetCertEndDate(BSTR* pBstrEDate) = 0;                       // 27: DISPID 71
  virtual HRESULT InitUsbkey(BSTR bstrSN, BSTR bstrUserpin, BSTR bstrRetryNum,
                             LONG* pnRetVal) = 0;                               // 28: DISPID 72
  virtual HRESULT getUSBKeyName(BSTR* pbUSBKeyName) = 0;                        // 29: DISPID 27
  virtual HRESULT getCSPName(BSTR* pbCspName) = 0;                              // 30: DISPID 28
  virtual HRESULT getKeyId(BSTR* pbKeyID) = 0;                                  // 31: DISPID 29
  virtual HRESULT OpenToken(LONG* plRetVal) = 0;                                // 32: DISPID 32
  virtual HRESULT CloseToken(LONG* plRetVal) = 0;                               // 33: DISPID 33
  virtual HRESULT LoginToken(BSTR strUserPIN, LONG* plState) = 0;               // 34: DISPID 34
  virtual HRESULT GetCertModulus(BSTR pbCN, BSTR* pbCertModule) = 0;            // 35: DISPID 35
  virtual HRESULT GetSerialNum(BSTR* pbSerNum) = 0;                             // 36: DISPID 37
  virtual HRESULT GetSlotCount(LONG* plCount) = 0;                              // 37: DISPID 38
  virtual HRESULT ResetPIN(LONG* plRet) = 0;                                    // 38: DISPID 42
  virtual HRESULT GetCertSN(BSTR pbCertCN, BSTR* pbCertSN) = 0;                 // 39: DISPID 43
  virtual HRESULT GetCertNotAfter(BSTR pbCertCN, BSTR* pbTimeNotAfter) = 0;     // 40: DISPID 44
  virtual HRESULT GetCertNotBefore(BSTR pbCertCN, BSTR* pbTimeNotBefore) = 0;   // 41: DISPID 45
  virtual HRESULT GetCertDetail(BSTR pbCertCN, BSTR* pbCert) = 0;               // 42: DISPID 46
  virtual HRESULT GetLastErrorString(LONG nErrNum, BSTR* pbstrErrinfo) = 0;     // 43: DISPID 47
  virtual HRESULT GetCertVer(LONG* plCertVer) = 0;                              // 44: DISPID 48
  virtual HRESULT LoginTokenUI(LONG* plState) = 0;                              // 45: DISPID 49
  virtual HRESULT getIDs(VARIANT* vDevsNum) = 0;                                // 46: DISPID 50
  virtual HRESULT getNotBefore(BSTR bstrDevID, BSTR* pbstrCertBeforeTime) = 0;  // 47: DISPID 51
  virtual HRESULT getNotAfter(BSTR bstrDevID, BSTR* pbstrCertAfterTime) = 0;    // 48: DISPID 52
  virtual HRESULT getCN(BSTR bstrDevID, BSTR* pbstrCertCN) = 0;                 // 49: DISPID 53
  virtual HRESULT getDN(BSTR bstrDevID, BSTR* pbstrCertDN) = 0;                 // 50: DISPID 54
  virtual HRESULT changePassword(BSTR bstrDevID, BSTR bstrOldPsw,
                                 BSTR bstrNewPsw) = 0;                       // 51: DISPID 55
  virtual HRESULT restoreKey(BSTR bstrDevID, BSTR bstrNewPsw) = 0;           // 52: DISPID 56
  virtual HRESULT getErrorCode(LONG* lErrorCode) = 0;                        // 53: DISPID 57
  virtual HRESULT GetDevSN(BSTR* pbDevSN) = 0;                               // 54: DISPID 58
  virtual HRESULT opalgate(LONG* plState) = 0;                               // 55: DISPID 59
  virtual HRESULT CheckUserPin(BSTR pbUserPin, LONG* plState) = 0;           // 56: DISPID 60
  virtual HRESULT CheckInstallNew(LONG* plIsNew) = 0;                        // 57: DISPID 61
  virtual HRESULT InitToken(LONG* plRet) = 0;                                // 58: DISPID 62
  virtual HRESULT HWGetKeyType(BSTR strCertCN, LONG* plKeyType) = 0;         // 59: DISPID 63
  virtual HRESULT HWSelectCertBySN(BSTR strCertSN, LONG* plRet) = 0;         // 60: DISPID 64
  virtual HRESULT GetMediaID(BSTR* strMediaID) = 0;                          // 61: DISPID 65
  virtual HRESULT InitCard(BSTR strUserPIN, BSTR* strRet) = 0;               // 62: DISPID 66
  virtual HRESULT Login(BSTR strUserPIN, BSTR* strRet) = 0;                  // 63: DISPID 67
  virtual HRESULT ChangeLable(BSTR strKeyLableName, BSTR* strRet) = 0;       // 64: DISPID 69
  virtual HRESULT CheckKeyWorkStatus(LONG* nRetVal) = 0;                     // 65: DISPID 73
  virtual HRESULT HWReadSection(BSTR* bstrKeySerialNum) = 0;                 // 66: DISPID 74
  virtual HRESULT getSerialNumber(BSTR strCertDN, BSTR* strCertSerNum) = 0;  // 67: DISPID 75
  virtual HRESULT getCertCN(BSTR* bstrCertCN) = 0;                           // 68: DISPID 76
  virtual HRESULT getSTime(BSTR bstrCertDN, BSTR* bstrSTime) = 0;            // 69: DISPID 77
  virtual HRESULT getETime(BSTR bstrCertDN, BSTR* bstrETime) = 0;            // 70: DISPID 78
  virtual HRESULT GetPessKeyTypeValue(LONG* plRet) = 0;                      // 71: DISPID 79
  virtual HRESULT InitKeyWithPin(BSTR strNewPin, BSTR strNewPinAck,
                                 LONG* plRet) = 0;     // 72: DISPID 80
  virtual HRESULT VerifyUserInitPin(LONG* plRet) = 0;  // 73: DISPID 81
  virtual HRESULT Initialize(LONG* plRetVal) = 0;      // 74: DISPID 82
  virtual HRESULT Finalize(LONG* plRetVal) = 0;        // 75: DISPID 83
  virtual HRESULT CheckToken(LONG* plKeyCount) = 0;    // 76: DISPID 84
  virtual HRESULT GetSN(BSTR* bstrKeySN) = 0;          // 77: DISPID 85
  virtual HRESULT GetCertNA(BSTR* bstrCertNA) = 0;     // 78: DISPID 86
  virtual HRESULT VerifyUserPin(BSTR bstrUserpin, BSTR bstrParam,
                                LONG* plRetVal) = 0;               // 79: DISPID 87
  virtual HRESULT SotrePIN(BSTR bstrUserpin, LONG* plRetVal) = 0;  // 80: DISPID 88
  virtual HRESULT ChangeUserPin(BSTR bstrOldPin, BSTR bstrNewPin,
                                BSTR* bstrRetVal) = 0;                       // 81: DISPID 89
  virtual HRESULT GetCntlVersion(BSTR* bstrCtrlVersion) = 0;                 // 82: DISPID 90
  virtual HRESULT ChangePin(LONG* plRet) = 0;                                // 83: DISPID 91
  virtual HRESULT ChangeUserLabel(BSTR pbInputUserLabel, LONG* lState) = 0;  // 84: DISPID 94
  virtual HRESULT GetUserLabel(BSTR* pbUserLabel) = 0;                       // 85: DISPID 95
  virtual HRESULT GetDriveVersion(BSTR* bstrDriveVersion) = 0;               // 86: DISPID 96
  virtual HRESULT GetDevSN_Process(BSTR* pbHardID) = 0;                      // 87: DISPID 98

 protected:
  ~IHOpalgate() = default;
};
