// The function list, and the functions this token does not offer: the chip
// keeps its keys to itself (no wrapping, derivation or secret keys),
// encryption is the caller's with the public key, and operation state is not
// exported; those answer CKR_FUNCTION_NOT_SUPPORTED.
#include <p11-kit/pkcs11.h>

extern "C" {
// Initialising the chip erases the bank's record and files, which only the
// bank's own initialisation (Opalgate) writes again.
CK_RV C_InitToken(CK_SLOT_ID, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR) {
  // Refused before any argument is looked at, so no slot, PIN or label is examined.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Both state calls refuse outright, so a session's sign, verify, decrypt or digest progress cannot
// be saved or restored.
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                          CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Copying is refused for every handle without checking it, even for data objects.
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// All four encrypt calls answer the same, so a session never holds encrypt state.
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Recover variants are refused for both signing and verifying, although plain sign and verify
// exist in the crypto code.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// The combined one-pass updates are refused as a group, even though decrypt, digest, sign and
// verify each work on their own.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Only secret keys would come from here. Key pairs go through C_GenerateKeyPair, which stays in
// the list.
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// Both legacy parallel-function calls give the PKCS#11 answer for a module that does not run
// functions in parallel.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  // A function-local static built once by the lambda on the first call. C++ makes this
  // initialisation thread-safe, and every call hands out the same address.
  static CK_FUNCTION_LIST list = [] {
    // Value-initialised, so any field not assigned below is null.
    CK_FUNCTION_LIST l{};
    // Reports the interface version 2.40 to callers.
    l.version = {2, 40};
    l.C_Initialize = C_Initialize;
    l.C_Finalize = C_Finalize;
    l.C_GetInfo = C_GetInfo;
    l.C_GetFunctionList = C_GetFunctionList;
    l.C_GetSlotList = C_GetSlotList;
    l.C_GetSlotInfo = C_GetSlotInfo;
    l.C_GetTokenInfo = C_GetTokenInfo;
    l.C_WaitForSlotEvent = C_WaitForSlotEvent;
    l.C_GetMechanismList = C_GetMechanismList;
    l.C_GetMechanismInfo = C_GetMechanismInfo;
    l.C_InitToken = C_InitToken;
    l.C_InitPIN = C_InitPIN;
    l.C_SetPIN = C_SetPIN;
    l.C_OpenSession = C_OpenSession;
    l.C_CloseSession = C_CloseSession;
    l.C_CloseAllSessions = C_CloseAllSessions;
    l.C_GetSessionInfo = C_GetSessionInfo;
    l.C_GetOperationState = C_GetOperationState;
    l.C_SetOperationState = C_SetOperationState;
    l.C_Login = C_Login;
    l.C_Logout = C_Logout;
    l.C_CreateObject = C_CreateObject;
    l.C_CopyObject = C_CopyObject;
    l.C_DestroyObject = C_DestroyObject;
    l.C_GetObjectSize = C_GetObjectSize;
    l.C_GetAttributeValue = C_GetAttributeValue;
    l.C_SetAttributeValue = C_SetAttributeValue;
    l.C_FindObjectsInit = C_FindObjectsInit;
    l.C_FindObjects = C_FindObjects;
    l.C_FindObjectsFinal = C_FindObjectsFinal;
    l.C_EncryptInit = C_EncryptInit;
    l.C_Encrypt = C_Encrypt;
    l.C_EncryptUpdate = C_EncryptUpdate;
    l.C_EncryptFinal = C_EncryptFinal;
    l.C_DecryptInit = C_DecryptInit;
    l.C_Decrypt = C_Decrypt;
    l.C_DecryptUpdate = C_DecryptUpdate;
    l.C_DecryptFinal = C_DecryptFinal;
    l.C_DigestInit = C_DigestInit;
    l.C_Digest = C_Digest;
    l.C_DigestUpdate = C_DigestUpdate;
    l.C_DigestKey = C_DigestKey;
    l.C_DigestFinal = C_DigestFinal;
    l.C_SignInit = C_SignInit;
    l.C_Sign = C_Sign;
    l.C_SignUpdate = C_SignUpdate;
    l.C_SignFinal = C_SignFinal;
    l.C_SignRecoverInit = C_SignRecoverInit;
    l.C_SignRecover = C_SignRecover;
    l.C_VerifyInit = C_VerifyInit;
    l.C_Verify = C_Verify;
    l.C_VerifyUpdate = C_VerifyUpdate;
    l.C_VerifyFinal = C_VerifyFinal;
    l.C_VerifyRecoverInit = C_VerifyRecoverInit;
    l.C_VerifyRecover = C_VerifyRecover;
    l.C_DigestEncryptUpdate = C_DigestEncryptUpdate;
    l.C_DecryptDigestUpdate = C_DecryptDigestUpdate;
    l.C_SignEncryptUpdate = C_SignEncryptUpdate;
    l.C_DecryptVerifyUpdate = C_DecryptVerifyUpdate;
    l.C_GenerateKey = C_GenerateKey;
    l.C_GenerateKeyPair = C_GenerateKeyPair;
    l.C_WrapKey = C_WrapKey;
    l.C_UnwrapKey = C_UnwrapKey;
    l.C_DeriveKey = C_DeriveKey;
    l.C_SeedRandom = C_SeedRandom;
    l.C_GenerateRandom = C_GenerateRandom;
    l.C_GetFunctionStatus = C_GetFunctionStatus;
    l.C_CancelFunction = C_CancelFunction;
    return l;
  }();
  // A null out-pointer returns CKR_ARGUMENTS_BAD and writes nothing.
  if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &list;
  return CKR_OK;
}

}  // extern "C"
