// The COM-compatible runtime: GUID text, BSTR layout, VARIANT conversions and
// one-dimensional SAFEARRAYs behave as their Windows counterparts.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/com.h"

namespace {

// Mixed-case hex parses, and FormatGuid writes upper case, so the round trip differs from the
// input only in case. Data4's eight bytes are the last two groups in text order: B215, then
// 2A37CC4C407B.
TEST(Guid, ParsesAndFormatsTheBracedForm) {
  auto g = com::ParseGuid("{1d8cf72f-DFB8-42de-B215-2A37CC4C407B}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0x1D8CF72Fu);
  EXPECT_EQ(g->Data2, 0xDFB8);
  EXPECT_EQ(g->Data3, 0x42DE);
  const uint8_t tail[8] = {0xB2, 0x15, 0x2A, 0x37, 0xCC, 0x4C, 0x40, 0x7B};
  EXPECT_EQ(std::memcmp(g->Data4, tail, 8), 0);
  EXPECT_EQ(com::FormatGuid(*g), "{1D8CF72F-DFB8-42DE-B215-2A37CC4C407B}");
  EXPECT_EQ(com::FormatGuid(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

// In order these inputs are: empty, no braces, a short last group, a stray character in place of
// the closing brace, a wrong separator, a non-hex digit, and an extra closing brace.
TEST(Guid, RejectsMalformedText) {
  for (const char* bad :
       {"", "1D8CF72F-DFB8-42DE-B215-2A37CC4C407B", "{1D8CF72F-DFB8-42DE-B215-2A37CC4C407}",
        "{1D8CF72F-DFB8-42DE-B215-2A37CC4C407BX", "{1D8CF72F+DFB8-42DE-B215-2A37CC4C407B}",
        "{1D8CF72G-DFB8-42DE-B215-2A37CC4C407B}", "{1D8CF72F-DFB8-42DE-B215-2A37CC4C407B}}"})
    EXPECT_FALSE(com::ParseGuid(bad)) << bad;
}

// Three UTF-16 units make a byte length of 6, kept in the 4 bytes just before the pointer the
// caller holds, with a terminator after the text at s[3].
TEST(Bstr, CarriesItsByteLengthBeforeTheText) {
  BSTR s = SysAllocString(u"ab\u4E2D");
  ASSERT_NE(s, nullptr);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[3], u'\0');
  SysFreeString(s);
}

// SysAllocStringLen copies exactly the given count, embedded NUL included. A null source gives a
// zeroed buffer of that length plus its terminator. Null strings have length 0, allocating from
// null gives null, and freeing null does nothing.
TEST(Bstr, KeepsEmbeddedNulsAndNullMeansEmpty) {
  const OLECHAR text[] = {u'a', u'\0', u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[2], u'b');
  SysFreeString(s);

  BSTR blank = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(blank[0], u'\0');
  EXPECT_EQ(blank[2], u'\0');
  SysFreeString(blank);

  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
}

// A byte length of 3 reports SysStringLen 1 (3 / 2, rounded down). Two zero bytes follow the data,
// so even an odd length ends in a full wide terminator.
TEST(Bstr, ByteLengthStringsMayBeOdd) {
  BSTR s = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(s), 3u);
  EXPECT_EQ(SysStringLen(s), 1u);
  EXPECT_EQ(reinterpret_cast<char*>(s)[3], '\0');
  EXPECT_EQ(reinterpret_cast<char*>(s)[4], '\0');
  SysFreeString(s);
}

// The source s + 6 lies inside the string being replaced, and "world" shows it is copied before
// the old string is freed. A null source gives an empty string, not null.
TEST(Bstr, ReallocationMayReadFromTheOldString) {
  BSTR s = SysAllocString(u"hello world");
  ASSERT_TRUE(SysReAllocString(&s, s + 6));
  EXPECT_EQ(com::View(s), u"world");
  ASSERT_TRUE(SysReAllocString(&s, nullptr));
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 0u);
  SysFreeString(s);
}

// UTF-8 with CJK characters goes to UTF-16 and back unchanged.
TEST(Bstr, ConvertsWithTheSystemCodePage) {
  com::Bstr s(std::string_view("请先选择证书 ok"));
  EXPECT_EQ(com::View(s.get()), u"请先选择证书 ok");
  EXPECT_EQ(s.utf8(), "请先选择证书 ok");
  EXPECT_EQ(com::Utf8FromBstr(nullptr), "");
}

// The texts cover the empty case, a short one and a long one. SecretFromBstr must give back the
// same text as Utf8FromBstr.
TEST(Bstr, OutValuesAndSecretsCarryTheText) {
  for (const char* text : {"", "1234", "口令 longer than a small string buffer"}) {
    SCOPED_TRACE(text);
    BSTR out = nullptr;
    ASSERT_EQ(com::PutBstr(text, &out), S_OK);
    ASSERT_NE(out, nullptr);  // an empty text is an empty BSTR, not a null one
    EXPECT_EQ(com::Utf8FromBstr(out), text);
    EXPECT_EQ(std::string_view(com::SecretFromBstr(out)), text);
    SysFreeString(out);
  }
  EXPECT_TRUE(com::SecretFromBstr(nullptr).empty());
}

// The input text, the expected HRESULT, and the value expected when the conversion succeeds.
struct I4Case {
  const char16_t* text;
  HRESULT hr;
  LONG value;
};

// The 2.5 → 2 and 3.5 → 4 cases show that halves round to the even number. Spaces around the
// number and a leading sign are accepted. Both LONG limits convert exactly, and one past either
// limit overflows. A failed conversion leaves the destination VT_EMPTY.
TEST(Variant, TextToLongFollowsTheAutomationRules) {
  const I4Case cases[] = {
      {u"1006", S_OK, 1006},
      {u"  -42 ", S_OK, -42},
      {u"+7", S_OK, 7},
      {u"2.5", S_OK, 2},
      {u"3.5", S_OK, 4},
      {u"2147483647", S_OK, 2147483647},
      {u"2147483648", DISP_E_OVERFLOW, 0},
      {u"-2147483649", DISP_E_OVERFLOW, 0},
      {u"", DISP_E_TYPEMISMATCH, 0},
      {u"12a", DISP_E_TYPEMISMATCH, 0},
      {u"1-2", DISP_E_TYPEMISMATCH, 0},
      {u"1.2.3", DISP_E_TYPEMISMATCH, 0},
      {u"-", DISP_E_TYPEMISMATCH, 0},
  };
  for (const I4Case& c : cases) {
    com::Variant src, dst;
    src->vt = VT_BSTR;
    src->bstrVal = SysAllocString(c.text);
    HRESULT hr = VariantChangeType(dst.get(), src.get(), 0, VT_I4);
    EXPECT_EQ(hr, c.hr) << com::Utf8FromBstr(src->bstrVal);
    if (hr == S_OK) {
      EXPECT_EQ(dst->vt, VT_I4);
      EXPECT_EQ(dst->lVal, c.value);
    } else {
      EXPECT_EQ(dst->vt, VT_EMPTY);
    }
  }
}

// VT_EMPTY becomes an empty but non-null BSTR, and 2.25 is written without trailing zeros.
TEST(Variant, NumbersAndEmptyBecomeText) {
  struct Case {
    VARIANT v;
    const char* text;
  };
  VARIANT i4{};
  i4.vt = VT_I4;
  i4.lVal = -17;
  VARIANT empty{};
  empty.vt = VT_EMPTY;
  VARIANT real{};
  real.vt = VT_R8;
  real.dblVal = 2.25;
  for (const Case& c : {Case{i4, "-17"}, Case{empty, ""}, Case{real, "2.25"}}) {
    com::Variant dst;
    ASSERT_EQ(VariantChangeType(dst.get(), &c.v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(dst->vt, VT_BSTR);
    EXPECT_NE(dst->bstrVal, nullptr);
    EXPECT_EQ(com::Utf8FromBstr(dst->bstrVal), c.text);
  }
}

TEST(Variant, NullErrorAndUnknownTargetsAreRefused) {
  com::Variant dst;
  VARIANT null{};
  null.vt = VT_NULL;
  EXPECT_EQ(VariantChangeType(dst.get(), &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  VARIANT missing{};
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  EXPECT_EQ(VariantChangeType(dst.get(), &missing, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VARIANT i4{};
  i4.vt = VT_I4;
  // 0x0FFE is no known type, so the target is refused as a bad type rather than a mismatch.
  EXPECT_EQ(VariantChangeType(dst.get(), &i4, 0, 0x0FFE), DISP_E_BADVARTYPE);
  VARIANT big{};
  big.vt = VT_UI4;
  // 0x80000000 is 2147483648, one past LONG's maximum.
  big.ulVal = 0x80000000u;
  EXPECT_EQ(VariantChangeType(dst.get(), &big, 0, VT_I4), DISP_E_OVERFLOW);
}

// The BSTR is read through pbstrVal and not taken over, so the test frees its own text afterwards.
TEST(Variant, ReferencesAreFollowedAndInPlaceConversionWorks) {
  BSTR text = SysAllocString(u"55");
  VARIANT ref{};
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &text;
  com::Variant dst;
  ASSERT_EQ(VariantChangeType(dst.get(), &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(dst->lVal, 55);
  SysFreeString(text);

  com::Variant v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(u"12");
  ASSERT_EQ(VariantChangeType(v.get(), v.get(), 0, VT_I4), S_OK);  // frees the text it replaced
  EXPECT_EQ(v->vt, VT_I4);
  EXPECT_EQ(v->lVal, 12);
}

TEST(Variant, CopyIsDeepAndClearFrees) {
  com::Variant a, b;
  a->vt = VT_BSTR;
  a->bstrVal = SysAllocString(u"x");
  ASSERT_EQ(VariantCopy(b.get(), a.get()), S_OK);
  EXPECT_NE(b->bstrVal, a->bstrVal);
  EXPECT_EQ(com::View(b->bstrVal), u"x");
  EXPECT_EQ(VariantClear(b.get()), S_OK);
  EXPECT_EQ(b->vt, VT_EMPTY);
}

// A vector of 8 with lower bound 0 has bounds 0..7. Dimension 2 does not exist in a
// one-dimensional array. Putting an element stores a copy, since the BSTR read back differs from
// the one put in. An element never written reads as VT_EMPTY, and indexes 8 and -1 fall outside.
TEST(SafeArray, VectorOfVariantsCopiesInAndOut) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 8);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  EXPECT_TRUE(a->fFeatures & FADF_VARIANT);
  LONG lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(a, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(a, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 7);
  EXPECT_EQ(SafeArrayGetLBound(a, 2, &lo), DISP_E_BADINDEX);

  com::Variant in;
  in->vt = VT_BSTR;
  in->bstrVal = SysAllocString(u"KS0001");
  LONG index = 0;
  ASSERT_EQ(SafeArrayPutElement(a, &index, in.get()), S_OK);
  ASSERT_EQ(SafeArrayPutElement(a, &index, in.get()), S_OK);  // replacing frees the old copy

  com::Variant out;
  ASSERT_EQ(SafeArrayGetElement(a, &index, out.get()), S_OK);
  EXPECT_EQ(out->vt, VT_BSTR);
  EXPECT_NE(out->bstrVal, in->bstrVal);
  EXPECT_EQ(com::View(out->bstrVal), u"KS0001");

  com::Variant untouched;
  index = 7;
  ASSERT_EQ(SafeArrayGetElement(a, &index, untouched.get()), S_OK);
  EXPECT_EQ(untouched->vt, VT_EMPTY);

  index = 8;
  EXPECT_EQ(SafeArrayPutElement(a, &index, in.get()), DISP_E_BADINDEX);
  index = -1;
  EXPECT_EQ(SafeArrayGetElement(a, &index, out.get()), DISP_E_BADINDEX);

  // A variant owning the array frees it with its elements.
  com::Variant holder;
  holder->vt = VT_ARRAY | VT_VARIANT;
  holder->parray = a;
  // Copying an array variant copies the array and its elements, so the copy has its own array
  // whose element 0 still reads "KS0001".
  com::Variant copy;
  ASSERT_EQ(VariantCopy(copy.get(), holder.get()), S_OK);
  EXPECT_NE(copy->parray, a);
  index = 0;
  com::Variant again;
  ASSERT_EQ(SafeArrayGetElement(copy->parray, &index, again.get()), S_OK);
  EXPECT_EQ(com::View(again->bstrVal), u"KS0001");
}

// Lower bound 1 with 2 elements makes 1 and 2 the valid indexes. Destroy is refused while the
// array is locked and succeeds after the unlock, taking the stored copy of "t" with it.
TEST(SafeArray, LockedArrayIsNotDestroyed) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 1, 2);
  ASSERT_EQ(SafeArrayLock(a), S_OK);
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnlock(a), S_OK);
  LONG index = 2;
  BSTR text = SysAllocString(u"t");
  EXPECT_EQ(SafeArrayPutElement(a, &index, text), S_OK);
  SysFreeString(text);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
  EXPECT_EQ(SafeArrayCreateVector(VT_R8, 0, 1), nullptr);  // element types we do not keep
}

}  // namespace
