// The certificate notice shown after a token's certificates were published:
// the middleware's certificate information, or a warning when one of the
// token's certificates has expired or expires within the warning period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/cert.h"

// The warning, filled with the local expiry date's year, month and day.
extern const char* const kExpiryWarningFormat;
// String resource 61204, shown when the certificate buffer cannot be had.
extern const char* const kOutOfMemoryText;

// Reads the certificate of a container of the current device and gives the
// end of its validity in local time. 0, or -1 no memory, -2 certificate not
// readable, -3 not decodable.
int ReadCertificateExpiry(const char* containerName, uint32_t keyFlags,
                          plat::cert::SystemTime& expiry);

// 1 when the local expiry date has passed or lies within the middleware's
// warning period (HRGetCertExpiredDays), else 0.
int IsExpiringSoon(const plat::cert::SystemTime& expiry);

// Fills `notice` (`size` bytes, zero-terminated within) with `certInfo`, or
// with the warning for the first container whose certificate is due.
void BuildCertificateNotice(const std::string& certInfo, char* notice, size_t size);

// WM_SHOW_NOTICE with wParam 3: the text for the popup, or empty when there
// is no certificate information to show.
std::string CertificateNoticeText();
