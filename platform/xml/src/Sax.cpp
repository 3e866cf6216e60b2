// The SAX reader on libxml2's push parser: bytes go in as they come from the
// input stream, the handlers get UTF-16 names and texts. A handler's failure
// stops the parse at once.
#include "comimpl.h"
#include "XmlText.h"
#include "msxml.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace xmllayer;

namespace {

// Compared with the bytes fed by parse, 268,435,456 at most: a document of exactly that size still
// passes. A BSTR is counted after its conversion to UTF-8.
constexpr size_t kMaxInputBytes = 256u << 20;
// Compared with the number of open elements: 256 nested elements pass, the 257th start tag fails
// with XML_E_LIMIT.
constexpr size_t kMaxDepth = 256;

template <typename I, const IID& Id>
using Unknown = ComObject<I, Id>;

// Lives on the stack of one parse; handlers must not keep it.
class Locator : public ISAXLocator {
 public:
  // Hands out the object without counting a reference, in line with AddRef and Release, which just
  // return 1: the object's life depends on parse, not on its holders.
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISAXLocator) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // A saved position wins over the live one. Inside a content callback nothing is saved yet, so
  // the context is asked; by the time of fatalError the context is detached and the handler gets
  // the saved value, or 0 if there is none.
  STDMETHODIMP getColumnNumber(int* column) override {
    if (!column) return E_POINTER;
    *column = column_ ? column_ : (ctxt ? xmlSAX2GetColumnNumber(ctxt) : 0);
    return S_OK;
  }
  STDMETHODIMP getLineNumber(int* line) override {
    if (!line) return E_POINTER;
    *line = line_ ? line_ : (ctxt ? xmlSAX2GetLineNumber(ctxt) : 0);
    return S_OK;
  }
  STDMETHODIMP getPublicId(const WCHAR** id) override {
    if (!id) return E_POINTER;
    *id = u"";
    return S_OK;
  }
  STDMETHODIMP getSystemId(const WCHAR** id) override { return getPublicId(id); }
  xmlParserCtxtPtr ctxt = nullptr;
  int line_ = 0, column_ = 0;
};

// Null gives an empty text, which covers a missing namespace URI and a processing instruction
// without data.
std::u16string Text(const xmlChar* text) { return FromUtf8(reinterpret_cast<const char*>(text)); }

// Prefix "a" and local "item" give "a:item"; a null prefix gives plain "item" with no colon.
std::u16string QName(const xmlChar* prefix, const xmlChar* local) {
  return prefix ? Text(prefix) + u":" + Text(local) : Text(local);
}

// Names in UTF-16, made once per parse: libxml2 hands out the same pointer
// (from its dictionary) for every use of a name, so the text is looked up
// by pointer and checked against the bytes before it is taken. A name
// converted anew for every element cost more than the parse itself.
class NameCache {
 public:
  const std::u16string& Name(const xmlChar* text) { return Get(nullptr, text); }
  const std::u16string& Qualified(const xmlChar* prefix, const xmlChar* local) { return Get(prefix, local); }

 private:
  // Distinct names kept; more (only a document made to be odd has them)
  // are converted each time.
  static constexpr size_t kMaxNames = 4096;
  // Compares addresses, not characters. A plain name has a null prefix, so Name(p) and
  // Qualified(nullptr, p) share one entry, which works because both give the same text.
  struct Key {
    const xmlChar* prefix;
    const xmlChar* local;
    bool operator==(const Key& o) const { return prefix == o.prefix && local == o.local; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.prefix) * 31 + std::hash<const void*>()(k.local);
    }
  };
  // Own copies of the bytes, so that a later lookup can tell whether the key's pointers still lead
  // to the same text.
  struct Entry {
    std::string prefix, local;
    std::u16string wide;
  };
  static bool Same(const std::string& kept, const xmlChar* text) {
    return text ? kept == reinterpret_cast<const char*>(text) : kept.empty();
  }
  // Takes an entry if both pointers and bytes match, otherwise converts the name. The reference is
  // meant for the current callback: a later call may overwrite the text behind it.
  const std::u16string& Get(const xmlChar* prefix, const xmlChar* local) {
    Key key{prefix, local};
    auto it = names_.find(key);
    if (it != names_.end() && Same(it->second.prefix, prefix) && Same(it->second.local, local))
      return it->second.wide;
    Entry entry{prefix ? reinterpret_cast<const char*>(prefix) : "", local ? reinterpret_cast<const char*>(local) : "",
                prefix ? QName(prefix, local) : Text(local)};
    // The pointers are known but the bytes behind them differ: the entry is replaced under its old
    // key, so the table does not grow.
    if (it != names_.end()) {
      it->second = std::move(entry);
      return it->second.wide;
    }
    if (names_.size() >= kMaxNames) {
      // A callback holds at most three names at once.
      std::u16string& spare = spares_[nextSpare_++ % 4];
      // Slots are used in the order 0, 1, 2, 3, 0, so a reference survives the next three uncached
      // conversions and is overwritten by the fourth.
      spare = std::move(entry.wide);
      return spare;
    }
    // An unordered_map keeps its elements in place when it rehashes, so names fetched earlier in
    // the same callback stay valid after this insertion.
    return names_.emplace(key, std::move(entry)).first->second.wide;
  }
  std::unordered_map<Key, Entry, KeyHash> names_;
  std::u16string spares_[4];
  size_t nextSpare_ = 0;
};

