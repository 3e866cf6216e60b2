/*
 * Turns a UTF-16 directory path into an AdsPath and works out the LDAP URI that serves it.
 * ParseAdsPath cuts a UTF-8 copy from the left, prefix, server, then name; ServerUriFor reads the
 * resulting globalCatalog and server fields, and the environment afresh on each call. DnsNameOfDN
 * needs neither and works on plain name text.
 */
#include "AdsiPath.h"

#include "textconv.h"

#include <cctype>
#include <cstdlib>

namespace Platform::Adsi {

bool ParseAdsPath(const std::u16string& wide, AdsPath& out) {
  out = AdsPath();
  std::string path = Utf16ToUtf8(wide);
  std::string rest;
  // Only the path is folded to upper case, so prefixes must be given in capitals.
  auto startsWith = [&](const char* prefix) {
    size_t n = std::char_traits<char>::length(prefix);
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::toupper(static_cast<unsigned char>(path[i])) != prefix[i]) return false;
    rest = path.substr(n);
    return true;
  };
  if (startsWith("LDAP:")) {
    out.globalCatalog = false;
  } else if (startsWith("GC:")) {
    out.globalCatalog = true;
  } else {
    return false;
  }
  if (rest.empty()) {
    out.isNamespace = true;
    return true;
  }
  if (rest.compare(0, 2, "//") != 0) return false;
  rest.erase(0, 2);
  // A server comes before the first '/' that is not escaped as "\/".
  size_t slash = std::string::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Stepping over the escaped character keeps "CN=a\/b,DC=x" whole: no slash is found, so all of
    // it is the name and the server stays empty.
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      ++i;
      continue;
    }
    if (rest[i] == '/') {
      slash = i;
      break;
    }
  }
  std::string dn = rest;
  if (slash != std::string::npos) {
    out.server = rest.substr(0, slash);
    dn = rest.substr(slash + 1);
    if (out.server.empty()) return false;
    for (char c : out.server)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_' || c == '[' ||
            c == ']'))
        return false;
  }
  std::string plain;
  for (size_t i = 0; i < dn.size(); ++i) {
    // Drops just the backslash; the next round adds the slash. Other escapes such as "\," stay in
    // the name.
    if (dn[i] == '\\' && i + 1 < dn.size() && dn[i + 1] == '/') continue;
    plain += dn[i];
  }
  std::string upper;
  for (char c : plain) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "ROOTDSE") {
    out.rootDse = true;
    plain.clear();
  }
  out.dn = plain;
  return true;
}

bool ServerUriFor(const AdsPath& path, std::string& uri) {
  uri.clear();
  const char* env = std::getenv(path.globalCatalog ? "PAIRWELL_GC_URI" : "PAIRWELL_LDAP_URI");
  // A non-empty variable wins even over a server named in the path.
  if (env && *env) {
    uri = env;
    return true;
  }
  if (!path.server.empty()) {
    // Colons inside a bracketed IPv6 address are no port: for a catalogue "[::1]" gains ":3268",
    // while "[::1]:3890" stays as it is.
    bool hasPort = path.server.find(':') != std::string::npos && path.server.back() != ']';
    uri = "ldap://" + path.server + (path.globalCatalog && !hasPort ? ":3268" : "");
    return true;
  }
  // The machine's client configuration serves LDAP paths; a catalogue needs
  // a named server.
  return !path.globalCatalog;
}

std::string DnsNameOfDN(const std::string& dn) {
  std::string out;
  size_t i = 0;
  while (i < dn.size()) {
    size_t end = dn.find(',', i);
    if (end == std::string::npos) end = dn.size();
    std::string rdn = dn.substr(i, end - i);
    while (!rdn.empty() && rdn.front() == ' ') rdn.erase(0, 1);
    // The length test skips an empty "DC=", which would add a stray dot.
    if (rdn.size() > 3 && std::toupper(static_cast<unsigned char>(rdn[0])) == 'D' &&
        std::toupper(static_cast<unsigned char>(rdn[1])) == 'C' && rdn[2] == '=') {
      if (!out.empty()) out += '.';
      out += rdn.substr(3);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace Platform::Adsi
