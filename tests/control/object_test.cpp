// CHOpalgate as a COM object: its interface map, aggregation, site and safety
// options, the class factory and the module's unload counting, and the two
// error-code methods.
#include <gtest/gtest.h>

#include "chopalgate.h"
#include "class_factory.h"
#include "last_error.h"
#include "module_state.h"
#include "opalgate_ids.h"

namespace {

// An IID that none of the control's interfaces or classes answer to, used wherever a refused
// request is needed.
const IID kOtherIid = com::MakeGuid("{11111111-2222-3333-4444-555555555555}");

// Each call fetches a fresh factory reference. The returned ComPtr releases it when dropped, which
// matters to the CanUnloadNow counts.
com::ComPtr<IClassFactory> factory() {
  com::ComPtr<IClassFactory> f;
  EXPECT_EQ(opalgate::GetClassObject(opalgate::CLSID_HOpalgate, IID_IClassFactory, f.outVoid()),
            S_OK);
  return f;
}

// Creates an unaggregated object and asks for IHOpalgate directly. The temporary factory is
// released at the end of the full expression, leaving only the object alive.
com::ComPtr<IHOpalgate> create() {
  com::ComPtr<IHOpalgate> object;
  EXPECT_EQ(factory()->CreateInstance(nullptr, opalgate::IID_IHOpalgate, object.outVoid()), S_OK);
  return object;
}

// An outer object or a site that counts what is asked of it.
class CountingUnknown final : public IUnknown {
 public:
  // Starts at 1 for the stack owner, so 2 means the code under test holds one reference. Release()
  // never deletes, because the object lives on the stack.
  LONG refs = 1;
  // Counts every QueryInterface call, forwarded or not, so a test can see that a request passed
  // through the outer object.
  int queries = 0;
  IUnknown* inner = nullptr;  // for an outer: where its queries go
  HRESULT QueryInterface(REFIID riid, void** out) override {
    ++queries;
    if (riid == IID_IUnknown) {
      *out = this;
      AddRef();
      return S_OK;
    }
    // As an outer object, it forwards every request except IUnknown to the inner unknown. IUnknown
    // always answers the outer itself, which keeps the aggregate's identity.
    if (inner) return inner->QueryInterface(riid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
};

TEST(Object, AnswersItsFourInterfacesAndIUnknownOnly) {
  auto object = create();
  IHOpalgate* self = object.get();
  struct Case {
    const IID* iid;
    void* expected;
  };
  // The IObjectWithSite and IObjectSafety pointers go through CHOpalgate, so the expected value
  // includes each base's offset inside the object.
  const Case cases[] = {
      {&opalgate::IID_IHOpalgate, self},
      {&IID_IDispatch, self},  // the same vtable
      {&IID_IObjectWithSite, static_cast<IObjectWithSite*>(static_cast<CHOpalgate*>(self))},
      {&IID_IObjectSafety, static_cast<IObjectSafety*>(static_cast<CHOpalgate*>(self))},
      {&IID_IUnknown, self},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    ASSERT_EQ(self->QueryInterface(*c.iid, &out), S_OK) << com::FormatGuid(*c.iid);
    EXPECT_EQ(out, c.expected);
    static_cast<IUnknown*>(out)->Release();
  }
  // out starts at 1 so the test can see that a refused query writes null rather than leaving it
  // untouched.
  for (const IID* refused : {&IID_IClassFactory, &kOtherIid, &opalgate::CLSID_HOpalgate}) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(self->QueryInterface(*refused, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(self->QueryInterface(IID_IDispatch, nullptr), E_POINTER);

  // Every interface reaches the same identity.
  IObjectSafety* safety = nullptr;
  ASSERT_EQ(self->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
  IUnknown* identity = nullptr;
  // COM compares identity by IUnknown pointer, so asking IUnknown through a secondary interface
  // must give the same pointer as the primary one.
  ASSERT_EQ(safety->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(self));
  identity->Release();
  safety->Release();
}

TEST(Object, AggregatedObjectDelegatesToItsOuter) {
  CountingUnknown outer;
  // The test checks the change in the live count rather than an absolute value, so objects left
  // alive by other tests do not matter.
  const long before = opalgate::LiveObjectCount();
  IUnknown* inner = nullptr;
  // An aggregated object may be asked only for IUnknown. The inner unknown it returns holds the
  // only reference that keeps the object alive.
  ASSERT_EQ(factory()->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
            S_OK);
  outer.inner = inner;
  EXPECT_EQ(opalgate::LiveObjectCount(), before + 1);

  IDispatch* dispatch = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  // The interface's reference went to the outer object, not the inner one.
  EXPECT_EQ(outer.refs, 2);
  dispatch->AddRef();
  EXPECT_EQ(outer.refs, 3);
  dispatch->Release();
  dispatch->Release();
  // The two Releases balance the query and the AddRef, leaving the outer at its own single
  // reference.
  EXPECT_EQ(outer.refs, 1);

  // A query through an interface asks the outer object.
  IUnknown* viaOuter = nullptr;
  int queries = outer.queries;
  ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaOuter)), S_OK);
  EXPECT_EQ(viaOuter, &outer);
  EXPECT_GT(outer.queries, queries);
  viaOuter->Release();

  // The inner unknown alone owns the object's life.
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(opalgate::LiveObjectCount(), before);
}

TEST(Object, AggregationNeedsTheInnerUnknown) {
  CountingUnknown outer;
  const long before = opalgate::LiveObjectCount();
  void* out = reinterpret_cast<void*>(1);
  // Any IID other than IUnknown is refused when an outer object is given, out is nulled, and no
  // object stays alive.
  EXPECT_EQ(factory()->CreateInstance(&outer, IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(opalgate::LiveObjectCount(), before);
}

TEST(ClassFactory, RefusesOtherClassesAndInterfaces) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(opalgate::GetClassObject(kOtherIid, IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(opalgate::GetClassObject(opalgate::CLSID_HOpalgate, IID_IDispatch, &out),
            E_NOINTERFACE);
  EXPECT_EQ(opalgate::GetClassObject(opalgate::CLSID_HOpalgate, IID_IClassFactory, nullptr),
            E_POINTER);

  auto f = factory();
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IDispatch, nullptr), E_POINTER);
  const long before = opalgate::LiveObjectCount();
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->CreateInstance(nullptr, kOtherIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(opalgate::LiveObjectCount(), before);  // the refused object is gone again
}

// CanUnloadNow answers S_OK only when no factory reference, server lock or object is outstanding;
// each block adds one of these for its duration.
TEST(ClassFactory, ObjectsLocksAndHeldFactoriesKeepTheModuleLoaded) {
  ASSERT_EQ(opalgate::CanUnloadNow(), S_OK);
  {
    auto f = factory();
    EXPECT_EQ(opalgate::CanUnloadNow(), S_FALSE);  // a caller holds the factory
    // The lock outlives this factory pointer, so the module reports S_FALSE until a second factory
    // calls LockServer(0).
    EXPECT_EQ(f->LockServer(1), S_OK);
  }
  EXPECT_EQ(opalgate::CanUnloadNow(), S_FALSE);  // locked
  {
    auto f = factory();
    EXPECT_EQ(f->LockServer(0), S_OK);
  }
  EXPECT_EQ(opalgate::CanUnloadNow(), S_OK);
  {
    auto object = create();
    EXPECT_EQ(opalgate::CanUnloadNow(), S_FALSE);  // a live object
  }
  EXPECT_EQ(opalgate::CanUnloadNow(), S_OK);
}

TEST(ObjectSafety, ReportsAndChangesTheEnabledOptions) {
  auto object = create();
  com::ComPtr<IObjectSafety> safety;
  ASSERT_EQ(object->QueryInterface(IID_IObjectSafety, safety.outVoid()), S_OK);

  DWORD supported = 99, enabled = 99;
  ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  // The object supports option bits 1 and 2 (3 in all) and starts with none enabled.
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 0u);

  // Unknown interface: the query's failure, both options 0.
  supported = enabled = 99;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(kOtherIid, &supported, &enabled), E_NOINTERFACE);
  EXPECT_EQ(supported, 0u);
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, nullptr), E_POINTER);

