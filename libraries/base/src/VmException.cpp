/*
 * Builds the texts of the program's exceptions and carries the exceptions through an archive. Each
 * class writes its base's fields first and then its own, and reads them back in the same order.
 * The type number is not among these fields: a reader must know it beforehand, get an empty object
 * from CreateException and then call Deserialize on it. The texts combine the caller's words with
 * a description of the code, taken from the system or from a table of MAPI codes.
 */
#include "VmException.h"

#include "VmExceptionCommon.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmFsPathT.h"
#include "VmHelpers.h"
#include "VmMemoryArchive.h"

namespace Error {

namespace {

// A value item read into a 32-bit field: the archive never writes more than
// the field's width, whatever count the item stores.
void ReadInt32Item(VmMemoryArchive& ar, int32_t& v) { ar.ReadItem(&v, sizeof(v)); }

// The text is a string literal, so a pointer to it stays valid for the life of the program.
struct MapiCode {
  uint32_t code;
  const char* text;
};

// Searched from the top by GetMAPICodeName, so the order of entries does not matter but a code
// listed twice would show its first text. Codes with the top bit set are errors; those that begin
// with 0x0004 are warnings. An entry's text is shown to the user as it stands.
const MapiCode kMapiCodes[] = {
    {0x80004002, "MAPI_E_INTERFACE_NOT_SUPPORTED"},
    {0x80004005, "MAPI_E_CALL_FAILED"},
    {0x80040102, "MAPI_E_NO_SUPPORT"},
    {0x80040103, "MAPI_E_BAD_CHARWIDTH"},
    {0x80040105, "Text string is too long (MAPI_E_STRING_TOO_LONG)"},
    {0x80040106, "Unknown flags (MAPI_E_UNKNOWN_FLAGS)"},
    {0x80040107, "Invalid object entry id (MAPI_E_INVALID_ENTRYID)"},
    {0x80040108, "MAPI_E_INVALID_OBJECT"},
    {0x80040109, "MAPI_E_OBJECT_CHANGED"},
    {0x8004010A, "MAPI_E_OBJECT_DELETED"},
    {0x8004010B, "MAPI_E_BUSY"},
    {0x8004010D, "MAPI_E_NOT_ENOUGH_DISK"},
    {0x8004010E, "MAPI_E_NOT_ENOUGH_RESOURCES"},
    {0x8004010F, "Element not found (MAPI_E_NOT_FOUND)"},
    {0x80040110, "MAPI_E_VERSION"},
    {0x80040111, "MAPI logon failed (MAPI_E_LOGON_FAILED)"},
    {0x80040112, "MAPI_E_SESSION_LIMIT"},
    {0x80040113, "Action canceled by the user (MAPI_E_USER_CANCEL)"},
    {0x80040114, "MAPI_E_UNABLE_TO_ABORT"},
    {0x80040115, "Network error (MAPI_E_NETWORK_ERROR)"},
    {0x80040116, "File system error or PST file size exceeded 2GB (MAPI_E_DISK_ERROR)"},
    {0x80040117, "MAPI_E_TOO_COMPLEX"},
    {0x80040118, "MAPI_E_BAD_COLUMN"},
    {0x80040119, "MAPI_E_EXTENDED_ERROR"},
    {0x8004011A, "MAPI_E_COMPUTED"},
    {0x8004011B, "MAPI_E_CORRUPT_DATA"},
    {0x8004011C, "MAPI_E_UNCONFIGURED"},
    {0x8004011D, "MAPI_E_FAILONEPROVIDER"},
    {0x8004011E, "MAPI_E_UNKNOWN_CPID"},
    {0x8004011F, "MAPI_E_UNKNOWN_LCID"},
    {0x80040120, "MAPI_E_PASSWORD_CHANGE_REQUIRED"},
    {0x80040121, "MAPI_E_PASSWORD_EXPIRED"},
    {0x80040122, "MAPI_E_INVALID_WORKSTATION_ACCOUNT"},
    {0x80040123, "MAPI_E_INVALID_ACCESS_TIME"},
    {0x80040124, "MAPI_E_ACCOUNT_DISABLED"},
    {0x80040200, "MAPI_E_END_OF_SESSION"},
    {0x80040201, "MAPI_E_UNKNOWN_ENTRYID"},
    {0x80040202, "MAPI_E_MISSING_REQUIRED_COLUMN"},
    {0x00040203, "MAPI_W_NO_SERVICE"},
    {0x80040301, "MAPI_E_BAD_VALUE"},
    {0x80040302, "MAPI_E_INVALID_TYPE"},
    {0x80040303, "MAPI_E_TYPE_NO_SUPPORT"},
    {0x80040304, "MAPI_E_UNEXPECTED_TYPE"},
    {0x80040305, "MAPI_E_TOO_BIG"},
    {0x80040306, "MAPI_E_DECLINE_COPY"},
    {0x80040307, "MAPI_E_UNEXPECTED_ID"},
    {0x00040380, "MAPI_W_ERRORS_RETURNED"},
    {0x80040400, "MAPI_E_UNABLE_TO_COMPLETE"},
    {0x80040401, "MAPI_E_TIMEOUT"},
    {0x80040402, "MAPI_E_TABLE_EMPTY"},
    {0x80040403, "MAPI_E_TABLE_TOO_BIG"},
    {0x80040405, "MAPI_E_INVALID_BOOKMARK"},
    {0x00040481, "MAPI_W_POSITION_CHANGED"},
    {0x00040482, "MAPI_W_APPROX_COUNT"},
    {0x80040500, "MAPI_E_WAIT"},
    {0x80040501, "MAPI_E_CANCEL"},
    {0x80040502, "MAPI_E_NOT_ME"},
    {0x00040580, "MAPI_W_CANCEL_MESSAGE"},
    {0x80040600, "MAPI_E_CORRUPT_STORE"},
    {0x80040601, "MAPI_E_NOT_IN_QUEUE"},
    {0x80040602, "MAPI_E_NO_SUPPRESS"},
    {0x80040604, "MAPI_E_COLLISION"},
    {0x80040605, "MAPI_E_NOT_INITIALIZED"},
    {0x80040606, "MAPI_E_NON_STANDARD"},
    {0x80040607, "MAPI_E_NO_RECIPIENTS"},
    {0x80040608, "MAPI_E_SUBMITTED"},
    {0x80040609, "MAPI_E_HAS_FOLDERS"},
    {0x8004060A, "MAPI_E_HAS_MESSAGES"},
    {0x8004060B, "MAPI_E_FOLDER_CYCLE"},
    {0x00040680, "MAPI_W_PARTIAL_COMPLETION"},
    {0x80040700, "MAPI_E_AMBIGUOUS_RECIP"},
    {0x80070005, "Access denied (MAPI_E_NO_ACCESS)"},
    {0x80070057, "MAPI_E_INVALID_PARAMETER"},
    {0x8007000E, "MAPI_E_NOT_ENOUGH_MEMORY"},
};
// Adding or removing an entry stops the build until this number is changed too.
static_assert(sizeof(kMapiCodes) / sizeof(kMapiCodes[0]) == 74, "the MAPI code table has 74 entries");

}  // namespace

// Gives the system's message for a code, or an empty string for code 0 and for codes the system
// has no message for. The text is not trimmed and may end with a line break.
std::string GetSystemErrorText(int32_t code) {
  if (code == 0) return std::string();
  char* buffer = nullptr;
  // No arguments are passed, so placeholders such as %1 in a message must be left alone; without
  // the ignore flag the call would look for values to insert. With the allocate flag the system
  // makes the buffer and stores its address in the variable, hence the cast.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) text.assign(buffer, n);
  // The buffer belongs to the caller and must go back through LocalFree, not delete or free.
  if (buffer) LocalFree(buffer);
  return text;
}

// Null means the code is not in the table; VmExceptionMAPI::GetText then asks the system instead.
// HRESULT is signed, so the code is compared as unsigned: 0x8004010F arrives as -2147221233 and
// still finds its entry.
const char* GetMAPICodeName(HRESULT code) {
  for (const MapiCode& entry : kMapiCodes)
    if (entry.code == static_cast<uint32_t>(code)) return entry.text;
  return nullptr;
}

// The object comes back with default fields, ready for Deserialize. An unknown type gives a null
// pointer, which the caller must check before use. A new exception class that is to be read from
// an archive needs a case here.
VmExceptionPtr CreateException(int32_t type) {
  switch (type) {
    case VmExceptionText::Type:
      return VmExceptionPtr(new VmExceptionText());
    case VmExceptionCommon::Type:
      return VmExceptionPtr(new VmExceptionCommon());
    case VmExceptionMAPI::Type:
      return VmExceptionPtr(new VmExceptionMAPI());
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------- VmException
VmException::VmException(const char* file, const char* function, int line)
    : m_file(VmFsPath::FileNameOf(file ? file : "")), m_function(function ? function : ""), m_line(line) {}

// The null function name is stored as an empty string by the constructor this delegates to.
VmException::VmException(const char* file, int line) : VmException(file, nullptr, line) {}

// The order file, function, line is the stored format: Deserialize must read the same sequence,
// and derived classes append their fields after it.
void VmException::Serialize(VmMemoryArchive& ar) const {
  ar.WriteStringA(m_file);
  ar.WriteStringA(m_function);
  ar.WriteInt(m_line);
}

void VmException::Deserialize(VmMemoryArchive& ar) {
  ar.ReadStringA(m_file);
  ar.ReadStringA(m_function);
  ReadInt32Item(ar, m_line);
}

int VmException::ShowMessageBox(UINT flags) const {
  std::string text = TrimStr(GetText());
  // A text that is empty or only white space would show a blank box, so the place where the
  // exception arose is shown instead.
  if (text.empty()) text = FormatStr("Unknown error occured\nFile: %s, Line: %d", m_file.c_str(), m_line);
  return MessageBoxA(nullptr, text.c_str(), "Error", flags);
}

// ---------------------------------------------------------------- VmExceptionText
VmExceptionText::VmExceptionText(const std::string& text, const char* file, const char* function, int line)
    : VmException(file, function, line), m_text(text) {}

VmExceptionText::VmExceptionText(const std::string& text, const char* file, int line)
    : VmException(file, line), m_text(text) {}

void VmExceptionText::Serialize(VmMemoryArchive& ar) const {
  VmException::Serialize(ar);
  ar.WriteStringA(m_text);
}

void VmExceptionText::Deserialize(VmMemoryArchive& ar) {
  VmException::Deserialize(ar);
  ar.ReadStringA(m_text);
}

// ---------------------------------------------------------------- VmExceptionCommon
VmExceptionCommon::VmExceptionCommon(int32_t code, const std::string& text, const char* file, const char* function,
                                     int line)
    : VmException(file, function, line), m_code(code), m_text(text) {}

VmExceptionCommon::VmExceptionCommon(int32_t code, const std::string& text, const char* file, int line)
    : VmException(file, line), m_code(code), m_text(text) {}

// Puts the system's message first and the caller's text below it, after a blank line. When the
// system has no message, the code leads: code 0 with the text "Cannot open" gives "(0) Cannot
// open".
std::string VmExceptionCommon::GetText() const {
  // Trimmed so that a line end in the message does not separate it from the code in brackets.
  std::string system = TrimStr(GetSystemErrorText(m_code));
  std::string result;
  if (system.empty())
    result = FormatStr("(%#x) %s", static_cast<unsigned>(m_code), m_text.c_str());
  else
    result = FormatStr("%s (%#x)\n\n%s", system.c_str(), static_cast<unsigned>(m_code), m_text.c_str());
  // With an empty m_text the format leaves blank lines or a space at the end; this removes them.
  return TrimStr(result);
}

void VmExceptionCommon::Serialize(VmMemoryArchive& ar) const {
  VmException::Serialize(ar);
  ar.WriteInt(m_code);
  ar.WriteStringA(m_text);
}

void VmExceptionCommon::Deserialize(VmMemoryArchive& ar) {
  VmException::Deserialize(ar);
  // Code before text, as Serialize wrote them; swapping the two would misread the archive.
  ReadInt32Item(ar, m_code);
  ar.ReadStringA(m_text);
}

// ---------------------------------------------------------------- VmExceptionMAPI
VmExceptionMAPI::VmExceptionMAPI(HRESULT code, const std::string& text, const char* file, const char* function,
                                 int line)
    : VmExceptionCommon(code, text, file, function, line) {}

VmExceptionMAPI::VmExceptionMAPI(HRESULT code, const std::string& text, const char* file, int line)
    : VmExceptionCommon(code, text, file, line) {}

// Unlike the base class, the caller's text comes first. Code 0x8004010F with the text "Open store"
// gives "Open store", a space and a line break, then "Element not found (MAPI_E_NOT_FOUND)
// (0x8004010f).". The table is asked before the system.
std::string VmExceptionMAPI::GetText() const {
  const char* name = m_code ? GetMAPICodeName(m_code) : nullptr;
  // A system message keeps its line end here.
  std::string description = name ? std::string(name) : GetSystemErrorText(m_code);
  std::string formatted = FormatStr("%s (%#x).", description.c_str(), static_cast<unsigned>(m_code));
  if (!m_text.empty()) return m_text + " \n" + formatted;
  return formatted;
}

}  // namespace Error
