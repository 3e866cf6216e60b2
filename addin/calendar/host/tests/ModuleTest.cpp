// The module's exports, registration, log files and the add-in object's
// connection, with the library as the host loads it.
#include "Addin.h"
#include "HostTestHome.h"
#include "objbase.h"
#include "outlook.h"

#include <climits>
#include <cstdlib>

using namespace calendar_tidelink_addin;

namespace {

// A null name reads the key's default value. The result is empty when the key or value is missing,
// and also when the value is not a REG_SZ. Only rc tells these apart: it holds the error of the
// step that failed, but stays ERROR_SUCCESS for a value of another type.
std::string QueryString(HKEY root, const std::string& path, const char* name, LONG* rc = nullptr) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key);
  std::string out;
  if (r == ERROR_SUCCESS) {
    char buffer[1024] = {};
    DWORD size = sizeof buffer, type = 0;
    r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (r == ERROR_SUCCESS && type == REG_SZ) out = buffer;
    RegCloseKey(key);
  }
  if (rc) *rc = r;
  return out;
}

// Returns 0xFFFFFFFF when the key or value is missing or is not a REG_DWORD. This keeps a stored 0
// distinct from an absent value, which the CommandLineSafe check relies on.
DWORD QueryDword(HKEY root, const std::string& path, const char* name) {
  HKEY key = nullptr;
  DWORD value = 0xFFFFFFFF, size = sizeof value, type = 0;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The value is set again on this path because a read of another type may already have
    // overwritten it.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      value = 0xFFFFFFFF;
    RegCloseKey(key);
  }
  return value;
}

// Any failure to open the key counts as absent, not just a missing key.
bool KeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The same class id as CLSID_Addin in text form; the registration test ties the two together
// through CLSIDFromProgID.
const std::string kClassKey = "CLSID\\{5B8E2F4A-3C71-4D9E-9A62-7F1B0C4E8D21}";

class ModuleTest : public HostTestHome {};

}  // namespace

TEST_F(ModuleTest, RegistrationWritesTheScriptAndUnregistrationRemovesOnlyItsOwnKeys) {
  // Another server's class shares the "CLSID" key and must survive.
  ASSERT_TRUE(SetRegistryDefaultValue(HKEY_CLASSES_ROOT, u"CLSID", u"{00000000-1111-2222-3333-444444444444}",
                                      u"Other"));
  ASSERT_EQ(DllRegisterServer(), S_OK);

  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Kelvane.Tidewell.1", nullptr), "Tidewell");
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Kelvane.Tidewell.1\\CLSID", nullptr),
            "{5B8E2F4A-3C71-4D9E-9A62-7F1B0C4E8D21}");
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Kelvane.Tidewell", nullptr), "Tidewell");
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Kelvane.Tidewell\\CurVer", nullptr), "Kelvane.Tidewell.1");
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, kClassKey, nullptr), "Tidewell");
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, kClassKey + "\\ProgID", nullptr), "Kelvane.Tidewell.1");
  EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, kClassKey + "\\VersionIndependentProgID", nullptr), "Kelvane.Tidewell");
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(TIDEWELL_LIBRARY, real));
  char registered[PATH_MAX];
  // Both paths are resolved before they are compared, so symbolic links or a relative spelling do
  // not matter. realpath also fails if the registered file does not exist.
  ASSERT_TRUE(realpath(QueryString(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", nullptr).c_str(), registered));
  EXPECT_STREQ(registered, real);
  LONG rc = 0;
  // The test needs the error code, because an empty string could also mean a value that is present
  // but empty. The key itself was read just above, so "not found" here refers to the value.
  QueryString(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32", "ThreadingModel", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);

  const std::string addinKey = "Software\\Microsoft\\Office\\Outlook\\Addins\\Kelvane.Tidewell";
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, addinKey, "FriendlyName"), "Tidewell");
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, addinKey, "Description"), "Tidewell");
  EXPECT_EQ(QueryDword(HKEY_CURRENT_USER, addinKey, "LoadBehavior"), 8u);
  EXPECT_EQ(QueryDword(HKEY_CURRENT_USER, addinKey, "CommandLineSafe"), 0u);

  // The COM layer finds the class by its ProgID through the registry.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Kelvane.Tidewell", &clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_Addin);
  CoUninitialize();

  // Registering twice is harmless; unregistering removes the script's keys.
  EXPECT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  for (const std::string& gone : {std::string("Kelvane.Tidewell.1"), std::string("Kelvane.Tidewell"), kClassKey})
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, gone)) << gone;
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, addinKey));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}"));
  // The shared parent key stays, since other add-ins register beneath it.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\Outlook\\Addins"));
  EXPECT_EQ(DllUnregisterServer(), S_OK);  // nothing left to remove
}

