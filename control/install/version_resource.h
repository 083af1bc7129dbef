/* The version resource of our modules: a fixed-file-info record with the
   fields and signature of the Windows one, kept in an ELF section of its own
   so that it can be read from the module file without loading it.

   In one source file of a module (one the link keeps: not an object of a
   static library that nothing references):

     #include "version_resource.h"
     KS_VERSION_RESOURCE(4, 0, 0, 0);

   C and C++. Little-endian, as every target of ours is. */
#ifndef KS_VERSION_RESOURCE_H
#define KS_VERSION_RESOURCE_H

#include <stdint.h>

#define KS_VERSION_SECTION ".ksversion"

#define KS_VS_FFI_SIGNATURE 0xFEEF04BDu
#define KS_VS_FFI_STRUCVERSION 0x00010000u
#define KS_VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define KS_VOS_NT_WINDOWS32 0x00040004u
#define KS_VFT_DLL 0x00000002u

/* The record GetFileVersionInfo hands out under "\" (52 bytes). */
typedef struct VS_FIXEDFILEINFO {
  uint32_t dwSignature; /* KS_VS_FFI_SIGNATURE */
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS; /* major << 16 | minor */
  uint32_t dwFileVersionLS; /* build << 16 | revision */
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
} VS_FIXEDFILEINFO;

/* The whole block in the section: a small header, the fixed file info and
   the "\VarFileInfo\Translation" entries (language id, code page). */
typedef struct KS_VERSION_INFO {
  uint16_t wLength;       /* bytes of the whole block */
  uint16_t wValueLength;  /* sizeof(VS_FIXEDFILEINFO) */
  uint16_t wType;         /* 0: binary */
  uint16_t wTranslations; /* translation entries after the fixed info */
  VS_FIXEDFILEINFO Value;
  uint16_t wLanguage;
  uint16_t wCodePage;
} KS_VERSION_INFO;

#define KS_VERSION_INFO_SIZE 64u
#define KS_VS_FIXEDFILEINFO_SIZE 52u

#ifdef __cplusplus
static_assert(sizeof(VS_FIXEDFILEINFO) == KS_VS_FIXEDFILEINFO_SIZE, "fixed file info layout");
static_assert(sizeof(KS_VERSION_INFO) == KS_VERSION_INFO_SIZE, "version block layout");
#define KS_VERSION_RESOURCE_LINKAGE extern "C"
#else
_Static_assert(sizeof(VS_FIXEDFILEINFO) == KS_VS_FIXEDFILEINFO_SIZE, "fixed file info layout");
_Static_assert(sizeof(KS_VERSION_INFO) == KS_VERSION_INFO_SIZE, "version block layout");
#define KS_VERSION_RESOURCE_LINKAGE
#endif

/* File and product version a.b.c.d, Chinese (PRC) / GBK translation. */
#define KS_VERSION_RESOURCE(a, b, c, d)                                                        \
  KS_VERSION_RESOURCE_LINKAGE                                                                  \
  __attribute__((used, section(KS_VERSION_SECTION), aligned(4), visibility("hidden")))         \
  const KS_VERSION_INFO ks_version_info = {                                                    \
      KS_VERSION_INFO_SIZE,                                                                    \
      KS_VS_FIXEDFILEINFO_SIZE,                                                                \
      0,                                                                                       \
      1,                                                                                       \
      {KS_VS_FFI_SIGNATURE, KS_VS_FFI_STRUCVERSION, ((uint32_t)(a) << 16) | (uint32_t)(b),     \
       ((uint32_t)(c) << 16) | (uint32_t)(d), ((uint32_t)(a) << 16) | (uint32_t)(b),           \
       ((uint32_t)(c) << 16) | (uint32_t)(d), KS_VS_FFI_FILEFLAGSMASK, 0, KS_VOS_NT_WINDOWS32, \
       KS_VFT_DLL, 0, 0, 0},                                                                   \
      0x0804,                                                                                  \
      936}

#endif /* KS_VERSION_RESOURCE_H */
