/*
 * Checks whether a reader's certificates are close to expiry and builds the text shown to the
 * holder. ReadCertificateExpiry fetches a container's DER certificate through Mw() and takes its
 * not-after time. IsExpiringSoon and ValidityAt then compare that time with the current clock,
 * using the warning period in days that Mw() reports. BuildCertificateNotice starts from the given
 * info text and replaces it with a warning for the first in-use container whose certificate is
 * expiring. CertificateNoticeText caps that notice at the length Mw() reports, and
 * CertificateValidity gives a four-state answer for one container that ValidityKey maps to a
 * language key.
 */
#include "cert_expiry.h"

#include <QDate>
#include <QString>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "container_list.h"
#include "current_device.h"
#include "device_changes.h"
#include "middleware_table.h"
#include "platform/clock.h"
#include "ports.h"
#include "startup_values.h"

namespace {

// Copies at most size-1 bytes and always terminates; a null or zero-sized output is left
// untouched.
void copyText(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// Returns 0 on success, -1 when the buffer cannot be allocated (after telling the holder), -2 when
// no certificate can be read, and -3 when the bytes are not a usable certificate; `expiry` and
// `subject` are only written on 0.
int ReadCertificateExpiry(const std::string& reader, const char* containerName, uint32_t keyFlags,
                          plat::cert::SystemTime& expiry, std::string* subject) {
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(CERT_BUFFER_SIZE, 0);
  } catch (const std::bad_alloc&) {
    MessageBoxRequest box;
    box.text = LngText("MainFrm", "IDS_OUT_OF_MEMORY");
    box.caption = AppTitle();
    box.icon = MbIcon::Error;
    MessageBoxes().Show(box);
    return -1;
  }
  // A record with neither key pair names no certificate to read.
  const uint32_t keySpec = KeySpecFor(keyFlags);
  if (keySpec == 0) return -2;
  uint32_t length = CERT_BUFFER_SIZE;
  if (Mw().HC_ReadCert(nullptr, reader.c_str(), containerName ? containerName : "", keySpec,
                       buffer.data(), &length) != VR_OK) {
    return -2;
  }
  // Never trust a length beyond the buffer we handed over.
  if (length > CERT_BUFFER_SIZE) return -3;
  const auto cert = plat::cert::Certificate::FromDer(buffer.data(), length);
  if (!cert) return -3;
  expiry = plat::cert::LocalTime(cert->NotAfterUtc());
  if (subject) *subject = plat::cert::SimpleDisplayName(*cert);
  return 0;
}

// Returns 1 when the expiry has passed or falls within the warning period. Whole days are rounded
// down, so a gap of 402 upper-half units counts as 2 days and a gap under 201 counts as 0, which
// any period covers. A time that fails to convert is taken as 0.
int IsExpiringSoon(const plat::cert::SystemTime& expiry) {
  const auto nowFt =
      plat::cert::TimeToFileTime(static_cast<time_t>(plat::CurrentClock().NowUnix()));
  const auto expiryFt = plat::cert::SystemTimeToFileTime(expiry);
  const uint64_t now = nowFt.value_or(0);
  // The local date is taken as it stands, without any zone adjustment.
  const uint64_t end = expiryFt.value_or(0);
  const uint32_t nowHigh = plat::cert::FileTimeHigh(now);
  const uint32_t endHigh = plat::cert::FileTimeHigh(end);
  if (nowHigh > endHigh) return 1;
  if (nowHigh == endHigh)
    return plat::cert::FileTimeLow(now) >= plat::cert::FileTimeLow(end) ? 1 : 0;
  // 201 units of the upper half are just under a day.
  const uint32_t days = (endHigh - nowHigh) / 201;
  uint32_t period = 0;
  Mw().HRGetCertExpiredDays(&period);
  return days <= period ? 1 : 0;
}

std::string ExpiryWarningText(const plat::cert::SystemTime& expiry, const std::string& subject,
                              const std::string& reader) {
  // The date as the holder's language writes it (the Chinese text keeps the
  // design's "%d年%d月%d日").
  const QString format = QString::fromUtf8(LngText("MainFrm", "IDS_DATE_FORMAT").c_str());
  const std::string date =
      QDate(expiry.year, expiry.month, expiry.day).toString(format).toUtf8().toStdString();
  return LngText("MainFrm", "IDS_CERT_EXPIRING") + "\n" +
         LngText("MainFrm", "IDS_CERT_EXPIRY_DATE") + date +
         LngText("MainFrm", "IDS_CERT_EXPIRY_END") + "\n" + LngText("MainFrm", "IDS_CERT_NAMED") +
         subject + "\n" + TokenNoticeLine(reader);
}

// The notice keeps `certInfo` unless a warning replaces it. A failed certificate read stops the
// walk, so later slots are not checked.
void BuildCertificateNotice(const std::string& reader, const std::string& certInfo, char* notice,
                            size_t size) {
  copyText(certInfo, notice, size);
  const auto list = ReadContainerList(reader);
  if (!list) return;
  for (size_t i = 0; i < CSPCTRL_SLOT_COUNT; ++i) {
    const ContainerRecord record = ReadContainerRecord(*list, i);
    if (record.inUse == 0) continue;
    plat::cert::SystemTime expiry;
    std::string subject;
    if (ReadCertificateExpiry(reader, record.name.c_str(), record.keyFlags, expiry, &subject) != 0)
      return;
    if (IsExpiringSoon(expiry)) {
      copyText(ExpiryWarningText(expiry, subject, reader), notice, size);
      return;
    }
  }
}

// Every bound is inclusive: now == notAfter is ExpiresSoon, even with warningDays 0. With
// warningDays 2 and notAfter - now = 172800 seconds, the result is ExpiresSoon. The product is
// taken in 64 bits so that a large day count cannot wrap.
CertValidity ValidityAt(time_t notBefore, time_t notAfter, int64_t now, uint32_t warningDays) {
  if (now < static_cast<int64_t>(notBefore)) return CertValidity::NotYetValid;
  if (now > static_cast<int64_t>(notAfter)) return CertValidity::Expired;
  if (static_cast<int64_t>(notAfter) - now <= static_cast<int64_t>(warningDays) * 86400)
    return CertValidity::ExpiresSoon;
  return CertValidity::Valid;
}

// Valid, and any value outside the enumeration, both fall through to the valid key.
const char* ValidityKey(CertValidity state) {
  switch (state) {
    case CertValidity::NotYetValid:
      return "IDS_STATE_NOT_YET_VALID";
    case CertValidity::ExpiresSoon:
      return "IDS_STATE_EXPIRES_SOON";
    case CertValidity::Expired:
      return "IDS_STATE_EXPIRED";
    case CertValidity::Valid:
      break;
  }
  return "IDS_STATE_VALID";
}

// Empty when the certificate cannot be read, reports an oversized length, or does not parse.
// Unlike IsExpiringSoon, this compares whole seconds in UTC.
std::optional<CertValidity> CertificateValidity(const std::string& reader,
                                                const std::string& container, uint32_t keySpec) {
  std::vector<uint8_t> buffer(CERT_BUFFER_SIZE, 0);
  uint32_t length = CERT_BUFFER_SIZE;
  if (Mw().HC_ReadCert(nullptr, reader.c_str(), container.c_str(), keySpec, buffer.data(),
                       &length) != VR_OK ||
      length > CERT_BUFFER_SIZE) {
    return std::nullopt;
  }
  const auto cert = plat::cert::Certificate::FromDer(buffer.data(), length);
  if (!cert) return std::nullopt;
  uint32_t period = 0;
  Mw().HRGetCertExpiredDays(&period);
  return ValidityAt(cert->NotBeforeUtc(), cert->NotAfterUtc(), plat::CurrentClock().NowUnix(),
                    period);
}

// An empty info text or a zero reported length gives no notice. Text longer than length-1 bytes is
// cut, and strnlen stops at the terminator that copyText writes.
std::string CertificateNoticeText(const std::string& reader) {
  const std::string info = CertInfoText();
  if (info.empty()) return {};
  uint32_t length = 0;
  Mw().HRGetRegCertInfoLen(&length);
  if (length == 0) return {};
  std::vector<char> notice;
  try {
    notice.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    return {};
  }
  BuildCertificateNotice(reader, info, notice.data(), notice.size());
  return std::string(notice.data(), strnlen(notice.data(), notice.size()));
}
