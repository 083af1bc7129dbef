#include "cert_expiry.h"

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

const char* const kExpiryWarningFormat = "KEY插入，您证书的快要到期。\n截止日期为%d年%d月%d日。";
const char* const kOutOfMemoryText = "内存不足";

namespace {

void copyText(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

int ReadCertificateExpiry(const char* containerName, uint32_t keyFlags,
                          plat::cert::SystemTime& expiry) {
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(CERT_BUFFER_SIZE, 0);
  } catch (const std::bad_alloc&) {
    MessageBoxRequest box;
    box.text = kOutOfMemoryText;
    box.caption = AppTitle();
    box.icon = MbIcon::Error;
    MessageBoxes().Show(box);
    return -1;
  }
  // A record with neither key pair names no certificate to read.
  const uint32_t keySpec = KeySpecFor(keyFlags);
  if (keySpec == 0) return -2;
  const std::string device = CurrentDeviceName();
  uint32_t length = CERT_BUFFER_SIZE;
  if (Mw().HC_ReadCert(nullptr, device.c_str(), containerName ? containerName : "", keySpec,
                       buffer.data(), &length) != VR_OK) {
    return -2;
  }
  // Never trust a length beyond the buffer we handed over.
  if (length > CERT_BUFFER_SIZE) return -3;
  const auto cert = plat::cert::Certificate::FromDer(buffer.data(), length);
  if (!cert) return -3;
  expiry = plat::cert::LocalTime(cert->NotAfterUtc());
  return 0;
}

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

void BuildCertificateNotice(const std::string& certInfo, char* notice, size_t size) {
  copyText(certInfo, notice, size);
  const auto list = ReadContainerList(CurrentDeviceName());
  if (!list) return;
  for (size_t i = 0; i < CSPCTRL_SLOT_COUNT; ++i) {
    const ContainerRecord record = ReadContainerRecord(*list, i);
    if (record.inUse == 0) continue;
    plat::cert::SystemTime expiry;
    if (ReadCertificateExpiry(record.name.c_str(), record.keyFlags, expiry) != 0) return;
    if (IsExpiringSoon(expiry)) {
      char warning[256] = {};
      std::snprintf(warning, sizeof warning, kExpiryWarningFormat, expiry.year, expiry.month,
                    expiry.day);
      copyText(warning, notice, size);
      return;
    }
  }
}

std::string CertificateNoticeText() {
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
  BuildCertificateNotice(info, notice.data(), notice.size());
  return std::string(notice.data(), strnlen(notice.data(), notice.size()));
}
