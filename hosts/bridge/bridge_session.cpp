/*
 * Takes decoded frames from the reader thread and runs the page's calls on the thread that calls
 * RunPending. Receive, under mutex_, enforces the hello handshake, keeps connections by conn
 * number with the policy's verdict on their origin, and queues allowed calls in waiting_ up to
 * kMaxWaitingCalls. RunPending takes one job at a time, creates the connection's control at its
 * first call, applies the PIN guard and sends one reply. Aborts and closes remove waiting jobs and
 * ask the running call's control to close its dialogs through the poster. Closed connections wait
 * in closed_ until RunPending releases them outside the lock.
 */
#include "bridge_session.h"

#include <utility>

namespace opalgate::bridge {

Session::Session(ControlMaker& maker, PolicySource policy, Sender send, BridgeLog* log)
    : maker_(maker), policy_(std::move(policy)), send_(std::move(send)), log_(log) {}

// Drops the queue's, the map's and the closed list's references to the connections under the lock.
// This releases each connection and its control that nothing else still holds.
Session::~Session() {
  std::lock_guard lock(mutex_);
  waiting_.clear();
  connections_.clear();
  closed_.clear();
}

bool Session::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

size_t Session::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Session::log(const std::string& event) {
  if (log_) log_->Write(event);
}

// Called on the reader thread. Once the session has ended, every frame is dropped without an
// answer. Framing errors reply with no conn or id, because no message text could be read.
void Session::Receive(const Frame& frame) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  switch (frame.kind) {
    case Frame::Kind::Message:
      receiveMessage(frame.body);
      return;
    case Frame::Kind::Oversized:
      log("bad-message: oversized");
      send_(ErrorReply(errors::kBadMessage, "a message of " + std::to_string(frame.length) +
                                                " bytes is larger than " +
                                                std::to_string(kMaxMessageBytes)));
      return;
    case Frame::Kind::BadUtf8:
      log("bad-message: not UTF-8");
      send_(ErrorReply(errors::kBadMessage, "a message is not valid UTF-8"));
      return;
    case Frame::Kind::Truncated:
      log("bad-message: truncated");
      send_(ErrorReply(errors::kBadMessage, "the input ended inside a message"));
      return;
  }
}

void Session::receiveMessage(const std::string& text) {
  Message message = DecodeMessage(text);
  // Before the hello, only text that is not JSON passes; it gets an ordinary bad-message reply.
  // Any other first message, even a well-formed call or a BadMessage from valid JSON, ends the
  // session and drops every queued call.
  if (!greeted_ && !std::holds_alternative<HelloMessage>(message)) {
    const auto* bad = std::get_if<BadMessage>(&message);
    if (!bad || !bad->notJson) {
      // Whatever speaks first without our greeting is not our worker.
      log("handshake: the first message is no hello");
      send_(ErrorReply(errors::kVersion, "the first message must be hello with version " +
                                             std::to_string(kProtocolVersion)));
      ended_ = true;
      waiting_.clear();
      return;
    }
  }
  std::visit([this](auto& m) { handle(m); }, message);
}

void Session::handle(const HelloMessage& m) {
  // A missing version compares unequal to 1 and is refused just like version 2. A refused hello
  // ends the session even after an earlier good hello.
  if (m.version != kProtocolVersion) {
    log("handshake: version " + (m.version ? std::to_string(*m.version) : std::string("none")) +
        " refused");
    send_(ErrorReply(errors::kVersion,
                     "this host speaks protocol version " + std::to_string(kProtocolVersion)));
    ended_ = true;
    waiting_.clear();
    return;
  }
  // A repeated hello with the right version is answered again but logged only once.
  if (!greeted_) log("handshake: version 1");
  greeted_ = true;
  send_(HelloReply());
}

void Session::handle(const OpenMessage& m) {
  const std::string conn = "conn " + std::to_string(m.conn);
  // A duplicate conn is refused, and the connection already open stays as it was.
  if (connections_.count(m.conn)) {
    send_(ErrorReply(errors::kBadMessage,
                     "connection " + std::to_string(m.conn) + " is already open", m.conn));
    return;
  }
  auto c = std::make_shared<Connection>();
  c->conn = m.conn;
  c->origin = m.origin;
  // policy_ is asked anew at each open, so a change in its source applies to later opens. The
  // verdict then holds for the whole life of the connection.
  c->allowed = policy_().Allows(m.origin);
  connections_[m.conn] = c;
  // The origin is the browser's own report of the page, never the page's text.
  log(conn + " open " + m.origin + (c->allowed ? " allowed" : " refused"));
  // A refused connection still stays in connections_. Its later calls therefore get origin-refused
  // instead of "not open", and status() can still answer it.
  if (c->allowed)
    send_(OpenedReply(m.conn));
  else
    send_(ErrorReply(errors::kOriginRefused, "origin " + m.origin + " may not use the token",
                     m.conn));
}

