#include "KelvoConnection.h"

#include "DateTime.h"
#include "KelvoDom.h"
#include "Logger.h"
#include "ProgressMonitor.h"
#include "StringUtils.h"
#include "XmlHelpers.h"

namespace calendar_tidelink_addin {

bool KelvoConnection::GetKelvoXML(const DateTime* earliest, IXMLDOMDocument* document, std::u16string& message,
                                  IProgressMonitor* monitor) {
  if (!document) return false;
  if (!monitor) monitor = GetNullProgressMonitor();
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

  // One pass over the reply: the SAX reader drives the progress display while
  // the same bytes build the caller's document.
  ComRef<IStream> domStream;
  if (FAILED(document->QueryInterface(IID_IStream, reinterpret_cast<void**>(domStream.Out()))) || !domStream)
    return false;
  ComRef<ISAXXMLReader> reader;
  if (FAILED(CreateSAXXMLReader(reader.Out())) || !reader) return false;
  ProgressContentHandler progress(u"Loading events from Kelvane Calendar", u"totalResults", u"entry", monitor);
  SAXErrorHandler errors;
  if (FAILED(reader->putContentHandler(&progress))) return false;
  if (FAILED(reader->putErrorHandler(&errors))) return false;
  DomBuilderReadStream tee(stream.get(), domStream.Get());
  VARIANT input;
  VariantInit(&input);
  input.vt = VT_UNKNOWN;
  input.punkVal = static_cast<IStream*>(&tee);
  HRESULT hr = reader->parse(input);
  bool parsed = hr == S_OK;
  if (!parsed) {
    if (!monitor->IsCanceled()) {
      LogMessage(Logger::SEVERE, u"Error SAX parsing");
      for (const std::u16string& error : errors.errors()) LogMessage(Logger::SEVERE, error);
    }
  } else {
    domStream->Commit(0);
    LogMessage(Logger::INFO, UIntToString(tee.GetBytesRead()) + u" bytes read from server");
  }
  monitor->Done();
  return parsed;
}

}  // namespace calendar_tidelink_addin
