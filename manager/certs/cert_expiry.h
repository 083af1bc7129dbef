// The certificate notice shown after a token's certificates were published:
// the middleware's certificate information, or a warning when one of the
// token's certificates has expired or expires within the warning period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/cert.h"

// Reads the certificate of a container of the token in `reader` and gives
// the end of its validity in local time and the subject's simple name. 0, or
// -1 no memory, -2 certificate not readable, -3 not decodable.
int ReadCertificateExpiry(const std::string& reader, const char* containerName, uint32_t keyFlags,
                          plat::cert::SystemTime& expiry, std::string* subject = nullptr);

// 1 when the local expiry date has passed or lies within the middleware's
// warning period (HRGetCertExpiredDays), else 0.
int IsExpiringSoon(const plat::cert::SystemTime& expiry);

// The warning for a due certificate, in the holder's language: that it
// expires soon, its date, and which certificate on which token.
std::string ExpiryWarningText(const plat::cert::SystemTime& expiry, const std::string& subject,
                              const std::string& reader);

// Fills `notice` (`size` bytes, zero-terminated within) with `certInfo`, or
// with the warning for the first container of the token in `reader` whose
// certificate is due.
void BuildCertificateNotice(const std::string& reader, const std::string& certInfo, char* notice,
                            size_t size);

// Where a certificate stands at `now` (seconds since 1970, UTC): before its
// validity, within it, within its last `warningDays` days, or past it.
enum class CertValidity { NotYetValid, Valid, ExpiresSoon, Expired };
CertValidity ValidityAt(time_t notBefore, time_t notAfter, int64_t now, uint32_t warningDays);
// The language-data key ("CertManagePage") of a state.
const char* ValidityKey(CertValidity state);
// The state of the certificate of a container of the token in `reader`, as
// the certificate list shows it; none when it cannot be read or decoded.
std::optional<CertValidity> CertificateValidity(const std::string& reader,
                                                const std::string& container, uint32_t keySpec);

// WM_SHOW_NOTICE with wParam 3 for the token in `reader`: the text for the
// popup, or empty when there is no certificate information to show.
std::string CertificateNoticeText(const std::string& reader);
