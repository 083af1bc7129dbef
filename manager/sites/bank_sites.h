// What the main window does with the bank-site messages, and the browser
// watch of timer 1226: the notice, once per run, after a browser process has
// ended while a token is present.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser.h"
#include "process_watch.h"

class CMainFrame;

class CBankSites {
 public:
  // `urlSetFile` empty: URLSet.ini at its usual place, looked up per message.
  CBankSites(std::unique_ptr<IBrowser> browser, std::unique_ptr<IProcessCounter> counter,
             std::string urlSetFile = {});
  ~CBankSites();

  // WM_BANK_SITES: 1 opens the sites, 2 closes their windows; -1 otherwise.
  int OnBankSites(uintptr_t wParam);
  // WM_CERT_REQUEST_SITE: 1 opens the request address; 2 nothing; -1 otherwise.
  int OnCertRequestSite(uintptr_t wParam);
  // One tick of the browser watch.
  void OnBrowserWatchTick();
  // How long (ms) the following ticks can do nothing; kWatchDone once the
  // notice is behind us and no browser of ours is left to collect.
  int64_t QuietMs() const;
  static constexpr int64_t kWatchDone = -1;

  // Brings the main window to the front (around the notice).
  std::function<void()> bringToFront;
  // Called after the browser was started or asked for a window.
  std::function<void()> onBrowserStarted;

  IBrowser& Browser() { return *browser_; }
  int HighestCount() const { return highest_; }
  bool NoticeDone() const { return noticeDone_; }

 private:
  std::string file() const;
  void open(const std::string& address);
  bool tokenPresent(bool& failed);

  std::unique_ptr<IBrowser> browser_;
  std::unique_ptr<IProcessCounter> counter_;
  std::string file_;
  int highest_ = 0;
  bool noticeDone_ = false;
  std::vector<char> readers_;
};

// Wires the bank sites, the certificate notice and the browser watch into
// the main window. The browser is Chromium, or the one URLSet.ini names,
// unless `config` says otherwise. The frame's hooks keep the result alive.
std::shared_ptr<CBankSites> InstallSiteHooks(CMainFrame& frame,
                                             const BrowserConfig* config = nullptr);
