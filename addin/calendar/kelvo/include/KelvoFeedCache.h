// The hosted calendar's feed cache (the merged feed, gzip-framed and
// protected for the current user) and the time of the last full fetch.
#pragma once

#include "DateTime.h"

#include <memory>
#include <string>

namespace calendar_tidelink_addin {

// MD5 of e-mail + ":" + calendar id (upper-case hex) + ".FEED", in folder.
std::string FeedCachePath(const std::string& folder, const std::u16string& email, const std::u16string& calendarId);
// The feed document's bytes; false when the file is missing, not ours, not
// gzip or damaged (the caller then fetches everything).
bool ReadFeedCache(const std::string& path, std::string& feedBytes);
// Compresses, protects and replaces the file atomically. false on failure.
bool WriteFeedCache(const std::string& path, const std::string& feedBytes);

// HKCU "Software\Kelvane\Tidewell" "LastFullFetchTime": a SYSTEMTIME in local
// time, read back as UTC. None when missing or not 16 bytes.
std::unique_ptr<DateTime> ReadLastFullFetchTime();
void WriteLastFullFetchTime();

// What follows the last "/" of a URL's path (trailing "/" dropped); empty
// when the text is no URL.
std::u16string GetLastPathSegment(const std::u16string& url);

}  // namespace calendar_tidelink_addin
