// Scripted dialog answers: the answers file's reader, the ports it puts in
// place of the dialogs, and the command-line host answering the control's
// dialogs from --answers on a fake machine with two virtual tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "confirm_port.h"
#include "dialog_port.h"
#include "plain_token.h"
#include "press_button.h"
#include "run_process.h"
#include "scripted_answers.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;
using kstest::RunProcess;
using nlohmann::json;

// The one file sets all five keys, and each key fills its own queue in array order; nulls stay in
// their places as empty answers, so the position of each answer in the file is the order in which
// the dialogs will get them.
TEST(AnswersFile, FillsEveryQueueInOrder) {
  const std::string text = R"({"token": ["Reader B", null], "pin": ["123456", null, "中文"],
      "confirm": [true, false], "certificate": [null, "Alice"], "pressButton": ["wait", "esc"]})";
  opalgate::ScriptedAnswers a;
  std::string error;
  ASSERT_TRUE(opalgate::ParseScriptedAnswers(text, &a, &error)) << error;
  EXPECT_EQ(a.tokens, (std::vector<std::optional<std::string>>{"Reader B", std::nullopt}));
  ASSERT_EQ(a.pins.size(), 3u);
  // The PINs are read through c_str(), so each one must hold text ending in a NUL; the third PIN
  // shows that non-ASCII text is kept as its UTF-8 bytes.
  EXPECT_EQ(std::string(a.pins[0]->c_str()), "123456");
  EXPECT_FALSE(a.pins[1]);
  EXPECT_EQ(std::string(a.pins[2]->c_str()), "中文");
  EXPECT_EQ(a.confirmations, (std::vector<bool>{true, false}));
  EXPECT_EQ(a.certificates, (std::vector<std::optional<std::string>>{std::nullopt, "Alice"}));
  // "wait" is stored as false and "esc" as true, so this queue records whether each prompt is
  // dismissed.
  EXPECT_EQ(a.pressButtonEsc, (std::vector<bool>{false, true}));

  // An empty object is valid and leaves every queue empty, which is the same as having no scripted
  // answers at all.
  opalgate::ScriptedAnswers empty;
  EXPECT_TRUE(opalgate::ParseScriptedAnswers("{}", &empty, &error));
  EXPECT_TRUE(empty.tokens.empty() && empty.pins.empty() && empty.pressButtonEsc.empty());
}

