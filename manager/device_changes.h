// Kestrand's reaction to tokens coming and going. The reader library calls
// OnTokenInserted/OnTokenRemoved, possibly on a thread of its own; they hold
// the device lock for their whole run and reach the windows only through the
// sink, which posts to the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// What the device handling needs from the main window. Every call may come
// from the reader library's thread.
class IDeviceSink {
 public:
  virtual ~IDeviceSink() = default;
  // Posts a private message; `name` travels with it.
  virtual void Post(int message, uintptr_t wParam, const std::string& name) = 0;
  virtual void AddDeviceIcon() = 0;     // tray icon 145
  virtual void RemoveDeviceIcon() = 0;  // tray icon 145
  // After a PIN-tag tip (user-interface thread): find the window titled with
  // the application title, show and activate it and turn to the PIN page of
  // the token in `reader`.
  virtual void ActivateForPinPage(const std::string& reader) = 0;
};

void SetDeviceSink(IDeviceSink* sink);

// Lists the readers, handles tokens already present as insertions and
// registers both callbacks for every reader. Returns 0 or the failing code.
// May run on any one thread while the user-interface thread goes on.
uint32_t SetUpDevices();
// Frees the reader list and the certificate-information buffer.
void ReleaseDeviceBuffers();

// Callbacks given to BXSetDevChgFunc; the context is the reader name.
uint32_t OnTokenInserted(void* context);
uint32_t OnTokenRemoved(void* context);
// The insertion steps for the token in reader `name`; `settle`: first wait
// 200 ms for a token just put in (set-up passes false for the tokens that
// were already present when it ran).
uint32_t HandleInsertion(const char* name, bool settle);

int ProcessInsertion(const char* name);
int ProcessRemoval(const char* name);
void ClearSslState();

// On WM_DEVICES_CHANGED for the token in reader `name`: reminds the holder,
// once per insertion of a token (known by its key serial), to change a PIN
// that was never changed. A reader whose token has gone is not checked, and
// a reminder waiting for a token that has gone is dropped.
void CheckPinTag(const char* name);
// Shows a box (through `show`) between the reminders, never beside one:
// at once, or after the reminder on screen (user-interface thread).
void ShowBetweenReminders(const std::function<void()>& show);

// What Kestrand read of the token in a reader when it was accepted: its
// label and key serial. Kept after the token goes, so a removal notice can
// still name it; replaced by the next token in that reader.
struct TokenIdentity {
  std::string label;
  std::string serial;
  int32_t userPinRetries = -1;  // the user-PIN attempts left last seen; -1 unknown
};
TokenIdentity TokenInReader(const std::string& reader);
// After a rename: the token in `reader` is named by its new label.
void SetTokenLabel(const std::string& reader, const std::string& label);
// Whether the token accepted in `reader` with this key serial is still in.
bool TokenStillIn(const std::string& reader, const std::string& serial);
// How notices name a token: its label, "label (reader)" while another token
// in has the same label, or the reader alone when the token has no label.
std::string TokenDisplayName(const std::string& reader);
// The line that names the token in a notice ("MainFrm"/"IDS_TOKEN_NAMED").
std::string TokenNoticeLine(const std::string& reader);

// The reader list (multi-string) as last filled; read by the browser watch.
std::string ReaderListCopy();
// Whether the certificate-information buffer exists (absent after a failed
// set-up) and its size.
size_t CertInfoBufferSize();
// The certificate-information text the last publication left (up to its
// first NUL); empty when the buffer is absent or holds no text.
std::string CertInfoText();
