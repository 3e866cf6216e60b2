#include "KelvoConnection.h"

#include "DateTime.h"
#include "Logger.h"
#include "ProgressMonitor.h"
#include "StringUtils.h"

namespace calendar_tidelink_addin {

bool KelvoConnection::GetKelvoXML(const DateTime* earliest, IXMLDOMDocument* document, std::u16string& message,
                                  IProgressMonitor* monitor) {
  Url url = AppendQueryParameter(feedUrl_, u"max-results", u"25000");
  if (earliest) url = AppendQueryParameter(url, u"updated-min", DateTime::ToIso8601(*earliest));
  DWORD status = 0;
  std::unique_ptr<StubStream> stream = Get(url, status, message);
  if (status != 200) {
    LogMessage(Logger::SEVERE, u"KelvoConnection::GetKelvoXML -> status_code = " + UIntToString(status) +
                                   u", error_msg = " + message);
    return false;
  }
  if (!stream) return false;
  LogMessage(Logger::INFO, u"Going to process response");
  bool parsed = false;
  ULONG bytes = 0;
  HRESULT hr = ParseFeedWithProgress(stream.get(), document, monitor, parsed, bytes);
  if (FAILED(hr)) return false;
  if (!parsed) {
    if (!monitor->IsCanceled()) LogMessage(Logger::SEVERE, u"Error SAX parsing");
  } else {
    LogMessage(Logger::INFO, UIntToString(bytes) + u" bytes read from server");
  }
  monitor->Done();
  return parsed;
}

}  // namespace calendar_tidelink_addin