// Every malformed form is refused with a message that names the fault and
// never repeats the file's text (it may hold a PIN).
TEST(AnswersFile, RefusesMalformedForms) {
  // Each case pairs an input with a part of the expected error; the test looks for that part
  // inside the error, so the error may say more around it.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"pin": ["SECRET98)", "not valid JSON"},
      {R"({"pin": ["SECRET98"]} trailing)", "not valid JSON"},
      {"", "not valid JSON"},
      {R"(["token"])", "must be a JSON object"},
      {R"("token")", "must be a JSON object"},
      {R"({"pins": ["SECRET98"]})", "unknown key"},
      {R"({"token": [], "token": []})", "\"token\" is given twice"},
      {R"({"token": "Reader A"})", "\"token\" must be an array"},
      {R"({"token": {}})", "\"token\" must be an array"},
      {R"({"token": [["Reader A"]]})", "\"token\"[0] must be a reader name or null"},
      {R"({"token": [{"name": "Reader A"}]})", "\"token\"[0] must be a reader name or null"},
      {R"({"pin": ["1234", 1234]})", "\"pin\"[1] must be a PIN text, null or true"},
      {R"({"pin": ["12\u000034"]})", "\"pin\"[0] must not contain a NUL character"},
      {R"({"confirm": [true, "yes"]})", "\"confirm\"[1] must be true or false"},
      {R"({"confirm": [null]})", "\"confirm\"[0] must be true or false"},
      {R"({"certificate": [false]})",
       "\"certificate\"[0] must be a certificate's display name or null"},
      {R"({"pressButton": ["esc", "enter"]})", "\"pressButton\"[1] must be \"esc\" or \"wait\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    opalgate::ScriptedAnswers a;
    std::string error;
    EXPECT_FALSE(opalgate::ParseScriptedAnswers(c.text, &a, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // SECRET98 stands for a PIN in the file; it must not reach the error even when parsing stops
    // inside the unfinished string.
    EXPECT_EQ(error.find("SECRET98"), std::string::npos) << error;
  }
}

// The environment variable puts every scripted port in place, once.
TEST(AnswersFile, EnvironmentInstallsThePortsOnce) {
  kstest::TempRoot root;
  const fs::path file = root.path() / "answers.json";
  kstest::TempRoot::Touch(file,
                          R"({"confirm": [true, false, true], "pressButton": ["wait", "esc"]})");
  // The last argument, 1, overwrites any value the variable already has, so this run reads this
  // file.
  setenv(opalgate::kAnswersEnvironmentVariable, file.c_str(), 1);
  opalgate::InstallScriptedAnswersFromEnvironment();
  // The file now holds other answers, but the second install must not read it again; the queue of
  // the first file, true, false, true, is still the one in force below.
  kstest::TempRoot::Touch(file, R"({"confirm": [false]})");
  opalgate::InstallScriptedAnswersFromEnvironment();  // the first file stays in force
  unsetenv(opalgate::kAnswersEnvironmentVariable);

  opalgate::ConfirmPort& confirm = opalgate::Confirmations();
  EXPECT_TRUE(confirm.Confirm("erase?", "t"));
  EXPECT_FALSE(confirm.Confirm("erase?", "t"));
  EXPECT_TRUE(confirm.Confirm("erase?", "t"));
  // The fourth call finds the queue empty and gets false, the same answer as Cancel.
  EXPECT_FALSE(confirm.Confirm("erase?", "t"));  // run out: Cancel

  opalgate::PressButtonUi& press = opalgate::PressButtonDialogs();
  // The queue is wait, esc, then empty, so the three prompts give false, true, true; each prompt
  // keeps its answer from the moment it is opened.
  for (bool dismissed : {false, true, true}) {  // wait, esc, run out: Esc
    auto prompt = press.Open({"title", ""});
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->Dismissed(), dismissed);
    EXPECT_EQ(prompt->Dismissed(), dismissed);  // the same at every poll
    prompt->Close();
  }
  // The file has no "token" key, so choosing a token gets no answer.
  EXPECT_FALSE(
      opalgate::Dialogs().ChooseToken({{"A", "Reader A", "KSA"}, {"B", "Reader B", "KSB"}}));

  opalgate::SetDialogPort(nullptr);
  opalgate::SetConfirmPort(nullptr);
  opalgate::SetPressButtonUi(nullptr);
}

// The host as a process on a fake machine: the bank package installed and
// two tokens whose user PINs differ, so a PIN shows which token was chosen.
class HostAnswers : public ::testing::Test {
 protected:
  kstest::TempRoot root;
  // The control is copied into the temporary root, under a folder of its own.
  fs::path module = root.path() / "browser" / "Opalgate20961.so";

  // The two tokens have different user PINs, 11111111 and 22222222, so whether a login passes
  // shows which token the PIN went to.
  void SetUp() override {
    if (!kstest::SoftTokenModulesBuilt())
      GTEST_SKIP() << "the software token's modules are not built";
    fs::create_directories(module.parent_path());
    fs::copy_file(OPALGATE_MODULE, module);
    auto r = RunProcess({INSTALL_BANK_PACKAGE, "--from", kstest::BuildOut().string()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    insert("Reader A", "KSA0001", "Alpha", "11111111");
    insert("Reader B", "KSB0002", "Beta", "22222222");
  }

  static void insert(const std::string& reader, const std::string& serial, const std::string& label,
                     const std::string& pin) {
    // The serial picks the hardware serial, so the two tokens differ in that as well.
    ASSERT_TRUE(kstest::InsertPlainToken(
        reader, serial, serial == "KSA0001" ? "0011223344556677" : "8899AABBCCDDEEFF", label, pin));
  }

  // Each call writes to the same file path, replacing what was there, so each session reads only
  // the answers given to it.
  fs::path answers(const std::string& text) {
    const fs::path file = root.path() / "answers.json";
    kstest::TempRoot::Touch(file, text);
    return file;
  }
  // One session; standard error joins standard output so messages are seen.
  kstest::ProcessResult session(const std::string& answersText, const std::string& input) {
    // The shell passes OPALGATE_HOST as $0 and the rest as $@, and exec puts the host in the
    // shell's place, so the exit code is the host's own.
    return RunProcess({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", OPALGATE_HOST, "--module",
                       module.string(), "--answers", answers(answersText).string(), "session"},
                      input);
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline gives no empty line after the final newline, so three answers give exactly three
    // lines.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// With the answers "Reader B" then null, the first call chooses a token and returns 0; the second
// gets null and returns S_FALSE with result 1; the third finds the queue empty and is answered the
// same way.
TEST_F(HostAnswers, TokenSelectionTakesTheAnswersInOrder) {
  auto r = session(R"({"token": ["Reader B", null]})",
                   "[\"HWSelectKey\"]\n[\"HWSelectKey\"]\n[\"HWSelectKey\"]\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{
                R"({"method":"HWSelectKey","hr":"S_OK","result":0})",
                R"({"method":"HWSelectKey","hr":"S_FALSE","result":1})",  // null: Cancel
                R"({"method":"HWSelectKey","hr":"S_FALSE","result":1})",  // run out: Cancel
            }));

  // `call` takes the answers too.
  r = RunProcess({OPALGATE_HOST, "--answers", answers(R"({"token": ["Reader A"]})").string(),
                  "--module", module.string(), "call", "HWSelectKey"});
  // The call command prints hr as eight hex digits, so S_OK appears as 0x00000000.
  EXPECT_EQ(r.out, "hr=0x00000000 result=0\n");
  EXPECT_EQ(r.exitCode, 0);
}

// The PIN goes to the token that was chosen: only the right pair logs in.
TEST_F(HostAnswers, PinDialogAnswers) {
  // Each case gives the answers, the expected LoginTokenUI line, and the code that getErrorCode
  // returns afterwards.
  const struct {
    const char* answers;
    const char* login;
    int errorCode;
  } cases[] = {
      {R"({"token": ["Reader B"], "pin": ["22222222"]})",
       R"({"method":"LoginTokenUI","hr":"S_OK","result":0})", 0},
      {R"({"token": ["Reader A"], "pin": ["22222222"]})",
       R"({"method":"LoginTokenUI","hr":"S_FALSE","result":-1})", 1004},
      {R"({"token": ["Reader A"], "pin": [null]})",
       R"({"method":"LoginTokenUI","hr":"S_FALSE","result":-1})", 1008},
      {R"({"token": ["Reader A"]})", R"({"method":"LoginTokenUI","hr":"S_FALSE","result":-1})",
       1008},
      {R"({"token": [null], "pin": ["11111111"]})",
       R"({"method":"LoginTokenUI","hr":"S_FALSE","result":-1})", 0},
  };
  // Reader B with its own PIN logs in (code 0); Reader A with B's PIN gives 1004; a null or
  // missing PIN gives 1008; a null token cancels before any PIN is asked, so the code stays 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    auto r = session(c.answers, "[\"LoginTokenUI\"]\n[\"getErrorCode\"]\n");
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                c.login, R"({"method":"getErrorCode","hr":"S_OK","result":)" +
                                             std::to_string(c.errorCode) + "}"}));
    // The PIN must never appear in the output, whichever token it was sent to.
    EXPECT_EQ(r.out.find("22222222"), std::string::npos);
  }
}

// Each of these files breaks a different rule: JSON that is cut off, a key that is not an array,
// and a pressButton value that is not allowed.
TEST_F(HostAnswers, MalformedFileStopsTheRunWithCode2) {
  for (const char* text :
       {R"({"pin": ["SECRET98")", R"({"token": "Reader A"})", R"({"pressButton": ["enter"]})"}) {
    SCOPED_TRACE(text);
    auto r = session(text, "[\"HWSelectKey\"]\n");
    EXPECT_EQ(r.exitCode, 2);
    // rfind with a start position of 0 only matches at the start, so this checks that the output
    // begins with the prefix.
    EXPECT_EQ(r.out.rfind("opalgate: --answers: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("HWSelectKey"), std::string::npos);  // no call was made
    EXPECT_EQ(r.out.find("SECRET98"), std::string::npos);
  }
  // An answers file that does not exist also stops the run with code 2, and the expected output
  // here is empty.
  auto r = RunProcess({OPALGATE_HOST, "--answers", (root.path() / "missing.json").string(), "call",
                       "getErrorCode"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