// The attributes of the start tag being reported. OnStartElement fills the list before the
// handler's startElement and clears it afterwards, so texts and indexes obtained here end with
// that call.
class Attributes : public ISAXAttributes {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISAXAttributes) {
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP getLength(int* length) override {
    if (!length) return E_POINTER;
    *length = static_cast<int>(items.size());
    return S_OK;
  }
  STDMETHODIMP getURI(int index, const WCHAR** text, int* length) override { return Get(index, 0, text, length); }
  STDMETHODIMP getLocalName(int index, const WCHAR** text, int* length) override {
    return Get(index, 1, text, length);
  }
  STDMETHODIMP getQName(int index, const WCHAR** text, int* length) override { return Get(index, 2, text, length); }
  STDMETHODIMP getValue(int index, const WCHAR** text, int* length) override { return Get(index, 3, text, length); }
  // Searches in document order by the prefixed name, converting names up to the match. nameLength
  // sets the end, so the name needs no terminator; a name that is not found gives E_INVALIDARG.
  STDMETHODIMP getValueFromQName(const WCHAR* name, int nameLength, const WCHAR** text, int* length) override {
    if (!name || nameLength < 0) return E_INVALIDARG;
    std::u16string wanted(name, nameLength);
    for (size_t i = 0; i < items.size(); ++i)
      if (Part(i, 2) == wanted) return Get(static_cast<int>(i), 3, text, length);
    return E_INVALIDARG;
  }

  // An attribute as libxml2 hands it over (valid for one callback); its
  // texts are made when a handler asks for them.
  struct Item {
    const xmlChar* local;
    const xmlChar* prefix;
    const xmlChar* uri;
    // Points into the parser's buffer and has no terminator; valueLength sets its end.
    const char* value;
    size_t valueLength;
    std::u16string parts[4];  // uri, local, qname, value
    // Needed beside parts because an empty string there can also be a finished text.
    bool made[4] = {false, false, false, false};
  };
  std::vector<Item> items;
  NameCache* names = nullptr;

 private:
  // Converts a text on first request and keeps its own copy in the item, so a pointer given to the
  // handler does not suffer when the name cache reuses a spare. The index must be in range and
  // names must be set.
  const std::u16string& Part(size_t index, int part) {
    Item& item = items[index];
    if (!item.made[part]) {
      switch (part) {
        case 0: item.parts[0] = names->Name(item.uri); break;
        case 1: item.parts[1] = names->Name(item.local); break;
        case 2: item.parts[2] = names->Qualified(item.prefix, item.local); break;
        default: item.parts[3] = FromUtf8(item.value, item.valueLength); break;
      }
      item.made[part] = true;
    }
    return item.parts[part];
  }
  // The length is in UTF-16 units, not bytes or characters: a character outside the basic plane
  // counts as 2.
  HRESULT Get(int index, int part, const WCHAR** text, int* length) {
    if (!text || !length) return E_POINTER;
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return E_INVALIDARG;
    const std::u16string& value = Part(static_cast<size_t>(index), part);
    *text = value.c_str();
    *length = static_cast<int>(value.size());
    return S_OK;
  }
};

