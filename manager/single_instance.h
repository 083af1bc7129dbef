// One Kestrand per user: a lock file named after the application identifier
// (held with flock for the life of the process) and a local socket on which
// a second start asks the first to show its window.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>

class QLocalServer;

class SingleInstance : public QObject {
 public:
  // `appId` is the identifier text ("AboutDlg"/"IDC_STATIC_APPUUID").
  explicit SingleInstance(const std::string& appId);
  ~SingleInstance() override;

  // True when this process is the first: it holds the lock and listens.
  bool Acquire();
  // Second start: asks the first to show the window titled `title`. Returns
  // true when the request was delivered.
  bool AskFirstToShow(const std::string& title);

  // Called in the first instance with the title a second start asked for.
  std::function<void(const QString& title)> onShowRequest;

 private:
  void onConnection();
  QString lockPath_;
  QString socketPath_;
  int fd_ = -1;
  QLocalServer* server_ = nullptr;
};

// The folder of the per-user lock and socket: <temp>/kestrand-<uid>, made
// private to the user.
std::string InstanceDir();
// The identifier reduced to characters that are safe in a file name.
std::string SafeInstanceName(const std::string& appId);
