// Directory paths of the layer: namespace, server and distinguished name.
#pragma once

#include <string>

namespace Platform::Adsi {

struct AdsPath {
  bool globalCatalog = false;  // "GC:" rather than "LDAP:"
  bool isNamespace = false;    // "LDAP:" or "GC:" alone
  bool rootDse = false;        // the server's root entry
  std::string server;          // host[:port] named in the path, or empty
  std::string dn;              // the distinguished name, "\/" unescaped
};

// False for a path outside the two namespaces or a malformed one.
bool ParseAdsPath(const std::u16string& path, AdsPath& out);

// The LDAP URI that serves the path (see adshlp.h); empty when the
// machine's client configuration decides. False when there is no server for
// a catalogue path.
bool ServerUriFor(const AdsPath& path, std::string& uri);

// "DC=example,DC=org" -> "example.org"; empty when the name holds no DC part.
std::string DnsNameOfDN(const std::string& dn);

}  // namespace Platform::Adsi