void Session::handle(CallMessage& m) {
  auto it = connections_.find(m.conn);
  if (it == connections_.end()) {
    send_(ErrorReply(errors::kBadMessage, "connection " + std::to_string(m.conn) + " is not open",
                     m.conn, m.id));
    return;
  }
  const std::shared_ptr<Connection>& c = it->second;
  if (!c->allowed) {
    log("conn " + std::to_string(m.conn) + " call " + m.method->name + " refused");
    send_(ErrorReply(errors::kOriginRefused, "origin " + c->origin + " may not use the token",
                     m.conn, m.id));
    return;
  }
  // Only waiting calls count toward the limit; the call that is running does not.
  if (waiting_.size() >= kMaxWaitingCalls) {
    log("conn " + std::to_string(m.conn) + " call " + m.method->name + " busy");
    send_(ErrorReply(errors::kBusy, std::to_string(kMaxWaitingCalls) + " calls are already waiting",
                     m.conn, m.id));
    return;
  }
  // `web` left empty marks a job as a control call for RunPending.
  waiting_.push_back({c, std::move(m), std::nullopt});
}

void Session::handle(const WebCallMessage& m) {
  auto it = connections_.find(m.conn);
  if (it == connections_.end()) {
    send_(ErrorReply(errors::kBadMessage, "connection " + std::to_string(m.conn) + " is not open",
                     m.conn, m.id));
    return;
  }
  const std::shared_ptr<Connection>& c = it->second;
  // status() answers a refused page too: it says whether the page may call.
  if (m.method == "status") {
    send_(webStatus(*c, m));
    return;
  }
  if (!c->allowed) {
    log("conn " + std::to_string(m.conn) + " call " + m.method + " refused");
    send_(ErrorReply(errors::kOriginRefused, "origin " + c->origin + " may not use the token",
                     m.conn, m.id));
    return;
  }
  if (waiting_.size() >= kMaxWaitingCalls) {
    log("conn " + std::to_string(m.conn) + " call " + m.method + " busy");
    send_(ErrorReply(errors::kBusy, std::to_string(kMaxWaitingCalls) + " calls are already waiting",
                     m.conn, m.id));
    return;
  }
  // A web job carries a CallMessage with only conn and id set. This lets abort matching and
  // runningId_ use job.call.id for both kinds of job.
  Job job{c, CallMessage{}, m};
  job.call.conn = m.conn;
  job.call.id = m.id;
  waiting_.push_back(std::move(job));
}

// Called with mutex_ held. The close work is posted instead of being run here: it takes the lock
// itself and checks again that the same connection and id are still running, because by then the
// call may have finished and another may have started. Without a poster, Abort is called at once.
void Session::abortRunningIf(const std::function<bool(const Connection&, int64_t)>& pick) {
  if (!runningConnection_ || !pick(*runningConnection_, runningId_)) return;
  std::shared_ptr<Connection> c = runningConnection_;
  const int64_t id = runningId_;
  auto close = [this, c, id] {
    // On the GUI thread: the call may have ended meanwhile.
    {
      std::lock_guard lock(mutex_);
      if (runningConnection_ != c || runningId_ != id) return;
    }
    if (c->control && c->control->Web()) {
      log("conn " + std::to_string(c->conn) + " call " + std::to_string(id) + " dialogs closed");
      c->control->Web()->Abort();
    }
  };
  if (poster_) {
    poster_(close);
  } else if (c->control && c->control->Web()) {
    c->control->Web()->Abort();  // callable from any thread
  }
}

// Picks the running call, whatever its connection, for example when the input has ended.
void Session::AbortRunning() {
  std::lock_guard lock(mutex_);
  abortRunningIf([](const Connection&, int64_t) { return true; });
}

void Session::handle(const AbortMessage& m) {
  // A matching waiting call is removed with no reply. Only when none matched is the running call
  // considered, and an id that matches neither is ignored.
  const size_t before = waiting_.size();
  std::erase_if(waiting_, [&](const Job& job) {
    return job.connection->conn == m.conn && job.call.id == m.id;
  });
  if (waiting_.size() != before) {
    log("conn " + std::to_string(m.conn) + " call " + std::to_string(m.id) + " aborted waiting");
    return;  // the page has given up on it: no answer
  }
  abortRunningIf([&](const Connection& c, int64_t id) { return c.conn == m.conn && id == m.id; });
}

void Session::handle(const CloseMessage& m) {
  auto it = connections_.find(m.conn);
  if (it == connections_.end())
    return;  // closing twice, or after a refused open's reply was lost: nothing to do
  log("conn " + std::to_string(m.conn) + " close");
  // A dialog the page's call shows closes with it.
  abortRunningIf([&](const Connection& c, int64_t) { return c.conn == m.conn; });
  // Its waiting calls go unanswered: the page is gone.
  std::erase_if(waiting_, [&](const Job& job) { return job.connection == it->second; });
  closed_.push_back(std::move(it->second));
  connections_.erase(it);
}

