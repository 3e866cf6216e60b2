// The add-in's process-wide environment: string table, per-user folders and
// file paths, version text, the named objects shared with the tray program,
// and the two texts the add-in shows there (status and message).
#pragma once

#include "wintypes.h"

#include <functional>
#include <map>
#include <string>

// Names of the objects shared with the tray program.
#define TASKBAR_STATUS_MUTEX_NAME "MUTEX_TASKBAR_ICON"
#define TASKBAR_STATUS_BLOCK_NAME "MUTEX_MMFILE_TASKBAR_ICON"
#define TRAY_MESSAGE_MUTEX_NAME "MUTEX_KVSYNC_MESSAGE"
#define TRAY_MESSAGE_BLOCK_NAME "MUTEX_MMFILE_KVSYNC_MESSAGE"
#define SYNC_AUTO_EVENT_NAME "KVSYNCER_EVENT_SYNC_AUTO"
#define SYNC_MANUAL_EVENT_NAME "KVSYNCER_EVENT_SYNC_MANUAL"
#define SYNC_DONE_EVENT_NAME "KVSYNCER_EVENT_SYNC_DONE"
#define STOP_SYNC_EVENT_NAME "KVSYNCER_EVENT_STOP_SYNC"
#define TRAY_MESSAGE_EVENT_NAME "KVSYNCER_EVENT_MESSAGE"
#define TASKBAR_STATUS_BLOCK_SIZE 10240
#define TRAY_MESSAGE_BLOCK_SIZE 16384

// Error codes shown to the user through the tray program.
enum AddinErrorCode {
  ERROR_CODE_EXIT_EVENT = 2001,
  ERROR_CODE_APPDATA_FOLDER = 2002,
  ERROR_CODE_STATUS_MUTEX = 2003,
  ERROR_CODE_STATUS_BLOCK = 2004,
  ERROR_CODE_EVENTS = 2005,
  ERROR_CODE_OUTLOOK_LOGON = 2006,
  ERROR_CODE_COM = 2007,
  ERROR_CODE_MAPI = 2008,
  ERROR_CODE_INTERFACE_TABLE = 2009,
  ERROR_CODE_WININET = 2010,
  ERROR_CODE_THREAD_EXIT_EVENT = 2011,
  ERROR_CODE_ALIVE_EVENT = 2012,
  ERROR_CODE_LOGGER = 2013,
  ERROR_CODE_NO_FEED = 2014,
  ERROR_CODE_FEED_CACHE = 2015,
  ERROR_CODE_LOAD_CALENDARS = 2016,
  ERROR_CODE_FEED_TOO_LARGE = 2030,   // the feed passed its size cap
  ERROR_CODE_FEED_TIME_LIMIT = 2031,  // the feed did not arrive in its time limit
  ERROR_CODE_MESSAGE_BLOCK = 2036,
  ERROR_CODE_MESSAGE_MUTEX = 2037,
};

// Ids of the add-in's string table.
enum AddinStringId : UINT {
  IDS_CONNECT_TO_INTERNET = 122,
  IDS_ACCOUNT_MISMATCH = 123,
  IDS_LOGGING_IN = 124,
  IDS_XML_ERROR = 136,
  IDS_OUT_OF_MEMORY = 137,
  IDS_LOADING_EVENTS = 138,
  IDS_ANALYZING_EVENTS = 139,
  IDS_WARNING_CAPTION = 140,
  IDS_MASS_DELETE = 141,
  IDS_HOSTED_CALENDAR = 142,
  IDS_OUTLOOK_CALENDAR = 143,
  IDS_APPOINTMENTS_NOT_LOADED = 144,
  IDS_LOGIN_ONCE = 146,
  IDS_MAPI_BUSY = 147,
  IDS_CHECK_EXCHANGE = 148,
  IDS_FEED_TOO_LARGE = 170,
  IDS_FEED_TIME_LIMIT = 171,
  IDS_ERROR_CAPTION = 201,
  IDS_ERROR_SYNCING = 202,
  IDS_ADDIN_CLSID = 203,
  IDS_PROGID = 204,
  IDS_PRODUCT_NAME = 205,
  IDS_MODULE_NAME = 206,
  IDS_VERSION = 207,
};

// Builds the environment; false when a step failed (the module then refuses
// to load). Called once at module load, before the logger exists.
bool InitEnvironment(HINSTANCE module);

// The string table's text for id; a missing id reads (and is entered) empty.
std::u16string LoadResString(UINT id);
// String 202 with code in place of its "%d".
std::u16string FormatErrorMessage(int code);
void ReportError(int code);

// Writers of the two shared blocks. A text that does not fit its block with
// its terminator is dropped (and a dropped message sets no event).
void SetTaskbarStatus(const std::u16string& text);
void PostTrayMessage(const std::u16string& text);
// The tray program's side: the terminated text at the start of the block.
std::u16string ReadTaskbarStatus();
std::u16string ReadTrayMessage();

// "Kelvane-Tarvel-" + version + " " + the system's version text.
std::u16string GetUserAgent();
// "Win-%d.%d/SP-%d.%d" of the running system (here the kernel's release,
// service pack 0.0).
std::u16string GetSystemVersionText();
std::u16string GetAliveEventName();

// Folders and files (the folders end with a separator).
std::u16string GetBaseDir();
std::u16string GetLogsDir();  // no trailing separator: the logger's directory
std::u16string GetDataFilesDir();
std::u16string GetUserInfoFile();
std::u16string GetUserPropertiesFile();
std::u16string GetSettingsFile();
std::u16string GetVersionText();

// Handles of the shared events (null before InitEnvironment).
HANDLE GetSyncAutoEvent();
HANDLE GetSyncManualEvent();
HANDLE GetSyncDoneEvent();
HANDLE GetStopSyncEvent();
HANDLE GetTrayMessageEvent();

namespace Environment {
// The module's string resources, by block of 16 ids (block n holds the ids
// (n - 1) * 16 to n * 16 - 1). The default source is the add-in's own table;
// tests replace it. Returns false when the resources cannot be enumerated.
using StringResourceSource = std::function<bool(std::map<UINT, std::u16string>& blocksOut)>;
StringResourceSource SetStringResourceSource(StringResourceSource source);
// The add-in's own table as shipped.
const std::map<UINT, std::u16string>& BuiltInStrings();
// Closes every handle the environment holds and empties it (process end, tests).
void ResetEnvironment();
// Appended to every shared object's name, so that tests running side by side
// do not meet; empty in the product.
void SetObjectNameSuffix(const std::string& suffix);
std::string ObjectName(const std::string& name);
}  // namespace Environment
