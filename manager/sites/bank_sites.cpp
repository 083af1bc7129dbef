#include "bank_sites.h"

#include <cstring>

#include "INI/ini.h"
#include "current_device.h"
#include "middleware_table.h"
#include "platform/profile.h"
#include "ports.h"
#include "site_list.h"
#include "startup_values.h"

CBankSites::CBankSites(std::unique_ptr<IBrowser> browser, std::unique_ptr<IProcessCounter> counter,
                       std::string urlSetFile)
    : browser_(std::move(browser)), counter_(std::move(counter)), file_(std::move(urlSetFile)) {}

CBankSites::~CBankSites() = default;

std::string CBankSites::file() const { return file_.empty() ? UrlSetIniPath().string() : file_; }

void CBankSites::open(const std::string& address) {
  // Only web addresses reach the browser, and only as data.
  if (!IsOpenableAddress(address)) return;
  browser_->Open(address);
  emit BrowserStarted();
}

int CBankSites::OnBankSites(uintptr_t wParam) {
  if (wParam == 1) {
    // A site whose window is open already (a second token, or a restart
    // beside the browser the last Kestrand left running) is not opened on
    // top of it.
    std::vector<std::string> urls;
    const std::vector<std::string> sites = ReadSiteEntries(file());
    if (!sites.empty()) {
      for (const BrowserWindow& w : browser_->Windows()) urls.push_back(w.url);
    }
    for (const std::string& site : sites) {
      if (!SelectWindowsToClose(urls, {site}, 1).empty()) continue;
      open(site);
    }
    return 0;
  }
  if (wParam == 2) {
    const std::vector<BrowserWindow> windows = browser_->Windows();
    if (windows.empty()) return 0;
    std::vector<std::string> urls;
    urls.reserve(windows.size());
    for (const BrowserWindow& w : windows) urls.push_back(w.url);
    const std::vector<std::string> entries = ReadSiteEntries(file());
    for (const size_t i : SelectWindowsToClose(urls, entries)) browser_->Close(windows[i]);
    return 0;
  }
  return -1;
}

int CBankSites::OnCertRequestSite(uintptr_t wParam) {
  if (wParam == 1) {
    char address[1024] = {};
    plat::GetProfileString("REQUEST_CERT", "REQUEST_ADDR", "", address, sizeof address, file());
    if (address[0]) open(address);
    return 0;
  }
  return wParam == 2 ? 0 : -1;
}

// Re-reads the reader list and asks each reader for its state; true as soon
// as one holds a token. `failed` on any failing call.
bool CBankSites::tokenPresent(bool& failed) {
  failed = true;
  const MiddlewareTable& mw = Mw();
  // A list of its own: the shared one is the context of the registered
  // change callbacks and must never move.
  std::lock_guard<std::recursive_mutex> lock(DeviceLock());
  uint32_t length = static_cast<uint32_t>(readers_.size() > 2 ? readers_.size() - 2 : 0);
  uint32_t count = 0;
  VRESULT rc = mw.BXListReaders(readers_.empty() ? nullptr : readers_.data(), &length, &count);
  if (rc != VR_OK || readers_.size() < static_cast<size_t>(length) + 2) {
    // The list grew (or was never read): size it and read again.
    if (mw.BXListReaders(nullptr, &length, &count) != VR_OK) return false;
    readers_.assign(static_cast<size_t>(length) + 2, '\0');
    if (mw.BXListReaders(readers_.data(), &length, &count) != VR_OK) return false;
  }
  // Two spare NULs end the walk even if the list lacks its final empty name.
  readers_[readers_.size() - 1] = readers_[readers_.size() - 2] = '\0';
  for (const char* name = readers_.data(); *name; name += std::strlen(name) + 1) {
    uint32_t state = 0;
    if (mw.BXGetDevState(name, &state) != VR_OK) return false;
    if (state == BX_STATE_PRESENT) {
      failed = false;
      return true;
    }
  }
  failed = false;
  return false;
}

void CBankSites::OnBrowserWatchTick() {
  browser_->Reap();
  const int count = counter_->Count();
  if (count > highest_) highest_ = count;
  if (count >= highest_) return;
  highest_ = count;
  if (noticeDone_) return;
  bool failed = false;
  if (!tokenPresent(failed) || failed) return;
  // Set before the notice: its modal loop keeps the timer ticking, and a
  // second ended process must not stack a second notice on the first.
  noticeDone_ = true;
  if (static_cast<int32_t>(plat::GetProfileInt("IECLOSED_PROMPT", "Prompt", 0, file())) > 0) {
    emit FrontWanted();
    MessageBoxRequest box;
    box.text = LngText("MainFrm", "MV_CLOSEIEWINDOW");
    box.caption = AppTitle();
    box.icon = MbIcon::Question;
    box.buttons = MbButtons::Ok;
    box.systemModal = true;
    MessageBoxes().Show(box);
    emit FrontWanted();
  }
}

int64_t CBankSites::QuietMs() const {
  // The notice comes once per run: after it only our browser needs the tick.
  if (noticeDone_ && !browser_->Running()) return kWatchDone;
  // While the count cannot change the tick changes nothing either.
  return counter_->QuietMs();
}

int64_t CBankSites::Tick() {
  OnBrowserWatchTick();
  return QuietMs();
}

std::unique_ptr<CBankSites> MakeBankSites(const BrowserConfig* given) {
  const BrowserConfig config =
      given ? *given : BrowserConfig::FromSettings(UrlSetIniPath().string());
  auto counter = std::make_unique<BrowserProcessCounter>(config.executable);
  BrowserProcessCounter* counterPtr = counter.get();
  auto sites =
      std::make_unique<CBankSites>(std::make_unique<ChromiumBrowser>(config), std::move(counter));
  // A browser just started is looked for at once, not at the next walk.
  QObject::connect(sites.get(), &CBankSites::BrowserStarted, sites.get(),
                   [counterPtr] { counterPtr->RequestScan(); });
  return sites;
}