  struct Step {
    DWORD mask, set;
    HRESULT hr;
    DWORD after;
  };
  // Trace of the enabled value: 1; mask 4 is outside 3, so E_FAIL and still 1; mask 7 includes 4,
  // so the whole call fails and bits 1 and 2 stay as they were; mask 2 gives 3; clearing bit 1
  // gives 2; clearing both gives 0.
  const Step steps[] = {
      {1, 1, S_OK, 1},   {4, 4, E_FAIL, 1},                   // an unsupported bit changes nothing
      {7, 7, E_FAIL, 1}, {2, 2, S_OK, 3},   {1, 0, S_OK, 2},  // only the masked bit changes
      {3, 0, S_OK, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(opalgate::IID_IHOpalgate, s.mask, s.set), s.hr);
    // Options are set through IID_IHOpalgate and read through IID_IObjectWithSite, so the test
    // expects one set of options for the whole object.
    ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IObjectWithSite, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, s.after) << "mask " << s.mask;
  }
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(kOtherIid, 1, 1), E_NOINTERFACE);
}

TEST(ObjectWithSite, KeepsOneReferenceToTheSite) {
  CountingUnknown first, second;
  {
    auto object = create();
    com::ComPtr<IObjectWithSite> withSite;
    ASSERT_EQ(object->QueryInterface(IID_IObjectWithSite, withSite.outVoid()), S_OK);

    void* out = reinterpret_cast<void*>(1);
    // With no site set, GetSite fails with E_FAIL and writes null.
    EXPECT_EQ(withSite->GetSite(IID_IUnknown, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(withSite->GetSite(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(withSite->SetSite(&first), S_OK);
    // SetSite takes one reference to the site.
    EXPECT_EQ(first.refs, 2);
    ASSERT_EQ(withSite->GetSite(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, &first);
    // Gives back the reference GetSite handed out, returning first to 2.
    first.Release();
    // GetSite passes the request on to the site, and CountingUnknown refuses kOtherIid.
    EXPECT_EQ(withSite->GetSite(kOtherIid, &out), E_NOINTERFACE);  // the site's own answer

    EXPECT_EQ(withSite->SetSite(&second), S_OK);
    // Replacing the site releases the old one and references the new one.
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(second.refs, 2);
  }
  EXPECT_EQ(second.refs, 1);  // released with the object
}

TEST(ErrorMethods, ReportTheSharedCodeAndTheFixedMessages) {
  auto a = create();
  auto b = create();
  // The code is set directly, and a different object than the one used below reads it, so the code
  // is shared between objects rather than kept per instance.
  opalgate::SetLastErrorCode(1005);
  LONG code = 0;
  EXPECT_EQ(b->getErrorCode(&code), S_OK);
  EXPECT_EQ(code, 1005);

  struct Case {
    LONG code;
    const char* message;
  };
  // 1001 to 1010 map to fixed messages. 0 gives the message for the current code, which is 1005.
  // Every other value gives an empty string, which is still non-null.
  const Case cases[] = {
      {1001, "The Tool Application not installed"},
      {1002, "Nofound UKey"},
      {1003, "NO Cert In UKey"},
      {1004, "UKey USERPIN Error"},
      {1005, "UKey USERPIN Locked"},
      {1006, "UKey SOPIN Error"},
      {1007, "UKey SOPIN Locked"},
      {1008, "User Cancel"},
      {1009, "Input Parameter Error"},
      {1010, "Initialization Error"},
      {0, "UKey USERPIN Locked"},  // the current code's message
      {999, ""},
      {1000, ""},
      {1011, ""},
      {-1, ""},
  };
  for (const Case& c : cases) {
    com::Bstr text;
    EXPECT_EQ(a->GetLastErrorString(c.code, text.out()), S_OK);
    EXPECT_NE(text.get(), nullptr);
    EXPECT_EQ(text.utf8(), c.message) << c.code;
  }
  // A null output pointer gives S_FALSE rather than E_POINTER.
  EXPECT_EQ(a->GetLastErrorString(1001, nullptr), S_FALSE);
  // Reading the messages changes no code.
  EXPECT_EQ(b->getErrorCode(&code), S_OK);
  EXPECT_EQ(code, 1005);
}

}  // namespace
