// The control's log: quiet unless QT_LOGGING_RULES turns opalgate.control
// on, and then a failed call names the method and its codes, never its
// arguments.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <string>
#include <vector>

#include "chopalgate.h"
#include "class_factory.h"
#include "control_log_qt.h"
#include "opalgate_ids.h"
#include "test_root.h"

namespace {

// Holds the lines captured by capture() during a test. It is a global because a Qt message handler
// is a plain function pointer with no place for a context.
std::vector<std::string> g_lines;

// Installed as the Qt message handler. It prefixes each message with its category so the test can
// check where every line came from. A null category becomes an empty string, so the concatenation
// never reads a null pointer.
void capture(QtMsgType, const QMessageLogContext& context, const QString& message) {
  g_lines.push_back(std::string(context.category ? context.category : "") + ": " +
                    message.toStdString());
}

// VerifyPin(name, PIN) on a machine without the bank package: S_FALSE.
HRESULT verifyPin(IDispatch* object, const char* name, const char* pin) {
  // IDispatch::Invoke takes its arguments in reverse order, so args[1] carries the name and
  // args[0] the PIN. Both start as VT_BSTR and are cleared after the call, which frees the strings
  // whatever Invoke returned.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = args[1].vt = VT_BSTR;
  args[1].bstrVal = com::BstrFromUtf8(name);  // first argument last
  args[0].bstrVal = com::BstrFromUtf8(pin);
  DISPPARAMS params{args, nullptr, 2, 0};
  com::Variant result;
  // DISPID 20 is VerifyPin in the method table; the call has no named arguments and no exception
  // or argument-error output.
  const HRESULT hr =
      object->Invoke(20, IID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, nullptr);
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  return hr;
}

TEST(ControlLog, QuietByDefaultAndNeverCarriesArguments) {
  kstest::TempRoot root;
  opalgate::SetLogSink(opalgate::QtLogSink());  // as the module does where it starts
  com::ComPtr<IClassFactory> factory;
  ASSERT_EQ(
      opalgate::GetClassObject(opalgate::CLSID_HOpalgate, IID_IClassFactory, factory.outVoid()),
      S_OK);
  com::ComPtr<IDispatch> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.outVoid()), S_OK);
  // The handler goes in only after the object exists, so anything logged while creating it is not
  // captured.
  const QtMessageHandler previous = qInstallMessageHandler(capture);

  g_lines.clear();
  // With no filter rule, the opalgate.control info level is off, so this failing call must leave
  // g_lines empty.
  EXPECT_NE(verifyPin(object.get(), "Alice Example", "S3cretPin9"), S_OK);
  const std::vector<std::string> quiet = g_lines;

  // Turns on only info for opalgate.control. The rules are cleared again straight after the call,
  // so later tests start quiet.
  QLoggingCategory::setFilterRules(QStringLiteral("opalgate.control.info=true"));
  g_lines.clear();
  EXPECT_NE(verifyPin(object.get(), "Alice Example", "S3cretPin9"), S_OK);
  const std::vector<std::string> verbose = g_lines;
  QLoggingCategory::setFilterRules(QString());
  qInstallMessageHandler(previous);

  EXPECT_TRUE(quiet.empty()) << quiet.front();
  bool named = false;
  for (const std::string& line : verbose) {
    // Each captured line must carry the category prefix written by capture(), and must contain
    // neither the PIN nor any part of the name passed in.
    EXPECT_EQ(line.rfind("opalgate.control: ", 0), 0u) << line;
    EXPECT_EQ(line.find("S3cretPin9"), std::string::npos) << line;
    EXPECT_EQ(line.find("Alice"), std::string::npos) << line;
    // The wanted line shows the HRESULT as eight hex digits (S_FALSE is 0x00000001) and the last
    // error code as a decimal.
    named = named || (line.find("VerifyPin: hr=0x00000001 last error 10") != std::string::npos);
  }
  EXPECT_TRUE(named) << "the failed call is logged with its codes";
}

}  // namespace

namespace {

// A sink that wants lines only when told to, and keeps them.
class RecordingSink final : public opalgate::LogSink {
 public:
  // Drives InfoEnabled(), so the test can switch the sink between wanting and refusing lines
  // without replacing it.
  bool wanted = false;
  std::vector<std::string> lines;
  bool InfoEnabled() override { return wanted; }
  void Info(const std::string& line) override { lines.push_back(line); }
};

TEST(ControlLog, LinesReachOnlyASinkThatWantsThemAndArriveWhole) {
  RecordingSink sink;
  // Starting with no sink, LogInfoEnabled() must be false and LogInfo() must do nothing.
  opalgate::SetLogSink(nullptr);
  EXPECT_FALSE(opalgate::LogInfoEnabled());
  opalgate::LogInfo("dropped %d", 1);  // no sink: nothing happens

  // A sink that is set but does not want info still counts as disabled, and nothing may reach its
  // Info().
  opalgate::SetLogSink(&sink);
  EXPECT_FALSE(opalgate::LogInfoEnabled());
  opalgate::LogInfo("unwanted %d", 2);
  EXPECT_TRUE(sink.lines.empty());

  sink.wanted = true;
  EXPECT_TRUE(opalgate::LogInfoEnabled());
  // A 5000-character argument checks that a long formatted line arrives whole; the trailing '|'
  // would be missing if the text were cut.
  const std::string longName(5000, 'x');
  opalgate::LogInfo("%s: hr=0x%08X last error %d", "VerifyPin", 1u, 10);
  opalgate::LogInfo("%s|", longName.c_str());
  // An empty result is still handed on as an empty line rather than dropped.
  opalgate::LogInfo("%s", "");
  // Unset before the sink leaves scope, so the global logger is not left pointing at a destroyed
  // object.
  opalgate::SetLogSink(nullptr);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"VerifyPin: hr=0x00000001 last error 10",
                                                  longName + "|", ""}));
}

}  // namespace
