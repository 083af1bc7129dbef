// Kestrand's application object: binds the vendor libraries, reads the
// start-up values, selects the language, keeps to one instance per user and
// creates the hidden main frame.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "main_frame.h"
#include "single_instance.h"

// The document holds no data; its title is the application title.
// Installs Qt's own texts (standard buttons) in the language the middleware
// has selected.
void InstallQtTextsOfInterfaceLanguage();

class CKestrandDoc {
 public:
  bool OnNewDocument();
  void Serialize() {}
  const std::string& Title() const { return title_; }

 private:
  std::string title_;
};

class CKestrandApp {
 public:
  CKestrandApp();
  ~CKestrandApp();
  // Non-zero: run the event loop. Zero: end the process.
  int InitInstance();
  // Destroys the frame if it still exists, then frees the libraries.
  int ExitInstance();

  CMainFrame* Frame() const { return frame_.get(); }
  SingleInstance* Instance() const { return instance_.get(); }
  const CKestrandDoc& Doc() const { return doc_; }
  // True when InitInstance ended because another Kestrand runs.
  bool WasSecondInstance() const { return secondInstance_; }
  // Exit status after InitInstance returned zero: handing over to the first
  // Kestrand is a success, every other refusal to start is a failure.
  int StartFailureStatus() const { return secondInstance_ ? 0 : 1; }

  // Handed to the frame's popup (tests drive them).
  ITimerHost* popupTimers = nullptr;
  INoticeService* notices = nullptr;

 private:
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<CMainFrame> frame_;
  CKestrandDoc doc_;
  bool secondInstance_ = false;
  bool bound_ = false;
  // Lists the PKCS#11 module in the browsers' NSS databases: modutil takes a
  // while, so the tray does not wait for it.
  std::thread pkcs11Registration_;
};
