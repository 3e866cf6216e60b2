#include "KelvoDeps.h"

#include "StringUtils.h"

#include <map>
#include <optional>

namespace calendar_tidelink_addin {

namespace {

std::optional<HttpCredentialStore>& KeyStoreHolder() {
  static std::optional<HttpCredentialStore> holder;
  return holder;
}

// The add-in's own texts this backend shows (the shipped English table).
const std::map<UINT, std::u16string>& Strings() {
  static const std::map<UINT, std::u16string> table = {
      {122, u"Please connect to the internet to use Tidewell."},
      {123, u"Username and password do not match. You provided %s. Please enter your full email address "
            u"(including @example.org)."},
      {136, u"MSXML encountered an error. Please try syncing again."},
      {138, u"Loading Kelvane Calendar events"},
      {139, u"Analyzing events"},
      {202, u"Tidewell encountered an error (code %d). Please try syncing again."},
  };
  return table;
}

}  // namespace

void SetKelvoKeyStore(HttpCredentialStore store) {
  if (store.get && store.set) {
    KeyStoreHolder() = std::move(store);
  } else {
    KeyStoreHolder().reset();
  }
}

const HttpCredentialStore* KelvoKeyStore() {
  auto& holder = KeyStoreHolder();
  return holder ? &*holder : nullptr;
}

std::u16string KelvoLoadString(UINT id) {
  auto it = Strings().find(id);
  return it == Strings().end() ? std::u16string() : it->second;
}

std::u16string KelvoFormatString(UINT id, const std::u16string& argument) {
  std::u16string text = KelvoLoadString(id);
  size_t at = text.find(u"%s");
  if (at != std::u16string::npos) text.replace(at, 2, argument);
  return text;
}

std::u16string KelvoFormatErrorMessage(int code) {
  std::u16string text = KelvoLoadString(202);
  size_t at = text.find(u"%d");
  if (at != std::u16string::npos) text.replace(at, 2, IntToString(code));
  return text;
}

}  // namespace calendar_tidelink_addin
