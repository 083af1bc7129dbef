// What the main window does with the bank-site messages, and the browser
// watch of timer 1226: the notice, once per run, after a browser process has
// ended while a token is present. The composition root connects the frame's
// bank-site signals to it and hands it to the frame as its browser watch.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "browser.h"
#include "browser_watch.h"
#include "process_watch.h"

class CBankSites : public QObject, public IBrowserWatch {
  Q_OBJECT

 public:
  // `urlSetFile` empty: URLSet.ini at its usual place, looked up per message.
  CBankSites(std::unique_ptr<IBrowser> browser, std::unique_ptr<IProcessCounter> counter,
             std::string urlSetFile = {});
  ~CBankSites() override;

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
  // IBrowserWatch: one tick, then how long the next ones may be skipped.
  int64_t Tick() override;

  IBrowser& Browser() { return *browser_; }
  int HighestCount() const { return highest_; }
  bool NoticeDone() const { return noticeDone_; }

 signals:
  // Before and after the notice: the main window comes to the front.
  void FrontWanted();
  // The browser was started or asked for a window.
  void BrowserStarted();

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

// The bank sites with the holder's browser and its process counter. The
// browser is Chromium, or the one URLSet.ini names, unless `config` says
// otherwise.
std::unique_ptr<CBankSites> MakeBankSites(const BrowserConfig* config = nullptr);
