// Directory searches and the Exchange server lookup against a real LDAP
// server: a throw-away slapd on a free local port with a small directory
// shaped like an Exchange organisation. Skipped when slapd is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "StubSession.h"
#include "VmADQuery.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmMAPIFixture.h"
#include "objbase.h"

namespace {

// Both programs must be executable: slapadd fills the database and slapd serves it. If either is
// missing, each test of the suite is skipped.
const char* kSlapd = "/usr/sbin/slapd";
const char* kSlapadd = "/usr/sbin/slapadd";
// Published below as the configurationNamingContext of the root entry, and must match the DN of
// the Configuration entry in the data.
const char* kConfig = "CN=Configuration,DC=example,DC=org";

// Adds the attributes and the server class that the data and the root entry use beyond the two
// standard schemas. The syntaxes matter: versionNumber is an integer, whenChanged a time and
// objectGUID an octet string, and the tests check how each kind is turned into text.
const char* kSchema = R"(attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'versionNumber' EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'configurationNamingContext' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'defaultNamingContext' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.55555.1.4 NAME 'rootDomainNamingContext' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )
attributetype ( 1.3.6.1.4.1.55555.1.5 NAME 'whenChanged' EQUALITY generalizedTimeMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )
attributetype ( 1.3.6.1.4.1.55555.1.6 NAME 'objectGUID' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )
objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'msExchExchangeServer' SUP top STRUCTURAL MUST cn MAY ( serialNumber $ versionNumber $ distinguishedName $ whenChanged $ objectGUID ) )
)";

const char* kData = R"(dn: DC=example,DC=org
objectClass: domain
dc: example

dn: CN=Configuration,DC=example,DC=org
objectClass: applicationProcess
cn: Configuration

dn: CN=Services,CN=Configuration,DC=example,DC=org
objectClass: applicationProcess
cn: Services

dn: CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=example,DC=org
objectClass: applicationProcess
cn: Microsoft Exchange

dn: CN=EX01,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=example,DC=org
objectClass: msExchExchangeServer
cn: EX01
serialNumber: Version 15.2
versionNumber: 1941962752
distinguishedName: CN=EX01,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=example,DC=org
whenChanged: 20010203040506Z
objectGUID:: AAEC/w==

dn: CN=a/b,CN=Configuration,DC=example,DC=org
objectClass: applicationProcess
cn: a/b
)";

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next step reads it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed again so that slapd can bind the same port.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// A successful connect is the sign that the server accepts clients. The connection is closed at
// once without sending anything.
bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

// Runs a program with its output discarded. With wait set, the result is 0 for a clean exit with
// status 0 and -1 for anything else; without it, the result is the child's process id, which the
// caller has to kill and reap.
pid_t Spawn(std::vector<std::string> args, bool wait) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // The arguments were taken by value, so their buffers are writable, as execv's signature
    // wants, and stay in place until the call. The list must end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves without running the test program's exit handlers
    // or flushing its copied output buffers, and status 127 makes a waiting caller see a failure.
    _exit(127);
  }
  if (wait) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so WIFEXITED is checked first and such an end
    // counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
  }
  return pid;
}

