// Methods whose services are not built yet. Each service moves its methods
// out of this file into its own source file as it is implemented.
#include "chopalgate.h"

// PIN entry and verification (pin_service.cpp)
HRESULT CHOpalgate::getPinInfo(LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::VerifyPin(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::getPinInfoBySN(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::getPinInfoByCN(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::LoginToken(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::LoginTokenUI(LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::changePassword(BSTR, BSTR, BSTR) { return E_NOTIMPL; }
HRESULT CHOpalgate::CheckUserPin(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::Login(BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CHOpalgate::VerifyUserPin(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::SotrePIN(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::ChangeUserPin(BSTR, BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CHOpalgate::ChangePin(LONG*) { return E_NOTIMPL; }

// Key initialisation (init_service.cpp)
HRESULT CHOpalgate::initKey(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::InitUsbkey(BSTR, BSTR, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::restoreKey(BSTR, BSTR) { return E_NOTIMPL; }
HRESULT CHOpalgate::InitToken(LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::InitCard(BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CHOpalgate::InitKeyWithPin(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::VerifyUserInitPin(LONG*) { return E_NOTIMPL; }

// Certificate selection and SSL state (cert_select.cpp)
HRESULT CHOpalgate::getCertInfo(BSTR*) { return E_NOTIMPL; }
HRESULT CHOpalgate::HWSelectCert(LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::HWSSLClear(LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::HWGetKeyType(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::HWSelectCertBySN(BSTR, LONG*) { return E_NOTIMPL; }

// Installation and version check (install_check.cpp)
HRESULT CHOpalgate::CheckInstallNew(LONG*) { return E_NOTIMPL; }
HRESULT CHOpalgate::GetCntlVersion(BSTR*) { return E_NOTIMPL; }
