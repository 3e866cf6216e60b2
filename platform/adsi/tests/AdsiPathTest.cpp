// Directory paths: namespaces, servers, escaped slashes, and where a path's
// server comes from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "AdsiPath.h"
#include "textconv.h"
#include "adshlp.h"

using namespace Platform::Adsi;
using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;

// Each row pairs a path with the verdict and the fields it must give. The four failing rows cover
// a single slash, a foreign prefix, an empty server and a space in the server.
TEST(AdsiPathTest, PathsSplitIntoNamespaceServerAndName) {
  struct Case {
    const char16_t* path;
    bool ok, gc, ns, rootDse;
    const char* server;
    const char* dn;
  } cases[] = {
      {u"LDAP:", true, false, true, false, "", ""},
      {u"GC:", true, true, true, false, "", ""},
      {u"ldap://CN=A,DC=x", true, false, false, false, "", "CN=A,DC=x"},
      {u"LDAP://dc1.example.org/CN=A,DC=x", true, false, false, false, "dc1.example.org", "CN=A,DC=x"},
      {u"LDAP://example.org/RootDSE", true, false, false, true, "example.org", ""},
      {u"LDAP://RootDSE", true, false, false, true, "", ""},
      {u"GC://CN=a\\/b,DC=x", true, true, false, false, "", "CN=a/b,DC=x"},
      {u"LDAP://host:3890/CN=a\\/b,DC=x", true, false, false, false, "host:3890", "CN=a/b,DC=x"},
      {u"LDAP:/x", false, false, false, false, "", ""},
      {u"WinNT://x", false, false, false, false, "", ""},
      {u"LDAP:///CN=x", false, false, false, false, "", ""},
      {u"LDAP://bad host/CN=x", false, false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    AdsPath p;
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    ASSERT_EQ(c.ok, ParseAdsPath(c.path, p));
    // A failed parse may leave fields half filled: "bad host" is stored in server before its space
    // is rejected. So only the verdict counts for these rows.
    if (!c.ok) continue;
    EXPECT_EQ(c.gc, p.globalCatalog);
    EXPECT_EQ(c.ns, p.isNamespace);
    EXPECT_EQ(c.rootDse, p.rootDse);
    EXPECT_EQ(c.server, p.server);
    EXPECT_EQ(c.dn, p.dn);
  }
}

TEST(AdsiPathTest, ServerComesFromTheEnvironmentThenThePath) {
  // Inherited values would override the servers named in the paths below, so both variables go
  // first.
  unsetenv("PAIRWELL_LDAP_URI");
  unsetenv("PAIRWELL_GC_URI");
  AdsPath p;
  std::string uri;
  ASSERT_TRUE(ParseAdsPath(u"GC:", p));
  EXPECT_FALSE(ServerUriFor(p, uri));  // no catalogue without a server
  ASSERT_TRUE(ParseAdsPath(u"GC://gc.example.org/DC=x", p));
  ASSERT_TRUE(ServerUriFor(p, uri));
  EXPECT_EQ("ldap://gc.example.org:3268", uri);
  // Reusing p works because ParseAdsPath resets it; the earlier catalogue flag and server do not
  // carry over.
  ASSERT_TRUE(ParseAdsPath(u"LDAP:", p));
  ASSERT_TRUE(ServerUriFor(p, uri));
  EXPECT_EQ("", uri);  // the client configuration decides
  setenv("PAIRWELL_LDAP_URI", "ldap://127.0.0.1:3999", 1);
  ASSERT_TRUE(ParseAdsPath(u"LDAP://other.example.org/DC=x", p));
  ASSERT_TRUE(ServerUriFor(p, uri));
  EXPECT_EQ("ldap://127.0.0.1:3999", uri);
  unsetenv("PAIRWELL_LDAP_URI");
  // The space after the comma is trimmed before the "DC=" check, so both parts are joined.
  EXPECT_EQ("example.org", DnsNameOfDN("DC=example, DC=org"));
  EXPECT_EQ("", DnsNameOfDN("O=x"));
}

TEST(AdsiPathTest, BindingFailsCleanly) {
  // Starts non-null so that the nullptr check proves the failing call cleared the pointer.
  void* obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(E_ADS_BAD_PATHNAME, ADsGetObject(u"WinNT://x", IID_IADs, &obj));
  EXPECT_EQ(nullptr, obj);
  unsetenv("PAIRWELL_GC_URI");
  // With neither a variable nor a server there is no catalogue to reach; any failure code is
  // accepted here.
  EXPECT_TRUE(FAILED(ADsGetObject(u"GC:", IID_IADsContainer, &obj)));
  // Nothing listens on this port: the bind fails as "server down".
  setenv("PAIRWELL_LDAP_URI", "ldap://127.0.0.1:1", 1);
  // The path names no server, so without the variable the machine's client configuration would
  // decide the outcome.
  EXPECT_EQ(HRESULT_DS_SERVER_DOWN, ADsGetObject(u"LDAP://DC=x", IID_IADs, &obj));
  EXPECT_EQ(nullptr, obj);
  unsetenv("PAIRWELL_LDAP_URI");
}