class DirectoryE2ETest : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. Every early return leaves pid_ at 0, which SetUp takes
  // as the sign to skip, so a machine without a usable slapd gets skipped tests and not failures.
  static void SetUpTestSuite() {
    if (access(kSlapd, X_OK) != 0 || access(kSlapadd, X_OK) != 0) return;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vmmapi-slapd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // slapd and slapadd do not create the database directory; it has to exist before either runs.
    mkdir((dir_ + "/db").c_str(), 0700);
    WriteText(dir_ + "/test.schema", kSchema);
    // The empty DN denotes the root entry. Its naming contexts tell a client where the directory's
    // parts begin, as a domain controller's root entry does.
    WriteText(dir_ + "/rootdse.ldif", std::string("dn:\nconfigurationNamingContext: ") + kConfig +
                                          "\ndefaultNamingContext: DC=example,DC=org\n"
                                          "rootDomainNamingContext: DC=example,DC=org\n");
    WriteText(dir_ + "/data.ldif", kData);
    // The schemas come first because the database depends on them, and back_mdb is loaded before
    // the line that declares an mdb database. Read access for everyone lets clients search without
    // credentials.
    WriteText(dir_ + "/slapd.conf", "include /etc/ldap/schema/core.schema\n"
                                    "include /etc/ldap/schema/cosine.schema\n"
                                    "include " + dir_ + "/test.schema\n"
                                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                                    "rootDSE " + dir_ + "/rootdse.ldif\n"
                                    "database mdb\nsuffix \"DC=example,DC=org\"\n"
                                    "directory " + dir_ + "/db\naccess to * by * read\n");
    // The data is loaded offline, before the server opens the database. Both programs get the same
    // configuration file and so agree on schema and directory.
    if (Spawn({kSlapadd, "-f", dir_ + "/slapd.conf", "-l", dir_ + "/data.ldif"}, true) != 0) return;
    port_ = FreePort();
    // Giving -d, even with level 0, keeps slapd in the foreground. Otherwise it would fork away,
    // and the process id kept here would not be the server's.
    pid_ = Spawn({kSlapd, "-d", "0", "-f", dir_ + "/slapd.conf", "-h", "ldap://127.0.0.1:" + std::to_string(port_) + "/"},
               false);
    // Polls up to 100 times with 50 ms between tries, so a slow start gets about five seconds and
    // a fast one costs little.
    for (int i = 0; i < 100 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server never answered: stop it, reap it and reset pid_, so that the tests are skipped
    // and the teardown does not signal a process id that is no longer ours.
    if (!Listening(port_)) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      // Waiting after the signal makes sure that the server has finished with its files before the
      // directory is removed.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The directory can exist without a running server, for example when slapadd failed, so it is
    // removed independently of pid_.
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void SetUp() override {
    if (pid_ <= 0) GTEST_SKIP() << "slapd is not available";
    setenv("PAIRWELL_LDAP_URI", ("ldap://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    // One test sets the catalogue address itself. Clearing it here makes each test start without a
    // catalogue, whatever ran before.
    unsetenv("PAIRWELL_GC_URI");
    unsetenv("PAIRWELL_AD_FOREST");
    // The test of whenChanged expects a fixed clock time, so the zone must not depend on the
    // machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { unsetenv("PAIRWELL_LDAP_URI"); }

  // Static because the suite-wide setup and teardown run without a test object, and every test
  // gets a fresh one.
  static std::string dir_;
  static int port_;
  static pid_t pid_;
};
std::string DirectoryE2ETest::dir_;
int DirectoryE2ETest::port_ = 0;
pid_t DirectoryE2ETest::pid_ = 0;

// Attribute names in the form the query calls take: an array of writable wide strings. The
// pointers lead into the strings of this very object, so it must not be copied, nor text changed,
// while they are in use.
struct Names {
  std::vector<std::u16string> text;
  std::vector<LPWSTR> ptrs;
  Names(std::initializer_list<std::u16string> n) : text(n) {
    // Runs after text is complete; adding strings later could move them and leave earlier pointers
    // dangling.
    for (auto& t : text) ptrs.push_back(t.data());
  }
};

// Reads one object through each kind of value. Asking for "CN" after requesting "cn" also shows
// that names in the result are found regardless of case.
TEST_F(DirectoryE2ETest, SearchAllFindsTheServerObjectWithTypedValues) {
  Names names{u"cn", u"versionNumber", u"whenChanged", u"objectGUID", u"serialNumber"};
  AD::VmADQuery query;
  auto set = query.SearchAll(names.ptrs.data(), 5, u"(objectClass=msExchExchangeServer)", ADS_SCOPE_SUBTREE, true,
                             nullptr);
  EXPECT_FALSE(query.UsedGlobalCatalog());  // no catalogue configured: LDAP answered
  EXPECT_EQ("EX01", set->Get("CN")->ToString());
  EXPECT_EQ(AD::VmADValue::TypeInteger, set->Get("versionNumber")->GetType());
  EXPECT_EQ("1941962752", set->Get("versionNumber")->ToString());
  EXPECT_EQ("2001.02.03 04:05", set->Get("whenChanged")->ToString());
  EXPECT_EQ("000102FF", set->Get("objectGUID")->ToString());
  EXPECT_EQ("Version 15.2", set->Get("serialNumber")->ToString());

  // The same server now plays the catalogue. A search that finds nothing must still count as
  // answered by the catalogue and return an empty set, not null.
  setenv("PAIRWELL_GC_URI", ("ldap://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  // The count of 1 limits the request to the first name, cn.
  set = query.SearchAll(names.ptrs.data(), 1, u"(cn=nothing-here)", ADS_SCOPE_SUBTREE, true, nullptr);
  EXPECT_TRUE(query.UsedGlobalCatalog());
  EXPECT_TRUE(set->IsEmpty());
}

TEST_F(DirectoryE2ETest, ObjectsByDistinguishedNameAndEscapedFilters) {
  Names names{u"cn"};
  AD::VmADQuery query;
  auto set = query.SearchDistingushedName(u"LDAP://CN=a/b,CN=Configuration,DC=example,DC=org", names.ptrs.data(), 1,
                                          false, nullptr);
  EXPECT_EQ("a/b", set->Get("cn")->ToString());
  EXPECT_THROW(query.SearchDistingushedName(u"CN=missing,DC=example,DC=org", names.ptrs.data(), 1, true, nullptr),
               Error::VmExceptionCommon);

  IDirectorySearch* search = nullptr;
  ASSERT_EQ(S_OK, ADsGetObject(u"LDAP://DC=example,DC=org", IID_IDirectorySearch, reinterpret_cast<void**>(&search)));
  // Unescaped, the star is a wildcard and EX* matches EX01. Escaped, it asks for an entry
  // literally called "EX*", and there is none.
  std::u16string raw = u"(cn=EX*)";
  std::u16string escaped = u"(cn=" + AD::VmADQuery::EscapeFilterValue(u"EX*") + u")";
  EXPECT_EQ(1u, query.Search(names.ptrs.data(), 1, raw.c_str(), search, ADS_SCOPE_SUBTREE, nullptr).size());
  EXPECT_TRUE(query.Search(names.ptrs.data(), 1, escaped.c_str(), search, ADS_SCOPE_SUBTREE, nullptr).empty());
  // An unbalanced filter must raise an error, so that it cannot be mistaken for a search without
  // hits.
  EXPECT_THROW(query.Search(names.ptrs.data(), 1, u"(cn=", search, ADS_SCOPE_SUBTREE, nullptr), Error::VmExceptionText);
  // The test obtained this object itself and used it for three searches, so it also gives back the
  // reference.
  search->Release();
}

// ---------------------------------------------------------------- the lookup
#define NO_SUPPORT { return MAPI_E_NO_SUPPORT; }

// A profile section that holds the home server's name.
class HomeServerSection : public IProfSect {
 public:
  // Keeps its own copy of the name, so the section can outlive the session that created it.
  explicit HomeServerSection(std::string server) : server_(std::move(server)) {}
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR*) override NO_SUPPORT
  STDMETHODIMP SaveChanges(ULONG) override NO_SUPPORT
  STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* out) override {
    // Answers only a request for exactly one property with id 0x6602. The type in the requested
    // tag is ignored; the answer is always an 8-bit string.
    if (!tags || tags->cValues != 1 || PROP_ID(tags->aulPropTag[0]) != 0x6602) return MAPI_E_NOT_FOUND;
    VmMAPIModule& mapi = VmMAPIModule::Instance();
    // The caller frees the result with a single MAPI call. That works because the text is chained
    // to the property by MAPIAllocateMore; its size includes the terminating zero.
    mapi.MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(out));
    (*out)->ulPropTag = PROP_TAG(PT_STRING8, 0x6602);
    mapi.MAPIAllocateMore(static_cast<ULONG>(server_.size() + 1), *out, reinterpret_cast<LPVOID*>(&(*out)->Value.lpszA));
    std::memcpy((*out)->Value.lpszA, server_.c_str(), server_.size() + 1);
    *count = 1;
    return S_OK;
  }
  STDMETHODIMP GetPropList(ULONG, LPSPropTagArray*) override NO_SUPPORT
  STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override NO_SUPPORT
  STDMETHODIMP SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override NO_SUPPORT
  STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override NO_SUPPORT
  STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                      LPSPropProblemArray*) override NO_SUPPORT
  STDMETHODIMP CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                         LPSPropProblemArray*) override NO_SUPPORT
  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override NO_SUPPORT
  STDMETHODIMP GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override NO_SUPPORT

 private:
  virtual ~HomeServerSection() = default;
  ULONG refs_ = 1;
  std::string server_;
};

// A session whose global profile section names the home server.
class ExchangeProfileSession : public Testing::CStubSession {
 public:
  explicit ExchangeProfileSession(std::string server) : server_(std::move(server)) {}
  // Any section id gets the same answer. Each call creates a new section, whose first reference
  // belongs to the caller.
  STDMETHODIMP OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT* out) override {
    *out = new HomeServerSection(server_);
    return S_OK;
  }

 private:
  std::string server_;
};