// Holds the two handlers from one parse to the next; the state of a single parse is in a Run on
// the stack of parse.
class Reader : public Unknown<ISAXXMLReader, IID_ISAXXMLReader> {
 public:
  ~Reader() override {
    if (content_) content_->Release();
    if (errors_) errors_->Release();
  }
  // The new handler is referenced before the old one is released, so setting the same handler
  // again cannot drop its last reference in between. Null removes the handler.
  STDMETHODIMP putContentHandler(ISAXContentHandler* handler) override {
    if (handler) handler->AddRef();
    if (content_) content_->Release();
    content_ = handler;
    return S_OK;
  }
  STDMETHODIMP putErrorHandler(ISAXErrorHandler* handler) override {
    if (handler) handler->AddRef();
    if (errors_) errors_->Release();
    errors_ = handler;
    return S_OK;
  }
  STDMETHODIMP parse(VARIANT input) override;

 private:
  // State shared by the callbacks of one parse. The two results are kept apart because parse
  // returns a handler's failure as it is, but reports the parser's own to the error handler first.
  struct Run {
    Reader* reader = nullptr;
    xmlParserCtxtPtr ctxt = nullptr;
    Locator locator;
    HRESULT stopped = S_OK;   // a handler's failure
    HRESULT failed = S_OK;    // the parser's or a limit's
    std::u16string message;
    // One entry for each open element, empty if it declares no namespace. The size is therefore
    // the current depth, and the last entry tells which mappings to end.
    std::vector<std::vector<std::u16string>> prefixes;
    NameCache names;
    Attributes attributes;  // reused by every element
  };

  // The context arrives here as the user data because parse passes none of its own; parse must set
  // _private before it feeds the first bytes.
  static Run* Of(void* ctx) { return static_cast<Run*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }
  // Keeps the first failure. Setting stopped also silences OnError and the content callbacks that
  // libxml2 may still make while it winds down.
  static void Stop(Run* run, HRESULT hr) {
    if (run->stopped == S_OK) run->stopped = hr;
    xmlStopParser(run->ctxt);
  }
  static bool Active(Run* run) { return run->stopped == S_OK && run->failed == S_OK; }

