/*
 * Downloads the calendar feed and builds the caller's XML document from it under a byte cap and a
 * deadline. GetKelvoXML composes the query URL, lets Get open the reply stream, then runs one SAX
 * parse over two stacked streams: the inner one applies the limits, the outer one feeds the
 * document. The parse result and the inner stream's flags decide which error text the caller
 * receives. True is returned only when the parse ended in S_OK.
 */
#include "KelvoConnection.h"

#include "DateTime.h"
#include "Environment.h"
#include "KelvoDom.h"
#include "Logger.h"
#include "ProgressMonitor.h"
#include "StringUtils.h"
#include "XmlHelpers.h"

namespace calendar_tidelink_addin {

namespace {

bool Passed(HttpDeadline deadline) { return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline; }

}  // namespace

bool KelvoConnection::GetKelvoXML(const DateTime* earliest, IXMLDOMDocument* document, std::u16string& message,
                                  IProgressMonitor* monitor) {
  if (!document) return false;
  if (!monitor) monitor = GetNullProgressMonitor();
  Url url = AppendQueryParameter(feedUrl_, u"max-results", u"25000");
  if (earliest) url = AppendQueryParameter(url, u"updated-min", DateTime::ToIso8601(*earliest));
  DWORD status = 0;
  std::unique_ptr<StubStream> stream = Get(url, status, message);
  const HttpDeadline deadline = deadline_;
  const std::u16string timeLimitText =
      KelvoFormatNumbers(IDS_FEED_TIME_LIMIT, {static_cast<long long>(timeLimit_.count()), ERROR_CODE_FEED_TIME_LIMIT});
  // Tested before the status: a request that ran out of time can leave status at 0, which the next
  // check would report as an ordinary HTTP failure.
  if (!stream && Passed(deadline)) {
    LogMessage(Logger::SEVERE, u"KelvoConnection::GetKelvoXML -> no reply within " +
                                   UIntToString(static_cast<unsigned>(timeLimit_.count())) + u" seconds");
    message = timeLimitText;
    return false;
  }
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
  // The reply is taken up to the size cap and until the deadline; past
  // either the parse stops and the caller gets nothing.
  BoundedReadStream bounded(stream.get(), feedMaxBytes_, deadline);
  DomBuilderReadStream tee(&bounded, domStream.Get());
  VARIANT input;
  VariantInit(&input);
  input.vt = VT_UNKNOWN;
  // The variant only borrows the stack object tee; VariantClear must not be called on it, as that
  // would release a reference it never took.
  input.punkVal = static_cast<IStream*>(&tee);
  HRESULT hr = reader->parse(input);
  bool parsed = hr == S_OK;
  if (!parsed && bounded.TooLarge()) {
    LogMessage(Logger::SEVERE, u"KelvoConnection::GetKelvoXML -> the feed is larger than " +
                                   UIntToString(static_cast<unsigned>(feedMaxBytes_ >> 20)) + u" MB");
    // Shifting by 20 turns bytes into whole megabytes: 52428800 >> 20 gives 50.
    message = KelvoFormatNumbers(IDS_FEED_TOO_LARGE,
                                 {static_cast<long long>(feedMaxBytes_ >> 20), ERROR_CODE_FEED_TOO_LARGE});
  } else if (!parsed && (bounded.TimedOut() || Passed(deadline))) {
    LogMessage(Logger::SEVERE, u"KelvoConnection::GetKelvoXML -> the feed was not read within " +
                                   UIntToString(static_cast<unsigned>(timeLimit_.count())) + u" seconds (" +
                                   UIntToString(static_cast<unsigned>(bounded.bytes())) + u" bytes read)");
    message = timeLimitText;
  } else if (!parsed) {
    // A cancelled load is no error: nothing is logged and message stays as Get left it, but the
    // result is still false.
    if (!monitor->IsCanceled()) {
      LogMessage(Logger::SEVERE, u"Error SAX parsing");
      for (const std::u16string& error : errors.errors()) LogMessage(Logger::SEVERE, error);
    }
  } else {
    // Committed only here, so a reply cut short is never completed as a document.
    domStream->Commit(0);
    LogMessage(Logger::INFO, UIntToString(tee.GetBytesRead()) + u" bytes read from server");
  }
  monitor->Done();
  return parsed;
}

}  // namespace calendar_tidelink_addin
