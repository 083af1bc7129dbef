// GetIDsOfNames and Invoke as the method table drives them: name lookup,
// argument order and conversion, optional and missing arguments, results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "method_table.h"
#include "recording_target.h"

namespace {

using kstest::RecordingTarget;

// Copies the name because LPOLESTR needs a writable buffer, looks it up alone under IID_NULL, and
// returns whatever id DispGetIDsOfNames left; the HRESULT comes back only when `hr` is given.
DISPID idOf(const std::u16string& name, HRESULT* hr = nullptr) {
  std::u16string copy = name;
  LPOLESTR names[] = {copy.data()};
  // Preset to a value no test expects, so an id the lookup failed to write would not pass as a
  // correct one.
  DISPID id = 12345;
  HRESULT r = opalgate::DispGetIDsOfNames(IID_NULL, names, 1, &id);
  if (hr) *hr = r;
  return id;
}

// Case is ignored: all four spellings resolve to the same dispid, 57.
TEST(GetIDsOfNames, NamesCompareWithoutCase) {
  for (const char16_t* name : {u"getErrorCode", u"GETERRORCODE", u"geterrorcode", u"GetErrorCode"})
    EXPECT_EQ(idOf(name), 57);
  EXPECT_EQ(idOf(u"opalgate"), 59);
  EXPECT_EQ(idOf(u"GetDevSN_Process"), 98);
}

// Near misses fail one by one: a prefix, an extra letter, the empty name, a trailing space and an
// accented letter each give DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
TEST(GetIDsOfNames, UnknownNamesAreReportedPerName) {
  for (const char16_t* name :
       {u"getErrorCod", u"getErrorCodes", u"", u"getErrorCode ", u"g\u00E9tErrorCode"}) {
    HRESULT hr = S_OK;
    EXPECT_EQ(idOf(name, &hr), DISPID_UNKNOWN);
    EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  }
  // Parameter names get their positions; an unknown one is marked alone.
  std::u16string method = u"InitUsbkey", second = u"BSTRUSERPIN", bad = u"nope";
  // The first name is the method and the rest are its parameters, matched without case;
  // BSTRUSERPIN is InitUsbkey's second parameter, so it gets position 1.
  LPOLESTR names[] = {method.data(), second.data(), bad.data()};
  DISPID ids[3];
  // One unknown name fails the whole call, but the known names in the same array still get their
  // ids.
  EXPECT_EQ(opalgate::DispGetIDsOfNames(IID_NULL, names, 3, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 72);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
}

// Only IID_NULL is accepted; a zero name count or a null name array is refused before any lookup.
TEST(GetIDsOfNames, RefusesAnInterfaceOtherThanNullAndBadArguments) {
  std::u16string name = u"getErrorCode";
  LPOLESTR names[] = {name.data()};
  DISPID id;
  EXPECT_EQ(opalgate::DispGetIDsOfNames(IID_IDispatch, names, 1, &id), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(opalgate::DispGetIDsOfNames(IID_NULL, names, 0, &id), E_INVALIDARG);
  EXPECT_EQ(opalgate::DispGetIDsOfNames(IID_NULL, nullptr, 1, &id), E_INVALIDARG);
}

// Arguments as a caller lays them out: first argument last.
struct Args {
  // Each push inserts at the front, so text("a").number(2) leaves v as {VT_I4 2, VT_BSTR "a"},
  // which is rgvarg order.
  std::vector<VARIANT> v;
  Args& text(const char* t) {
    // Capturing by reference is fine because push calls the filler before it returns.
    return push(VT_BSTR, [&](VARIANT& x) { x.bstrVal = com::BstrFromUtf8(t); });
  }
  Args& nullText() {
    // Gives a VT_BSTR with a null pointer, unlike null(), which gives a VT_NULL variant.
    return push(VT_BSTR, [](VARIANT& x) { x.bstrVal = nullptr; });
  }
  Args& number(LONG n) {
    return push(VT_I4, [&](VARIANT& x) { x.lVal = n; });
  }
  Args& missing() {
    // A VT_ERROR holding DISP_E_PARAMNOTFOUND is the COM marker for an optional argument the
    // caller left out.
    return push(VT_ERROR, [](VARIANT& x) { x.scode = DISP_E_PARAMNOTFOUND; });
  }
  Args& null() {
    return push(VT_NULL, [](VARIANT&) {});
  }
  template <typename F>
  Args& push(VARTYPE vt, F fill) {
    VARIANT x;
    // VariantInit followed by setting vt makes VariantClear in the destructor free the BSTR that
    // text() allocated.
    VariantInit(&x);
    x.vt = vt;
    fill(x);
    v.insert(v.begin(), x);
    return *this;
  }
  DISPPARAMS params() {
    // rgvarg stays null when there are no arguments, and no named arguments are ever passed. The
    // pointer points into v, so the Args object must outlive the call.
    return {v.empty() ? nullptr : v.data(), nullptr, static_cast<UINT>(v.size()), 0};
  }
  ~Args() {
    for (VARIANT& x : v) VariantClear(&x);
  }
};

// argErr is preset so a test can see whether DispInvoke wrote it. exception starts zeroed, so the
// destructor frees only the strings DispInvoke filled in, because SysFreeString ignores null.
struct Outcome {
  HRESULT hr;
  UINT argErr = 9999;
  com::Variant result;
  EXCEPINFO exception{};
  ~Outcome() {
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
  }
};

void invoke(RecordingTarget& target, DISPID id, Args& args, Outcome& out,
            WORD flags = DISPATCH_METHOD) {
  // The DISPPARAMS borrows the variants in args, so args must stay alive until DispInvoke returns.
  DISPPARAMS p = args.params();
  out.hr = opalgate::DispInvoke(&target, id, IID_NULL, flags, &p, out.result.get(), &out.exception,
                                &out.argErr);
}

// Walks the whole method table. Each method gets one argument per input parameter, 1 for a Long
// and "x" for anything else, and the test checks that the last recorded call names that method.
TEST(Invoke, EveryDispidReachesTheMemberOfItsName) {
  RecordingTarget target;
  for (const opalgate::MethodInfo& m : opalgate::Methods()) {
    Args args;
    for (size_t i = 0; i < m.InputCount(); ++i)
      m.Params()[i].type == opalgate::ArgType::Long ? args.number(1) : args.text("x");
    Outcome out;
    invoke(target, m.dispid, args, out);
    EXPECT_EQ(out.hr, S_OK) << m.name;
    ASSERT_FALSE(target.calls.empty());
    EXPECT_EQ(target.calls.back().method, m.name);
  }
}

TEST(Invoke, ArgumentsArriveInTheirOwnOrder) {
  RecordingTarget target;
  Args args;
  // Pushed in call order, so rgvarg holds them reversed. The recorded order proves DispInvoke
  // turns them back around before the call.
  args.text("KS0001").text("123456").text("6");
  Outcome out;
  invoke(target, 72, args, out);  // InitUsbkey(bstrSN, bstrUserpin, bstrRetryNum)
  ASSERT_EQ(out.hr, S_OK);
  EXPECT_EQ(target.calls.back().args,
            (std::vector<std::string>{"text:KS0001", "text:123456", "text:6"}));
}

// Both ways of omitting an optional argument are checked: passing nothing, or passing the
// PARAMNOTFOUND marker. A text parameter (dispid 2) then receives null, and a long parameter
// (dispid 47) receives 0.
TEST(Invoke, MissingOptionalArgumentsArriveAsNullOrZero) {
  struct Case {
    DISPID id;
    bool leaveOut;  // left out entirely, else passed as VT_ERROR DISP_E_PARAMNOTFOUND
    const char* received;
  };
  for (const Case& c : {Case{2, true, "null"}, Case{2, false, "null"}, Case{47, true, "long:0"},
                        Case{47, false, "long:0"}}) {
    RecordingTarget target;
    Args args;
    if (!c.leaveOut) args.missing();
    Outcome out;
    invoke(target, c.id, args, out);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(target.calls.back().args, std::vector<std::string>{c.received}) << c.id;
  }
}

TEST(Invoke, ConvertsArgumentsToTheParameterTypes) {
  RecordingTarget target;
  {
    Args args;
    // The text " 1006 ", spaces included, converts to the long 1006.
    args.text(" 1006 ");
    Outcome out;
    invoke(target, 47, args, out);  // GetLastErrorString(long)
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(target.calls.back().args, std::vector<std::string>{"long:1006"});
  }
  {
    Args args;
    // The conversion also runs the other way: the number -5 reaches a BSTR parameter as the text
    // "-5".
    args.number(-5);
    Outcome out;
    invoke(target, 34, args, out);  // LoginToken(BSTR)
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(target.calls.back().args, std::vector<std::string>{"text:-5"});
  }
  {
    Args args;
    // A null BSTR passes through as null rather than failing conversion.
    args.nullText();
    Outcome out;
    invoke(target, 34, args, out);
    EXPECT_EQ(target.calls.back().args, std::vector<std::string>{"null"});
  }
}

// A VT_NULL sent to a text parameter fails. argErr is an rgvarg index, so null().text("pin")
// stores v = {"pin", NULL} and reports 1, while text("cn").null() reports 0.
TEST(Invoke, ConversionFailuresNameTheArgument) {
  RecordingTarget target;
  struct Case {
    bool nullFirst;
    UINT argErr;  // index into rgvarg, which runs last-first
  };
  for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
    Args args;
    if (c.nullFirst)
      args.null().text("pin");
    else
      args.text("cn").null();
    Outcome out;
    invoke(target, 20, args, out);  // VerifyPin(pbCN, pbPassWord)
    EXPECT_EQ(out.hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(out.argErr, c.argErr);
  }
  Args big;
  // The value 99999999999 is larger than a LONG can hold. The result is DISP_E_OVERFLOW, and the
  // target is never called.
  big.text("99999999999");
  Outcome out;
  invoke(target, 47, big, out);
  EXPECT_EQ(out.hr, DISP_E_OVERFLOW);
  EXPECT_TRUE(target.calls.empty());
}

TEST(Invoke, WrongArgumentCountsAreRefusedBeforeTheCall) {
  RecordingTarget target;
  {
    Args args;
    args.number(1);
    Outcome out;
    invoke(target, 57, args, out);  // getErrorCode takes none
    EXPECT_EQ(out.hr, DISP_E_BADPARAMCOUNT);
  }
  {
    Args args;
    args.text("cn");
    Outcome out;
    invoke(target, 20, args, out);  // VerifyPin needs two
    EXPECT_EQ(out.hr, DISP_E_BADPARAMCOUNT);
  }
  {
    Args args;
    // v becomes {missing, "cn"}, so the missing required second parameter sits at rgvarg index 0.
    args.text("cn").missing();
    Outcome out;
    invoke(target, 20, args, out);
    EXPECT_EQ(out.hr, DISP_E_PARAMNOTOPTIONAL);
    EXPECT_EQ(out.argErr, 0u);
  }
  {
    Args args;
    args.text("a").text("b");
    Outcome out;
    invoke(target, 47, args, out);  // one optional parameter only
    EXPECT_EQ(out.hr, DISP_E_BADPARAMCOUNT);
  }
  // None of the four refused calls reached the target.
  EXPECT_TRUE(target.calls.empty());
}

TEST(Invoke, RefusesUnknownMembersFlagsNamedArgumentsAndInterfaces) {
  RecordingTarget target;
  // Dispids missing from the method table, including 0 and -1, are reported as
  // DISP_E_MEMBERNOTFOUND.
  for (DISPID id : {0, 22, 25, 99, -1}) {
    Args args;
    Outcome out;
    invoke(target, id, args, out);
    EXPECT_EQ(out.hr, DISP_E_MEMBERNOTFOUND) << id;
  }
  {
    Args args;
    Outcome out;
    // A property put is refused even for a dispid the table knows.
    invoke(target, 57, args, out, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(out.hr, DISP_E_MEMBERNOTFOUND);
  }
  {
    Args args;
    Outcome out;
    invoke(target, 57, args, out,
           DISPATCH_METHOD | DISPATCH_PROPERTYGET);  // how script engines call
    EXPECT_EQ(out.hr, S_OK);
  }
  {
    Args args;
    args.number(1);
    // One named argument is enough for DISP_E_NONAMEDARGS. Null EXCEPINFO and argErr pointers are
    // accepted.
    DISPID named = 0;
    DISPPARAMS p = args.params();
    p.rgdispidNamedArgs = &named;
    p.cNamedArgs = 1;
    com::Variant result;
    EXPECT_EQ(opalgate::DispInvoke(&target, 47, IID_NULL, DISPATCH_METHOD, &p, result.get(),
                                   nullptr, nullptr),
              DISP_E_NONAMEDARGS);
  }
  {
    // The interface check comes first, so no result pointer is needed here.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(opalgate::DispInvoke(&target, 57, IID_IDispatch, DISPATCH_METHOD, &none, nullptr,
                                   nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
  }
}

TEST(Invoke, ResultsComeBackTypedAndOnlyWhenWritten) {
  RecordingTarget target;
  struct Case {
    DISPID id;
    VARTYPE vt;
  };
  // Results take the method's own type: a long (57), a BSTR (47) and a SAFEARRAY of VARIANT (50).
  for (const Case& c :
       {Case{57, VT_I4}, Case{47, VT_BSTR}, Case{50, VARTYPE(VT_ARRAY | VT_VARIANT)}}) {
    Args args;
    Outcome out;
    invoke(target, c.id, args, out);
    ASSERT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.result->vt, c.vt) << c.id;
  }
  {
    // When the target returns S_FALSE without writing a result, that code passes through unchanged
    // and the result stays VT_EMPTY.
    target.answer = S_FALSE;
    target.writeResult = false;
    Args args;
    Outcome out;
    invoke(target, 57, args, out);
    EXPECT_EQ(out.hr, S_FALSE);
    EXPECT_EQ(out.result->vt, VT_EMPTY);
  }
  {
    target.writeResult = true;
    Args args;
    Outcome out;
    invoke(target, 47, args, out);
    EXPECT_EQ(out.hr, S_FALSE);  // a failure the page may detect, with the value written
    ASSERT_EQ(out.result->vt, VT_BSTR);
    EXPECT_EQ(com::Utf8FromBstr(out.result->bstrVal), "answer");
  }
  {
    // Methods without a result leave it empty; a null result pointer is allowed.
    target.answer = S_OK;
    Args args;
    args.text("KS0001").text("old").text("new");
    DISPPARAMS p = args.params();
    // A null result pointer is allowed, and method 55 returns nothing anyway.
    EXPECT_EQ(
        opalgate::DispInvoke(&target, 55, IID_NULL, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(target.calls.back().method, "changePassword");
  }
}

// A failing HRESULT from the target becomes DISP_E_EXCEPTION with that code in scode. The text
// method 47 wrote is dropped, so the result stays empty.
TEST(Invoke, MethodFailuresBecomeExceptionsWithTheirCode) {
  RecordingTarget target;
  target.answer = E_NOTIMPL;
  {
    Args args;
    Outcome out;
    invoke(target, 47, args, out);  // writes a text first: it must not leak
    EXPECT_EQ(out.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(out.exception.scode, E_NOTIMPL);
    EXPECT_EQ(out.result->vt, VT_EMPTY);
  }
  // With throwInside set, the test expects an exception that escapes the method to turn into scode
  // E_UNEXPECTED.
  target.throwInside = true;
  {
    Args args;
    Outcome out;
    invoke(target, 57, args, out);
    EXPECT_EQ(out.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(out.exception.scode, E_UNEXPECTED);
  }
}

}  // namespace
