// Which dialogs the services reach: a port a host or test sets comes first,
// then the window system's dialogs the module plugged in, while they can be
// shown, else none (selections cancelled, questions declined, no window).
#include <gtest/gtest.h>

#include "confirm_port.h"
#include "dialog_port.h"
#include "press_button.h"
#include "secure_pin.h"
#include "window_dialogs.h"

namespace {

// The window system's dialogs, shown only while `g_canShow` holds (as the Qt
// ones need an application and, for selections, its GUI thread).
bool g_canShow = false;
opalgate::ScriptedDialogPort g_windowDialogs;
opalgate::ScriptedConfirmPort g_windowConfirm;
opalgate::ScriptedPressButtonUi g_windowPressButton;

opalgate::WindowDialogs windowSources() {
  opalgate::WindowDialogs sources;
  sources.dialogs = []() -> opalgate::DialogPort* {
    return g_canShow ? &g_windowDialogs : nullptr;
  };
  sources.confirmations = []() -> opalgate::ConfirmPort* {
    return g_canShow ? &g_windowConfirm : nullptr;
  };
  sources.pressButton = []() -> opalgate::PressButtonUi* {
    return g_canShow ? &g_windowPressButton : nullptr;
  };
  return sources;
}

enum class Answer { Set, Window, None };

TEST(WindowDialogs, SetPortFirstThenTheWindowsWhileTheyCanShowElseNone) {
  struct Case {
    const char* name;
    bool setPorts;
    bool plugged;
    bool canShow;
    Answer expected;
  } cases[] = {
      {"nothing plugged in", false, false, true, Answer::None},
      {"window dialogs that can show", false, true, true, Answer::Window},
      {"window dialogs that cannot show now", false, true, false, Answer::None},
      {"a set port over window dialogs", true, true, true, Answer::Set},
      {"a set port without window dialogs", true, false, false, Answer::Set},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opalgate::ScriptedDialogPort setDialogs;
    opalgate::ScriptedConfirmPort setConfirm;
    opalgate::ScriptedPressButtonUi setPressButton;
    g_canShow = c.canShow;
    opalgate::SetWindowDialogs(c.plugged ? windowSources() : opalgate::WindowDialogs{});
    if (c.setPorts) {
      opalgate::SetDialogPort(&setDialogs);
      opalgate::SetConfirmPort(&setConfirm);
      opalgate::SetPressButtonUi(&setPressButton);
    }

    opalgate::DialogPort& dialogs = opalgate::Dialogs();
    opalgate::ConfirmPort& confirm = opalgate::Confirmations();
    opalgate::PressButtonUi& pressButton = opalgate::PressButtonDialogs();
    switch (c.expected) {
      case Answer::Set:
        EXPECT_EQ(&dialogs, &setDialogs);
        EXPECT_EQ(&confirm, &setConfirm);
        EXPECT_EQ(&pressButton, &setPressButton);
        break;
      case Answer::Window:
        EXPECT_EQ(&dialogs, &g_windowDialogs);
        EXPECT_EQ(&confirm, &g_windowConfirm);
        EXPECT_EQ(&pressButton, &g_windowPressButton);
        break;
      case Answer::None: {
        EXPECT_NE(&dialogs, &g_windowDialogs);
        EXPECT_NE(&confirm, &g_windowConfirm);
        EXPECT_NE(&pressButton, &g_windowPressButton);
        // Nothing can be asked: every question ends as Cancel.
        EXPECT_EQ(dialogs.ChooseToken({{"Alpha", "Reader A", "KSA0001"}}), std::nullopt);
        opalgate::SecurePinBlock block{};
        EXPECT_FALSE(dialogs.EnterPin(6, 16, block));
        EXPECT_EQ(dialogs.SelectCertificate({}, nullptr), std::nullopt);
        EXPECT_FALSE(confirm.Confirm("Erase?", "Confirm"));
        EXPECT_EQ(pressButton.Open({"t", ""}), nullptr);
        break;
      }
    }
    opalgate::SetDialogPort(nullptr);
    opalgate::SetConfirmPort(nullptr);
    opalgate::SetPressButtonUi(nullptr);
  }
  opalgate::SetWindowDialogs({});
  EXPECT_EQ(g_windowDialogs.ChooseTokenCalls(), 0) << "the window dialogs were never asked";
}

}  // namespace
