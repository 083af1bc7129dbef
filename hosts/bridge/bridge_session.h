// The host's side of the protocol: the handshake, the page connections with
// their origins, and the calls, run one at a time.
//
// Threads: Receive runs on the thread that reads the input and answers at
// once whatever needs no control (the handshake, opening, refusals, checks,
// "busy"); RunPending runs on the GUI thread, where the control's objects are
// created, called and released, so that their dialogs work. A call may show
// a modal dialog whose event loop calls RunPending again: that returns at
// once and the waiting calls keep waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge_log.h"
#include "bridge_message.h"
#include "frame_codec.h"
#include "origin_policy.h"
#include "pin_guard.h"

namespace opalgate::bridge {

// The control object's calls for the page's sign-in and signature
// (IOpalgateWeb); statuses as there.
class WebControl {
 public:
  struct Outcome {
    long status = 6;    // kWebTokenError
    std::string value;  // a certificate or a signature, Base64
    int retriesLeft = -1;
  };
  virtual ~WebControl() = default;
  virtual void SetLanguage(const std::string& tag) = 0;
  virtual Outcome ChooseCertificate() = 0;
  virtual Outcome RetriesFor(const std::string& certificate) = 0;
  virtual Outcome Sign(const std::string& certificate, const std::string& hashFunction,
                       const std::string& padding, const std::string& digest, long purpose) = 0;
  // Closes the dialog the object shows now; its call ends "aborted".
  virtual void Abort() = 0;
};

// One control object, serving one page connection.
class BridgeControl {
 public:
  virtual ~BridgeControl() = default;
  virtual client::CallResult Call(const MethodInfo& method,
                                  const std::vector<client::Arg>& args) = 0;
  // How many attempts of each token's PIN its page must leave to the holder.
  virtual void KeepPinAttempts(int /*attempts*/) {}
  // What the control reported of PIN comparisons since the last time asked.
  virtual PinReport TakePinReport() { return {}; }
  // Null when the control has no IOpalgateWeb.
  virtual WebControl* Web() { return nullptr; }
};

class ControlMaker {
 public:
  virtual ~ControlMaker() = default;
  // A new object for a page of `origin`, which it can read from its site;
  // null with the reason in `error` when the module cannot be loaded or the
  // object cannot be created.
  virtual std::unique_ptr<BridgeControl> Create(const std::string& origin, std::string* error) = 0;
};

// Calls beyond this many waiting are answered "busy".
inline constexpr size_t kMaxWaitingCalls = 32;

class Session {
 public:
  using Sender = std::function<void(const std::string& message)>;
  // The policy in force, asked at each "open" so that a changed settings file
  // counts from the next connection on.
  using PolicySource = std::function<OriginPolicy()>;

  Session(ControlMaker& maker, PolicySource policy, Sender send, BridgeLog* log = nullptr);
  // Releases every control object: on the GUI thread, after the last RunPending.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Any thread: one frame of the input.
  void Receive(const Frame& frame);
  // GUI thread: runs the waiting calls in arrival order and releases the
  // objects of closed connections.
  void RunPending();

  // Told (on the GUI thread) when a page's call was refused because only
  // the token's last attempts are left.
  using HolderNotice = std::function<void(const std::string& origin, int retriesLeft)>;
  // Before the first call: how PIN-bearing calls of pages are paced.
  void GuardPins(PinGuardSettings settings, PinGuard::Clock clock = {}, HolderNotice notice = {});

  // How work reaches the GUI thread from the input's thread (to close a
  // dialog); without one it runs where it is asked.
  using GuiPoster = std::function<void(std::function<void()>)>;
  void PostToGui(GuiPoster poster) { poster_ = std::move(poster); }
  // Any thread: the browser is gone; the call that runs closes its dialog.
  void AbortRunning();

  // The handshake failed: the host answers nothing more and ends.
  bool Ended() const;
  size_t Waiting() const;
  // GUI thread: a call is running (its dialogs' event loops included).
  bool Running() const { return running_; }

 private:
  struct Connection {
    int64_t conn = 0;
    std::string origin;
    bool allowed = false;
    std::unique_ptr<BridgeControl> control;  // GUI thread only
  };
  struct Job {
    std::shared_ptr<Connection> connection;
    CallMessage call;
    std::optional<WebCallMessage> web;  // set for a call of web_calls.h
  };

  void receiveMessage(const std::string& text);
  void handle(const HelloMessage& m);
  void handle(const OpenMessage& m);
  void handle(CallMessage& m);
  void handle(const CloseMessage& m);
  void handle(const WebCallMessage& m);
  void handle(const AbortMessage& m);
  // Under the lock: closes the dialog of the running call when `pick` says so.
  void abortRunningIf(const std::function<bool(const Connection&, int64_t id)>& pick);
  // web_session.cpp
  void runWebJob(Connection& c, const WebCallMessage& call);
  std::string webStatus(const Connection& c, const WebCallMessage& call);
  void handle(const BadMessage& m);
  void runJob(Job& job);
  // Whether the origin has waited long enough; answers the page when not.
  bool pinCallMayRun(Connection& c, const CallMessage& call);
  void log(const std::string& event);

  ControlMaker& maker_;
  PolicySource policy_;
  Sender send_;
  BridgeLog* log_;

  mutable std::mutex mutex_;
  bool greeted_ = false;
  bool ended_ = false;
  std::map<int64_t, std::shared_ptr<Connection>> connections_;
  std::deque<Job> waiting_;
  // Closed connections whose objects the GUI thread still has to release.
  std::vector<std::shared_ptr<Connection>> closed_;
  bool running_ = false;  // GUI thread only
  // The call that runs now (guarded by mutex_), so that an abort, a close or
  // the input's end can close its dialog.
  std::shared_ptr<Connection> runningConnection_;
  int64_t runningId_ = 0;
  GuiPoster poster_;
  PinGuard pins_;  // GUI thread only
  HolderNotice notice_;
};

}  // namespace opalgate::bridge
