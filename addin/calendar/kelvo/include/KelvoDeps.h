// What the hosted calendar backend takes from the add-in's foundation and the
// platform layers, in one place.
#pragma once

#include "HttpSender.h"
#include "Streams.h"
#include "wininet.h"
#include "wintypes.h"

#include <initializer_list>
#include <string>

namespace calendar_tidelink_addin {

// A URL parsed from configured text, without its query; an unparsable text
// gives an empty URL (every request to it then fails).
inline Url ParseUrlOrEmpty(const std::u16string& text) {
  Url url;
  Url::Parse(text, url);
  url.extra.clear();
  return url;
}

// The key store as the connection sees it: the environment's process-wide
// store (installed by InitEnvironment), unless a store is set here; with
// neither, nothing is kept between runs.
void SetKelvoKeyStore(HttpCredentialStore store);
const HttpCredentialStore* KelvoKeyStore();
// Points the HTTP sender's proxy credentials at the environment's key store
// (once per process; every later call does nothing).
void ConnectHttpSenderToKeyStore();

// A whole number of settings.txt (section "General"); the default when the
// setting is missing, not a number or outside [low, high].
long long KelvoNumberSetting(const char16_t* key, long long defaultValue, long long low, long long high);

// User-facing texts of the environment's string table, by id; "%s" / "%d" filled.
std::u16string KelvoLoadString(UINT id);
std::u16string KelvoFormatString(UINT id, const std::u16string& argument);
std::u16string KelvoFormatErrorMessage(int code);
// The text of id with its "%d" filled in order.
std::u16string KelvoFormatNumbers(UINT id, std::initializer_list<long long> numbers);

}  // namespace calendar_tidelink_addin
