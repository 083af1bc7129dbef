// The browser Kestrand opens the bank sites in. It starts the browser itself
// (Chromium unless a setting names another executable) with a profile folder
// of its own, so an address never goes to a browser the holder already runs,
// and lists and closes its windows through the DevTools protocol over a
// private pipe (never an open port).
//
// The browser is the holder's and outlives Kestrand: it runs in a session of
// its own, and kestrand-browser-keeper (beside the program) holds a copy of
// the pipe, since Chromium ends when its pipe closes. A later Kestrand gets
// the pipe back from the keeper through a socket in the user's private
// folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct BrowserWindow {
  std::string id;   // the DevTools target id
  std::string url;  // its address as the browser reports it
};

class IBrowser {
 public:
  virtual ~IBrowser() = default;
  // Opens `address` in a window of its own; not awaited, failures ignored.
  virtual void Open(const std::string& address) = 0;
  // The open page windows in the browser's own order.
  virtual std::vector<BrowserWindow> Windows() = 0;
  virtual void Close(const BrowserWindow& window) = 0;
  // Collects a browser that has ended (called from the watch tick).
  virtual void Reap() {}
  // Whether a browser we started is still to be collected.
  virtual bool Running() const { return false; }
};

struct BrowserConfig {
  std::string executable = "/usr/bin/chromium";
  // Options placed after Kestrand's own, before the address.
  std::vector<std::string> extraOptions;
  std::string profileDir;  // empty: <user data>/browser-profile
  std::chrono::milliseconds replyTimeout{5000};

  // The executable named by [Browser] "Path" of URLSet.ini, else Chromium.
  static BrowserConfig FromSettings(const std::string& urlSetFile);
};

// The argument vector that starts the browser for `address`: the executable,
// the browser's options, "--" and the address as one final argument.
std::vector<std::string> BrowserArguments(const BrowserConfig& config,
                                          const std::string& profileDir,
                                          const std::string& address);

class ChromiumBrowser : public IBrowser {
 public:
  explicit ChromiumBrowser(BrowserConfig config);
  ~ChromiumBrowser() override;
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  void Open(const std::string& address) override;
  std::vector<BrowserWindow> Windows() override;
  void Close(const BrowserWindow& window) override;
  void Reap() override;

  bool Running() const override { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  const BrowserConfig& Config() const { return config_; }
  // Ends the browser (tests).
  void Terminate();
  // Lets go of the browser as Kestrand's exit does: it keeps running.
  void Detach() { reset(); }
  // Where the keeper of this profile's browser listens.
  std::string KeeperSocket() const;

 private:
  bool launch(const std::string& address);
  void startKeeper();
  // Takes over the pipe of a browser a previous Kestrand started.
  bool attach();
  bool send(const std::string& method, const std::string& paramsJson, int64_t& id);
  // Waits for the reply to `id`; other messages are dropped. Empty on
  // timeout or when the browser went away.
  std::string await(int64_t id);
  void drain();
  void reset();

  BrowserConfig config_;
  pid_t pid_ = -1;
  bool child_ = false;  // pid_ is ours to wait for
  pid_t keeperPid_ = -1;
  int fd_ = -1;    // our end of the pipe
  int life_ = -1;  // our end of the keeper's connection: closing it detaches
  int64_t nextId_ = 1;
  std::string inbox_;
};