  static void OnStartDocument(void* ctx) {
    Run* run = Of(ctx);
    xmlSAX2StartDocument(ctx);  // keeps libxml2's own document state right
    if (run->reader->content_ && Active(run)) {
      HRESULT hr = run->reader->content_->startDocument();
      if (FAILED(hr)) Stop(run, hr);
    }
  }
  // An error recorded earlier suppresses the call, so the handler sees endDocument only if nothing
  // has failed up to then.
  static void OnEndDocument(void* ctx) {
    Run* run = Of(ctx);
    if (run->reader->content_ && Active(run)) {
      HRESULT hr = run->reader->content_->endDocument();
      if (FAILED(hr)) Stop(run, hr);
    }
  }
  // Reports one start tag: depth check, prefix mappings, then the element with its attributes. The
  // handler may fail at each call, which ends the sequence there.
  static void OnStartElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                             int namespaceCount, const xmlChar** namespaces, int attributeCount, int,
                             const xmlChar** attributes) {
    Run* run = Of(ctx);
    ISAXContentHandler* h = run->reader->content_;
    if (run->prefixes.size() >= kMaxDepth) {
      // An earlier failure keeps its code and position; the depth limit is recorded only if it
      // comes first.
      if (run->failed == S_OK && run->stopped == S_OK) {
        run->failed = XML_E_LIMIT;
        run->message = u"Elements are nested too deeply";
        run->locator.line_ = xmlSAX2GetLineNumber(run->ctxt);
        run->locator.column_ = xmlSAX2GetColumnNumber(run->ctxt);
      }
      xmlStopParser(run->ctxt);
      return;
    }
    std::vector<std::u16string> declared;
    // Namespaces come as prefix and URI pairs, so the prefix of declaration i is at 2 * i. The
    // names are copied because the cache may overwrite its text before the end tag needs them.
    for (int i = 0; i < namespaceCount; ++i) declared.push_back(run->names.Name(namespaces[2 * i]));
    // Done before the handler is checked: OnEndElement pops in any case, and the depth limit must
    // work without a content handler too.
    run->prefixes.push_back(std::move(declared));
    if (!h || !Active(run)) return;
    for (int i = 0; i < namespaceCount && Active(run); ++i) {
      const std::u16string& p = run->names.Name(namespaces[2 * i]);
      const std::u16string& u = run->names.Name(namespaces[2 * i + 1]);
      HRESULT hr = h->startPrefixMapping(p.c_str(), static_cast<int>(p.size()), u.c_str(), static_cast<int>(u.size()));
      if (FAILED(hr)) return Stop(run, hr);
    }
    Attributes& attrs = run->attributes;
    attrs.names = &run->names;
    attrs.items.clear();
    for (int i = 0; i < attributeCount; ++i) {
      // libxml2 gives five pointers per attribute: local name, prefix, URI, start and end of the
      // value. For the value "42" the last two are 2 bytes apart.
      const xmlChar** a = attributes + 5 * i;
      Attributes::Item item{a[0], a[1], a[2], reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]), {}};
      attrs.items.push_back(std::move(item));
    }
    const std::u16string& u = run->names.Name(uri);
    const std::u16string& l = run->names.Name(local);
    const std::u16string& q = run->names.Qualified(prefix, local);
    HRESULT hr = h->startElement(u.c_str(), static_cast<int>(u.size()), l.c_str(), static_cast<int>(l.size()),
                                 q.c_str(), static_cast<int>(q.size()), &attrs);
    // The items hold pointers that libxml2 keeps valid for this callback only.
    attrs.items.clear();
    if (FAILED(hr)) Stop(run, hr);
  }
  static void OnEndElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    Run* run = Of(ctx);
    ISAXContentHandler* h = run->reader->content_;
    std::vector<std::u16string> declared;
    // Popped before the early return below, to keep the depth right even when nothing is reported.
    if (!run->prefixes.empty()) {
      declared = std::move(run->prefixes.back());
      run->prefixes.pop_back();
    }
    if (!h || !Active(run)) return;
    const std::u16string& u = run->names.Name(uri);
    const std::u16string& l = run->names.Name(local);
    const std::u16string& q = run->names.Qualified(prefix, local);
    HRESULT hr = h->endElement(u.c_str(), static_cast<int>(u.size()), l.c_str(), static_cast<int>(l.size()),
                               q.c_str(), static_cast<int>(q.size()));
    if (FAILED(hr)) return Stop(run, hr);
    // Mappings end after endElement, mirroring their start before startElement, so the prefixes
    // are in force for both element calls.
    for (auto& p : declared) {
      hr = h->endPrefixMapping(p.c_str(), static_cast<int>(p.size()));
      if (FAILED(hr)) return Stop(run, hr);
    }
  }
  // Serves text, ignorable whitespace and CDATA alike. A single run of text can arrive in several
  // calls, so a handler has to join the pieces itself.
  static void OnCharacters(void* ctx, const xmlChar* chars, int length) {
    Run* run = Of(ctx);
    if (!run->reader->content_ || !Active(run) || length < 0) return;
    std::u16string text = FromUtf8(reinterpret_cast<const char*>(chars), static_cast<size_t>(length));
    HRESULT hr = run->reader->content_->characters(text.c_str(), static_cast<int>(text.size()));
    if (FAILED(hr)) Stop(run, hr);
  }
  static void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    Run* run = Of(ctx);
    if (!run->reader->content_ || !Active(run)) return;
    std::u16string t = Text(target), d = Text(data);
    HRESULT hr = run->reader->content_->processingInstruction(t.c_str(), static_cast<int>(t.size()), d.c_str(),
                                                                static_cast<int>(d.size()));
    if (FAILED(hr)) Stop(run, hr);
  }
  // Fails the parse at the document type declaration, whether or not a content handler is set.
  static void OnDtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Run* run = Of(ctx);
    if (run->failed == S_OK) {
      run->failed = XML_E_DTD_PROHIBITED;
      run->message = u"A document type declaration is not allowed";
      run->locator.line_ = xmlSAX2GetLineNumber(run->ctxt);
      run->locator.column_ = xmlSAX2GetColumnNumber(run->ctxt);
    }
    xmlStopParser(run->ctxt);
  }
  static void OnError(void* user, xmlErrorPtr error) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
    Run* run = static_cast<Run*>(ctxt->_private);
    // Warnings are passed over and the first error wins, since later ones are often its
    // consequences. Namespace errors, such as an undeclared prefix, have this level too and fail
    // the parse.
    if (!error || error->level < XML_ERR_ERROR || run->failed != S_OK || run->stopped != S_OK) return;
    run->failed = XML_E_PARSE;
    std::string message = error->message ? error->message : "XML error";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    run->message = FromUtf8(message.data(), message.size());
    run->locator.line_ = error->line;
    // For parser errors libxml2 puts the column in int2.
    run->locator.column_ = error->int2;
  }

  ISAXContentHandler* content_ = nullptr;
  ISAXErrorHandler* errors_ = nullptr;
};

