// Kestrand's application object and composition root: binds the vendor
// libraries, reads the start-up values, selects the language, keeps to one
// instance per user, then builds the hidden main frame, its device view with
// the pages, the certificate notice and the bank sites, and connects them.
// This file and the frame itself are the only ones that know the frame.
#pragma once

#include <QStringList>
#include <memory>
#include <string>
#include <thread>

#include "main_frame.h"
#include "middleware_table.h"
#include "single_instance.h"

class CBankSites;
class CKestrandView;
class CPropertyPage;
class IDeviceView;

// The message of a start refused for a library that does not load or lacks
// an entry point, in the system's language: from the middleware when it
// loaded, else from the language files in `langFolders`, else English.
std::string StartRefusalText(const BindingProblem& problem, const QStringList& langFolders);
// Where the language files travel with the modules: beside the program (the
// build) and in the installed module folder.
QStringList StartLanguageFolders();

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
  // The frame's content (owned by the frame); null before InitInstance.
  CKestrandView* View() const { return view_; }
  CBankSites* Sites() const { return sites_.get(); }
  SingleInstance* Instance() const { return instance_.get(); }
  const CKestrandDoc& Doc() const { return doc_; }
  // Exit status after InitInstance returned zero: handing over to the first
  // Kestrand is a success, every other refusal to start is a failure.
  int StartFailureStatus() const { return secondInstance_ ? 0 : 1; }

  // Handed to the frame's popup (tests drive them).
  ITimerHost* popupTimers = nullptr;
  INoticeService* notices = nullptr;

 private:
  // The frame with everything it hosts and talks to; false when a part
  // refused to be created.
  bool buildFrame();

  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<CMainFrame> frame_;
  CKestrandView* view_ = nullptr;
  // The frame's browser watch: ExitInstance destroys it after the frame.
  std::unique_ptr<CBankSites> sites_;
  CKestrandDoc doc_;
  bool secondInstance_ = false;
  bool bound_ = false;
  // Lists the PKCS#11 module in the browsers' NSS databases: modutil takes a
  // while, so the tray does not wait for it.
  std::thread pkcs11Registration_;
};

// The connections the composition root makes, one per part, so that a test
// or tool that builds some of the parts itself wires them the same way.
// Puts the device view, with the pages of other folders (either may be
// null), into `frame` before its Create() and connects them; null when the
// view cannot be created.
CKestrandView* AttachDeviceView(CMainFrame& frame, std::unique_ptr<CPropertyPage> certPage,
                                std::unique_ptr<CPropertyPage> webSetPage);
// The frame's device-change, refresh and PIN-page signals to the view; the
// view lives as long as the frame.
void ConnectDeviceView(CMainFrame& frame, IDeviceView& view);
// WM_SHOW_NOTICE 3 answered with the certificate notice.
void ConnectCertificateNotice(CMainFrame& frame);
// The bank-site messages to the sites, the sites as the frame's browser
// watch, and the sites' requests back to the frame.
void ConnectBankSites(CMainFrame& frame, CBankSites& sites);