void Session::handle(const BadMessage& m) {
  log("bad-message");
  send_(ErrorReply(errors::kBadMessage, m.text, m.conn, m.id));
}

void Session::RunPending() {
  // A dialog's nested event loop can deliver another pump. Returning here keeps one call from
  // starting inside another.
  if (running_) return;  // from a dialog's event loop inside a call
  running_ = true;
  for (;;) {
    std::vector<std::shared_ptr<Connection>> release;
    std::optional<Job> job;
    {
      std::lock_guard lock(mutex_);
      release.swap(closed_);
      // After the session has ended, no new job starts, but closed connections are still released.
      if (!waiting_.empty() && !ended_) {
        job = std::move(waiting_.front());
        waiting_.pop_front();
        runningConnection_ = job->connection;
        runningId_ = job->call.id;
      }
    }
    release.clear();  // their objects are released here, on this thread, outside the lock
    if (!job) break;
    if (job->web)
      runWebJob(*job->connection, *job->web);
    else
      runJob(*job);
    // runningConnection_ is reset under the lock, so a close posted for this call that runs later
    // finds no match and does nothing.
    std::lock_guard lock(mutex_);
    runningConnection_.reset();
  }
  running_ = false;
}

void Session::GuardPins(PinGuardSettings settings, PinGuard::Clock clock, HolderNotice notice) {
  pins_ = PinGuard(settings, std::move(clock));
  notice_ = std::move(notice);
}

// For example, with WaitLeft at 1500 for this origin, the page gets pin-wait saying "wait 1500 ms
// before the next PIN", and the control is not called.
bool Session::pinCallMayRun(Connection& c, const CallMessage& call) {
  const int64_t wait = pins_.WaitLeft(c.origin);
  if (wait <= 0) return true;
  log("conn " + std::to_string(call.conn) + " call " + call.method->name +
      " refused: " + errors::kPinWait);
  send_(ErrorReply(errors::kPinWait,
                   "a wrong PIN was given from this origin: wait " + std::to_string(wait) +
                       " ms before the next PIN",
                   call.conn, call.id));
  return false;
}

void Session::runJob(Job& job) {
  Connection& c = *job.connection;
  const CallMessage& call = job.call;
  const std::string conn = "conn " + std::to_string(call.conn);
  // The control is made at the connection's first call, not at the open. If creation fails, this
  // call is answered with the error and control stays null, so the next call tries again.
  if (!c.control) {
    std::string error;
    c.control = maker_.Create(c.origin, &error);
    if (!c.control) {
      log(conn + " control: " + error);
      send_(ErrorReply(errors::kControl, error, call.conn, call.id));
      return;
    }
    c.control->KeepPinAttempts(pins_.Settings().keepAttempts);
    log(conn + " control created");
  }
  // The language is set before every call, so each call uses its own lang.
  if (WebControl* web = c.control->Web()) web->SetLanguage(call.lang);
  // The method's own description says whether the token may compare a PIN.
  const bool pin = call.method->ComparesPin();
  if (pin && !pinCallMayRun(c, call)) return;
  const client::CallResult result = c.control->Call(*call.method, call.args);
  log(conn + " call " + call.method->name + " hr=" + client::FormatHResult(result.hr));
  const PinReport report = c.control->TakePinReport();
  // The guard hears about every PIN-comparing call, and about any other call whose report shows a
  // PIN outcome. Success means an hr of exactly S_OK.
  if (pin || report.right || report.wrong || report.keptWith)
    pins_.Answered(c.origin, report, result.hr == S_OK);
  // When the control reports keptWith, the page gets pin-last-attempt instead of the result, and
  // notice_ tells the holder with the count.
  if (report.keptWith) {
    log(conn + " call " + call.method->name + " refused: " + errors::kPinLastAttempt);
    send_(ErrorReply(errors::kPinLastAttempt,
                     "the token has " + std::to_string(*report.keptWith) +
                         " PIN attempts left; only the holder may use them, outside the page",
                     call.conn, call.id));
    if (notice_) notice_(c.origin, *report.keptWith);
    return;
  }
  std::string reply = ResultReply(call.conn, call.id, result);
  // A reply that would exceed kMaxMessageBytes is replaced by a control error. This way no frame
  // larger than the limit is sent.
  if (reply.size() > kMaxMessageBytes)
    reply = ErrorReply(errors::kControl,
                       "the result is larger than " + std::to_string(kMaxMessageBytes) + " bytes",
                       call.conn, call.id);
  send_(reply);
}

}  // namespace opalgate::bridge