// Takes a BSTR or a stream object, feeds it to the push parser piece by piece and returns the
// first failure. Callbacks run inside xmlParseChunk, so Active is checked between pieces.
STDMETHODIMP Reader::parse(VARIANT input) {
  ISequentialStream* stream = nullptr;
  std::string text;
  if (input.vt == VT_BSTR) {
    text = ToUtf8(FromBstr(input.bstrVal));
  } else if (input.vt == VT_UNKNOWN && input.punkVal) {
    if (FAILED(input.punkVal->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))) &&
        FAILED(input.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
      return E_INVALIDARG;
  } else {
    return E_INVALIDARG;
  }

  // Events left null here, such as comments, are not reported.
  xmlSAXHandler sax{};
  // Without this mark libxml2 would use neither the namespace-aware element callbacks nor serror.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startDocument = OnStartDocument;
  sax.endDocument = OnEndDocument;
  sax.startElementNs = OnStartElement;
  sax.endElementNs = OnEndElement;
  sax.characters = OnCharacters;
  sax.ignorableWhitespace = OnCharacters;
  sax.cdataBlock = OnCharacters;
  sax.processingInstruction = OnProcessingInstruction;
  sax.internalSubset = OnDtd;
  sax.externalSubset = OnDtd;
  sax.serror = OnError;

  xmlInitParser();
  Run run;
  run.reader = this;
  run.ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!run.ctxt) {
    if (stream) stream->Release();
    return E_OUTOFMEMORY;
  }
  run.ctxt->_private = &run;
  // Forbids network access while parsing.
  xmlCtxtUseOptions(run.ctxt, XML_PARSE_NONET);
  run.locator.ctxt = run.ctxt;
  // Comes before the first bytes, so the handler has its locator by the time startDocument is
  // called.
  if (content_) content_->putDocumentLocator(&run.locator);

  size_t fed = 0;
  auto feed = [&](const char* data, size_t size) {
    if (fed + size > kMaxInputBytes) {
      run.failed = XML_E_LIMIT;
      run.message = u"The document is larger than allowed";
      xmlStopParser(run.ctxt);
      return;
    }
    fed += size;
    xmlParseChunk(run.ctxt, data, static_cast<int>(size), 0);
  };
  if (stream) {
    char buffer[16384];
    // The check on Active after each piece avoids reading the rest of a stream once the parse has
    // failed.
    for (;;) {
      ULONG read = 0;
      HRESULT hr = stream->Read(buffer, sizeof buffer, &read);
      if (FAILED(hr)) {
        if (run.failed == S_OK && run.stopped == S_OK) {
          run.failed = hr;
          run.message = u"The input could not be read";
        }
        break;
      }
      if (read == 0 || !Active(&run)) break;
      // Caps the count at the buffer's size, in case a stream claims to have read more than it was
      // asked for.
      feed(buffer, std::min<ULONG>(read, sizeof buffer));
      if (!Active(&run)) break;
    }
    stream->Release();
  } else {
    // Pieces of 1 MiB: a text of 2.5 MiB is fed as 1, 1 and 0.5. A character cut at a boundary is
    // completed by the next piece.
    for (size_t at = 0; at < text.size() && Active(&run); at += 1u << 20)
      feed(text.data() + at, std::min<size_t>(text.size() - at, 1u << 20));
  }
  // The closing call lets libxml2 find what is missing at the end, such as an unclosed element,
  // and brings endDocument. An empty input fails here.
  if (Active(&run)) xmlParseChunk(run.ctxt, nullptr, 0, 1);
  if (Active(&run) && !run.ctxt->wellFormed) {
    run.failed = XML_E_PARSE;
    if (run.message.empty()) run.message = u"The document is not well-formed";
  }
  // The error handler still gets the locator below, after the context is freed; it must then
  // answer from the saved position.
  run.locator.ctxt = nullptr;
  // xmlFreeParserCtxt does not free the document that xmlSAX2StartDocument created.
  if (run.ctxt->myDoc) xmlFreeDoc(run.ctxt->myDoc);
  run.ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(run.ctxt);

  // A handler's own failure goes back unchanged and without fatalError.
  if (run.stopped != S_OK) return run.stopped;
  if (run.failed != S_OK) {
    if (errors_) errors_->fatalError(&run.locator, run.message.c_str(), run.failed);
    return run.failed;
  }
  return S_OK;
}

}  // namespace

// A new reader has no handlers. Parsing without a content handler still checks the document and
// returns its errors.
HRESULT CreateSAXXMLReader(ISAXXMLReader** reader) {
  if (!reader) return E_POINTER;
  *reader = new Reader();
  return S_OK;
}