// Runs the whole chain: the server name comes from the scripted profile, the object is looked up
// in the live directory, and its attributes fill the result.
TEST_F(DirectoryE2ETest, ExchangeServerPropsOfTheHomeServer) {
  // Must come before the directory calls and be paired with CoUninitialize. The inner blocks end
  // the life of sessions and holders before that closing call.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    ExchangeProfileSession session("EX01");
    VmIMAPISession holder(&session);
    CExchangeServerProps props = holder.GetExchangeServerProps();
    EXPECT_EQ("Version 15.2", props.m_serialNumber);
    EXPECT_EQ(1941962752, props.m_versionNumber);
    holder.Release();
  }
  {
    // The name from the profile is a value, never a pattern.
    ExchangeProfileSession session("EX*");
    VmIMAPISession holder(&session);
    // As a pattern, EX* would find EX01 and the call would succeed. The expected error proves that
    // the star was escaped for the search, while the message still shows the name as the profile
    // has it.
    try {
      holder.GetExchangeServerProps();
      FAIL() << "no exception";
    } catch (const Error::VmExceptionText& e) {
      EXPECT_EQ("Failed to find server 'EX*'", e.GetText());
    }
    holder.Release();
  }
  {
    // The server object's reading: a missing attribute keeps its empty value.
    IADs* services = nullptr;
    // The Services entry exists but has neither serialNumber nor versionNumber, so both reads
    // miss.
    ASSERT_EQ(S_OK, ADsGetObject(u"LDAP://CN=Services,CN=Configuration,DC=example,DC=org", IID_IADs,
                                 reinterpret_cast<void**>(&services)));
    CExchangeServerProps none(services);
    EXPECT_EQ("", none.m_serialNumber);
    EXPECT_EQ(0, none.m_versionNumber);
    // Given back before CoUninitialize, since no COM object should be used after it.
    services->Release();
  }
  CoUninitialize();
}

}  // namespace