TEST_F(ModuleTest, ClassObjectCreatesAddinsAndTheModuleCountsThem) {
  void* object = nullptr;
  // Any class id other than the add-in's is refused, and the out pointer stays null.
  EXPECT_EQ(DllGetClassObject(IID_IDispatch, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(DllGetClassObject(CLSID_Addin, IID_IClassFactory, nullptr), E_POINTER);
  ASSERT_EQ(DllGetClassObject(CLSID_Addin, IID_IClassFactory, &object), S_OK);
  IClassFactory* factory = static_cast<IClassFactory*>(object);

  // A reference to the factory does not keep the module loaded. Only living add-in objects and
  // server locks do so in the checks below.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  void* addin = nullptr;
  // Any non-null outer object asks for aggregation; the factory simply stands in for one.
  EXPECT_EQ(factory->CreateInstance(factory, IID_IUnknown, &addin),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &addin), E_NOINTERFACE);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);  // the refused object is gone again

  ASSERT_EQ(factory->CreateInstance(nullptr, IID__IDTExtensibility2, &addin), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  auto* ext = static_cast<_IDTExtensibility2*>(addin);
  IDispatch* dispatch = nullptr;
  // QueryInterface adds a second reference, so both releases are needed before the module can be
  // unloaded.
  ASSERT_EQ(ext->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  dispatch->Release();
  ext->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  factory->LockServer(TRUE);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  factory->Release();
}

TEST_F(ModuleTest, LoadNamesTheLogAfterUtcTimeAndKeepsTheThirtyNewestLogs) {
  // A zone far from UTC shows that the name is the UTC time.
  setenv("TZ", "America/New_York", 1);
  // The C library reads TZ again only when told to, so the changed zone is applied here and undone
  // the same way at the end.
  tzset();
  // With no existing logs none is expected after loading, so the new log has a name but no file on
  // disk yet. 31 files lose one and 45 lose fifteen.
  struct Case {
    int existing;
    int remaining;
  } cases[] = {{0, 0}, {30, 30}, {31, 30}, {45, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    const std::string logs = BaseDir() + "logs";
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    for (int i = 0; i < c.existing; ++i) {
      char name[64];
      // Gives 28 days to a month: i = 0 is 20230101, i = 28 is 20230201 and i = 44 is 20230217.
      // The names therefore sort by age, with i = 0 the oldest.
      std::snprintf(name, sizeof name, "/2023%02d%02dT080000Z.log", 1 + i / 28, 1 + i % 28);
      std::ofstream(logs + name) << "x";
    }
    std::ofstream(logs + "/level.txt") << "2";  // not a log file: never counted nor deleted
    // The clock has to be set before Attach, as the log is named during loading. In New York time
    // the name would contain T051500.
    Platform::SetClock(std::chrono::system_clock::from_time_t(1709288100));  // 2024-03-01 10:15:00 UTC
    ASSERT_TRUE(Attach());
    ASSERT_NE(GetLogger(), nullptr);
    EXPECT_EQ(ToUtf8(GetLogger()->path()), logs + "/20240301T101500Z.log");
    int count = 0;
    for (auto& entry : std::filesystem::directory_iterator(logs)) count += entry.path().extension() == ".log";
    EXPECT_EQ(count, c.remaining);
    EXPECT_TRUE(std::filesystem::exists(logs + "/level.txt"));
    if (c.existing > 30) {
      EXPECT_FALSE(std::filesystem::exists(logs + "/20230101T080000Z.log"));  // the oldest went
      // 20230202 is i = 29, which is among the newest thirty both times: 31 files keep 1 to 30,
      // and 45 files keep 15 to 44.
      EXPECT_TRUE(std::filesystem::exists(logs + "/20230202T080000Z.log") || c.existing < 31);
    }
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    // Cleared by hand because DllMain was called directly; otherwise TearDown would detach a
    // second time.
    attached_ = false;
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(ModuleTest, ConnectionStartsOneWorkerThatEndsOnDisconnectionWithoutASync) {
  ASSERT_TRUE(Attach());
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IDispatch* application = nullptr;
  ASSERT_EQ(Platform::Outlook::CreateApplication(&application), S_OK);

  // A host that is starting or shutting down calls OnStartupComplete and OnBeginShutdown itself,
  // so the add-in must not. When it is connected or removed in a running session, OnConnection and
  // OnDisconnection have to make those calls, once each.
  struct Case {
    ext_ConnectMode connect;
    ext_DisconnectMode disconnect;
    int startupCalls;
    int shutdownCalls;
  } cases[] = {{ext_cm_Startup, ext_dm_HostShutdown, 0, 0}, {ext_cm_AfterStartup, ext_dm_UserClosed, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.connect));
    // Created before the connection so that the test already holds the event when the worker
    // signals it. It resets itself, so the wait below consumes the signal.
    HANDLE alive = CreateEventA(nullptr, FALSE, FALSE, Environment::ObjectName("KVSYNCER_EVENT_OL_ALIVE").c_str());
    ASSERT_NE(alive, nullptr);
    void* object = nullptr;
    ASSERT_EQ(Addin::Create(IID__IDTExtensibility2, &object), S_OK);
    // The untyped pointer must first become the interface that was asked for; casting it straight
    // to Addin could give a wrong address.
    auto* addin = static_cast<Addin*>(static_cast<_IDTExtensibility2*>(object));

    // A refused connection must leave the object usable, as the next line connects the same one.
    EXPECT_EQ(addin->OnConnection(nullptr, c.connect, nullptr, nullptr), E_POINTER);
    ASSERT_EQ(addin->OnConnection(application, c.connect, nullptr, nullptr), S_OK);
    EXPECT_EQ(addin->startupCompleteCalls(), c.startupCalls);
    // The worker says it is alive, then waits for the tray program.
    EXPECT_EQ(WaitForSingleObject(alive, 10000), WAIT_OBJECT_0);
    // The thread must still be running after 200 ms, so it is waiting and has not ended early.
    EXPECT_EQ(WaitForSingleObject(addin->syncThread(), 200), WAIT_TIMEOUT);

    EXPECT_EQ(addin->OnDisconnection(c.disconnect, nullptr), S_OK);
    EXPECT_EQ(addin->beginShutdownCalls(), c.shutdownCalls);
    // A zero timeout means the thread has already ended when OnDisconnection returns.
    EXPECT_EQ(WaitForSingleObject(addin->syncThread(), 0), WAIT_OBJECT_0);
    // No synchronisation ran, so none is reported done.
    EXPECT_EQ(WaitForSingleObject(GetSyncDoneEvent(), 0), WAIT_TIMEOUT);
    addin->Release();
    CloseHandle(alive);
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  application->Release();
  CoUninitialize();
}

TEST_F(ModuleTest, LateBoundCallsReachTheSameOperations) {
  void* object = nullptr;
  ASSERT_EQ(Addin::Create(IID_IDispatch, &object), S_OK);
  auto* dispatch = static_cast<IDispatch*>(object);
  auto* addin = static_cast<Addin*>(static_cast<_IDTExtensibility2*>(dispatch));

  // Starts at 9 so that the 0 below proves the call wrote it.
  UINT count = 9;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  struct {
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  } names[] = {{u"OnConnection", S_OK, 1},      {u"ondisconnection", S_OK, 2}, {u"OnAddInsUpdate", S_OK, 3},
               {u"OnStartupComplete", S_OK, 4}, {u"OnBeginShutdown", S_OK, 5}, {u"Quit", DISP_E_UNKNOWNNAME, -1}};
  for (const auto& n : names) {
    LPOLESTR name = const_cast<LPOLESTR>(n.name);
    DISPID id = 0;
    // Names match regardless of case, as "ondisconnection" shows. An unknown name must set the id
    // to -1 and not leave the 0 from above.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), n.hr);
    EXPECT_EQ(id, n.id);
  }

  VARIANT custom;
  VariantInit(&custom);
  DISPPARAMS one = {&custom, nullptr, 1, 0};
  EXPECT_EQ(dispatch->Invoke(DISPID_OnStartupComplete, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(addin->startupCompleteCalls(), 1);
  // The same single argument suits OnStartupComplete but not OnConnection, which takes four.
  EXPECT_EQ(dispatch->Invoke(DISPID_OnConnection, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  // OnConnection without an Application, late-bound: the same refusal.
  VARIANT args[4];
  for (VARIANT& v : args) VariantInit(&v);
  // Invoke takes arguments in reverse order: args[3] is the Application and args[2] the connect
  // mode. args[3] stays empty, which leads to the E_POINTER below.
  args[2].vt = VT_I4;
  args[2].lVal = ext_cm_AfterStartup;
  DISPPARAMS four = {args, nullptr, 4, 0};
  EXPECT_EQ(dispatch->Invoke(DISPID_OnConnection, IID_NULL, 0, DISPATCH_METHOD, &four, nullptr, nullptr, nullptr),
            E_POINTER);
  // 42 lies outside the ids 1 to 5 found above.
  EXPECT_EQ(dispatch->Invoke(42, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  dispatch->Release();
}
