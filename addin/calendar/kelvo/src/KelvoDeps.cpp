/*
 * Connects the Kelvo code to the host program's services: credential stores, string resources and
 * settings. A store set through SetKelvoKeyStore takes precedence; otherwise calls are forwarded
 * to the process-wide store. The text helpers fill placeholders in loaded resources, and the
 * number helper falls back to a default for input it cannot accept.
 */
#include "KelvoDeps.h"

#include "Environment.h"
#include "Exports.h"
#include "StringUtils.h"

#include <mutex>
#include <optional>

namespace calendar_tidelink_addin {

namespace {

std::optional<HttpCredentialStore>& KeyStoreHolder() {
  static std::optional<HttpCredentialStore> holder;
  return holder;
}

// Forwards to whatever store is installed at the moment of the call, so a
// store replaced later (a new account) is the one used.
HttpCredentialStore ProcessKeyStore() {
  return {[](const std::string& key) {
            KeyStore* store = GetKeyStore();
            return store ? store->Get(key) : std::u16string();
          },
          [](const std::string& key, const std::u16string& value) {
            if (KeyStore* store = GetKeyStore()) store->Set(key, value);
          }};
}

}  // namespace

// A store lacking either function clears the override, so passing an empty one restores the
// process-wide store.
void SetKelvoKeyStore(HttpCredentialStore store) {
  if (store.get && store.set) {
    KeyStoreHolder() = std::move(store);
  } else {
    KeyStoreHolder().reset();
  }
}

// The pointer refers to static storage and is not owned by the caller. Null means there is neither
// an override nor a process-wide store.
const HttpCredentialStore* KelvoKeyStore() {
  auto& holder = KeyStoreHolder();
  if (holder) return &*holder;
  // Without an override the process-wide store of the environment serves.
  if (!GetKeyStore()) return nullptr;
  static const HttpCredentialStore process = ProcessKeyStore();
  return &process;
}

void ConnectHttpSenderToKeyStore() {
  static std::once_flag once;
  std::call_once(once, [] { SetHttpCredentialStore(ProcessKeyStore()); });
}

std::u16string KelvoLoadString(UINT id) { return LoadResString(id); }

std::u16string KelvoFormatString(UINT id, const std::u16string& argument) {
  std::u16string text = LoadResString(id);
  size_t at = text.find(u"%s");
  if (at != std::u16string::npos) text.replace(at, 2, argument);
  return text;
}

std::u16string KelvoFormatErrorMessage(int code) { return FormatErrorMessage(code); }

// Fills each %d in turn and resumes after the inserted digits: "%d s, code %d" with 30 and 7
// becomes "30 s, code 7". Surplus numbers are dropped and surplus placeholders stay.
std::u16string KelvoFormatNumbers(UINT id, std::initializer_list<long long> numbers) {
  std::u16string text = LoadResString(id);
  size_t from = 0;
  for (long long n : numbers) {
    size_t at = text.find(u"%d", from);
    if (at == std::u16string::npos) break;
    std::u16string digits = FromUtf8(std::to_string(n));
    text.replace(at, 2, digits);
    from = at + digits.size();
  }
  return text;
}

long long KelvoNumberSetting(const char16_t* key, long long defaultValue, long long low, long long high) {
  std::u16string text;
  Exports::GetSetting(key, text, u"");
  // Eighteen digits always fit in a long long, so the loop below cannot overflow.
  if (text.empty() || text.size() > 18) return defaultValue;
  long long value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return defaultValue;
    value = value * 10 + (c - u'0');
  }
  return value < low || value > high ? defaultValue : value;
}

}  // namespace calendar_tidelink_addin
