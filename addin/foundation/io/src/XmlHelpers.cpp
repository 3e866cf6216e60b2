/*
 * Reads and builds MSXML documents through short calls that hide the BSTR, VARIANT and reference
 * handling. The readers select a node and copy its text, and they leave the output alone unless
 * they succeed. When nothing matches they pass on S_FALSE, so callers must compare with S_OK and
 * not rely on FAILED. The find calls share one search that can fall back on creating the node. The
 * SAX handlers at the end collect parser messages and turn a running parse into progress reports.
 */
#include "XmlHelpers.h"

#include "StringUtils.h"

namespace {

// A BSTR for the length of one call.
class Bstr {
 public:
  // Used as a temporary inside a call: the string lives until the full expression ends, so the
  // callee can read it and it is freed right afterwards.
  explicit Bstr(const std::u16string& text) : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  // A copy would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

// Releases a COM pointer when the scope ends.
template <typename T>
class Holder {
 public:
  Holder() = default;
  ~Holder() {
    if (p) p->Release();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Gives COM calls the place to store their result. The holder must be empty at that moment,
  // because an old pointer would be overwritten without a Release.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T* get() const { return p; }
  // Passes the reference on to the caller; the destructor then has nothing to release.
  T* detach() {
    T* out = p;
    p = nullptr;
    return out;
  }
  T* p = nullptr;
};

// Takes ownership of the BSTR, so the caller must not use it again. The stored length is used,
// which keeps embedded zero characters, and null gives an empty text.
std::u16string Take(BSTR b) {
  std::u16string text = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- reading
HRESULT GetNodeText(IXMLDOMNode* node, std::u16string& text) {
  // Reads a text node itself, or the first child of another node if that child is text. For
  // <a>hi<b/></a> this gives "hi", but <a><b/>hi</a> gives E_INVALIDARG. Attributes work too,
  // since their value is a text child.
  if (!node) return E_POINTER;
  DOMNodeType type = NODE_INVALID;
  HRESULT hr = node->get_nodeType(&type);
  if (FAILED(hr)) return hr;
  Holder<IXMLDOMNode> child;
  IXMLDOMNode* source = node;
  if (type != NODE_TEXT) {
    hr = node->get_firstChild(&child);
    // A node without children answers S_FALSE, which goes back to the caller with text unchanged.
    if (hr != S_OK) return hr;
    hr = child->get_nodeType(&type);
    if (FAILED(hr)) return hr;
    if (type != NODE_TEXT) return E_INVALIDARG;
    // This pointer is borrowed from child, which therefore has to live until the value is read.
    source = child.get();
  }
  VARIANT value;
  VariantInit(&value);
  hr = source->get_nodeValue(&value);
  if (FAILED(hr)) return hr;
  if (value.vt != VT_BSTR) {
    VariantClear(&value);
    return E_INVALIDARG;
  }
  text = std::u16string(value.bstrVal ? value.bstrVal : u"", SysStringLen(value.bstrVal));
  VariantClear(&value);
  return S_OK;
}

HRESULT SelectNodeText(IXMLDOMNode* node, const std::u16string& xpath, std::u16string& text) {
  if (!node) return E_POINTER;
  Holder<IXMLDOMNode> match;
  // Without a match the call succeeds with S_FALSE and a null node, so a FAILED test would let the
  // null pointer through.
  HRESULT hr = node->selectSingleNode(Bstr(xpath), &match);
  if (hr != S_OK) return hr;
  return GetNodeText(match.get(), text);
}

// Node kinds that carry no attributes, such as text, give S_FALSE here, just as an absent
// attribute does.
HRESULT GetAttributeText(IXMLDOMNode* node, const std::u16string& name, std::u16string& text) {
  if (!node) return E_POINTER;
  Holder<IXMLDOMNamedNodeMap> attributes;
  HRESULT hr = node->get_attributes(&attributes);
  if (hr != S_OK) return hr;
  Holder<IXMLDOMNode> attribute;
  hr = attributes->getNamedItem(Bstr(name), &attribute);
  if (hr != S_OK) return hr;
  return GetNodeText(attribute.get(), text);
}

HRESULT SelectNodeAttributeText(IXMLDOMNode* node, const std::u16string& xpath, const std::u16string& name,
                                std::u16string& text) {
  if (!node) return E_POINTER;
  Holder<IXMLDOMNode> match;
  HRESULT hr = node->selectSingleNode(Bstr(xpath), &match);
  if (hr != S_OK) return hr;
  return GetAttributeText(match.get(), name, text);
}

// Unlike SelectNodeText, this takes the matched node's own value and not that of its first child.
// The path should therefore end at an attribute or a text node, as in a/@count. Values that are
// not strings are converted.
HRESULT SelectNodeValue(IXMLDOMNode* node, const std::u16string& xpath, std::u16string& text) {
  if (!node) return E_POINTER;
  Holder<IXMLDOMNode> match;
  HRESULT hr = node->selectSingleNode(Bstr(xpath), &match);
  if (hr != S_OK) return hr;
  VARIANT value, converted;
  VariantInit(&value);
  VariantInit(&converted);
  hr = match->get_nodeValue(&value);
  if (FAILED(hr)) return hr;
  // A null value (an element's) does not convert: the failure is returned.
  hr = VariantChangeType(&converted, &value, 0, VT_BSTR);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  text = std::u16string(converted.bstrVal ? converted.bstrVal : u"", SysStringLen(converted.bstrVal));
  VariantClear(&converted);
  return S_OK;
}

// Works on the serialised text and leaves the document as it was. The blank before the declaration
// stays, so <a xmlns=""> becomes <a >, which is still well formed.
HRESULT GetXmlWithoutEmptyNamespaces(IXMLDOMNode* node, std::u16string& text) {
  if (!node) return E_POINTER;
  BSTR xml = nullptr;
  HRESULT hr = node->get_xml(&xml);
  if (FAILED(hr)) return hr;
  std::u16string out = Take(xml);
  // Either kind of quote may surround the empty value, so both spellings are searched for.
  for (const char16_t* empty : {u"xmlns=\"\"", u"xmlns=''"}) {
    std::u16string needle(empty);
    size_t at;
    while ((at = out.find(needle)) != std::u16string::npos) out.erase(at, needle.size());
  }
  text = out;
  return S_OK;
}

// ---------------------------------------------------------------- writing
HRESULT CreateNode(IXMLDOMDocument* document, IXMLDOMNode* parent, DOMNodeType type, const std::u16string& name,
                   const std::u16string& namespaceUri, IXMLDOMNode** node) {
  // With a parent, the new node is appended and the caller gets the node that appendChild
  // returned; without one it stays unattached. Either way the caller owns one reference. On
  // failure *node is not written.
  if (!document || !node) return E_POINTER;
  VARIANT kind;
  VariantInit(&kind);
  // createNode takes the node type as a VARIANT holding a 32-bit integer.
  kind.vt = VT_I4;
  kind.lVal = type;
  Holder<IXMLDOMNode> created;
  HRESULT hr = document->createNode(kind, Bstr(name), Bstr(namespaceUri), &created);
  if (FAILED(hr)) return hr;
  if (parent) {
    Holder<IXMLDOMNode> appended;
    hr = parent->appendChild(created.get(), &appended);
    if (FAILED(hr)) return hr;
    *node = appended.detach();
    return hr;
  }
  *node = created.detach();
  return hr;
}

HRESULT AppendElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name,
                      const std::u16string& namespaceUri, IXMLDOMNode** node) {
  return CreateNode(document, parent, NODE_ELEMENT, name, namespaceUri, node);
}

HRESULT AppendPlainElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name,
                           IXMLDOMNode** node) {
  // The empty namespace URI puts the element in no namespace.
  return AppendElement(document, parent, name, std::u16string(), node);
}

HRESULT AppendTextNode(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& value,
                       IXMLDOMNode** node) {
  if (!node) return E_POINTER;
  // The node is created and attached first and gets its text afterwards. The caller must release
  // *node once it is set, even when storing the text fails.
  HRESULT hr = CreateNode(document, parent, NODE_TEXT, std::u16string(), std::u16string(), node);
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  hr = (*node)->put_nodeValue(v);
  // The VARIANT owns the BSTR, so clearing it frees the string whether or not the call succeeded.
  VariantClear(&v);
  return hr;
}

HRESULT SetAttribute(IXMLDOMDocument* document, IXMLDOMNode* node, const std::u16string& name,
                     const std::u16string& value) {
  // Builds the attribute on its own and then puts it into the node's map, where it replaces one of
  // the same name.
  if (!document || !node) return E_POINTER;
  Holder<IXMLDOMAttribute> attribute;
  HRESULT hr = document->createAttribute(Bstr(name), &attribute);
  if (FAILED(hr)) return hr;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  hr = attribute->put_nodeValue(v);
  VariantClear(&v);
  if (FAILED(hr)) return hr;
  Holder<IXMLDOMNamedNodeMap> attributes;
  hr = node->get_attributes(&attributes);
  // S_FALSE means the node cannot hold attributes. It becomes a real error so that callers testing
  // FAILED notice that nothing was set.
  if (hr != S_OK) return FAILED(hr) ? hr : E_INVALIDARG;
  Holder<IXMLDOMNode> added;
  return attributes->setNamedItem(attribute.get(), &added);
}

// ---------------------------------------------------------------- find or create
HRESULT FindChildNode(IXMLDOMDocument* document, IXMLDOMNode* parent, DOMNodeType type, const std::u16string& xpath,
                      const std::u16string& namespaceUri, const std::u16string& attributeName,
                      const std::u16string& attributeValue, IXMLDOMNode** node, bool create) {
  // Without an attribute name only a single match counts: if "title" matches two nodes, the search
  // finds nothing. With an attribute name the first match with the right value and node type wins.
  // When creating, the path doubles as the new node's name, so it must be a plain name then.
  if (!parent || !node) return E_POINTER;
  *node = nullptr;
  Holder<IXMLDOMNodeList> list;
  long length = 0;
  // The order matters: list is valid only after selectNodes succeeded, and length only after
  // get_length.
  if (SUCCEEDED(parent->selectNodes(Bstr(xpath), &list)) && SUCCEEDED(list->get_length(&length)) &&
      (length == 1 || !attributeName.empty())) {
    for (long i = 0; i < length; ++i) {
      Holder<IXMLDOMNode> item;
      if (list->get_item(i, &item) != S_OK) continue;
      if (!attributeName.empty()) {
        std::u16string value;
        if (GetAttributeText(item.get(), attributeName, value) != S_OK || value != attributeValue) continue;
      }
      DOMNodeType itemType = NODE_INVALID;
      if (FAILED(item->get_nodeType(&itemType)) || itemType != type) continue;
      *node = item.detach();
      return S_OK;
    }
  }
  // A failed query ends here as well as an empty one, so E_FAIL does not tell them apart.
  if (!create) return E_FAIL;
  HRESULT hr = CreateNode(document, parent, type, xpath, namespaceUri, node);
  if (FAILED(hr)) return hr;
  // Marks the new node so that the same search finds it next time. It is already attached at this
  // point.
  if (!attributeName.empty()) return SetAttribute(document, *node, attributeName, attributeValue);
  return hr;
}

HRESULT FindElementByAttribute(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& xpath,
                               const std::u16string& namespaceUri, const std::u16string& attributeName,
                               const std::u16string& attributeValue, IXMLDOMNode** node, bool create) {
  return FindChildNode(document, parent, NODE_ELEMENT, xpath, namespaceUri, attributeName, attributeValue, node,
                       create);
}

HRESULT FindOrCreateElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& xpath,
                            const std::u16string& namespaceUri, IXMLDOMNode** node, bool create) {
  // The empty attribute name selects the rule that only a single match is accepted.
  return FindChildNode(document, parent, NODE_ELEMENT, xpath, namespaceUri, u"", u"", node, create);
}

HRESULT FindOrCreatePlainElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& xpath,
                                 IXMLDOMNode** node, bool create) {
  return FindChildNode(document, parent, NODE_ELEMENT, xpath, u"", u"", u"", node, create);
}

HRESULT FindPlainElement(IXMLDOMNode* parent, const std::u16string& xpath, IXMLDOMNode** node) {
  // The null document is allowed because create is false, so CreateNode is never reached.
  return FindChildNode(nullptr, parent, NODE_ELEMENT, xpath, u"", u"", u"", node, false);
}

HRESULT FindNode(IXMLDOMNode* parent, DOMNodeType type, const std::u16string& xpath, IXMLDOMNode** node) {
  return FindChildNode(nullptr, parent, type, xpath, u"", u"", u"", node, false);
}

// ---------------------------------------------------------------- SAX handlers
STDMETHODIMP SAXErrorHandler::QueryInterface(REFIID riid, void** object) {
  // No reference is added, so the handler's owner must keep it alive while the parser uses it.
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISAXErrorHandler) {
    *object = static_cast<ISAXErrorHandler*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void SAXErrorHandler::Add(const char16_t* prefix, ISAXLocator* locator, const WCHAR* message) {
  int line = 0, column = 0;
  if (locator) {
    locator->getLineNumber(&line);
    locator->getColumnNumber(&column);
  }
  errors_.push_back(std::u16string(prefix) + (message ? message : u"") + u" [" + IntToString(line) + u", " +
                    IntToString(column) + u"]");
}

STDMETHODIMP SAXErrorHandler::error(ISAXLocator* locator, const WCHAR* message, HRESULT) {
  Add(u"error: ", locator, message);
  return S_OK;
}

STDMETHODIMP SAXErrorHandler::fatalError(ISAXLocator* locator, const WCHAR* message, HRESULT) {
  Add(u"fatalError: ", locator, message);
  return S_OK;
}

STDMETHODIMP SAXErrorHandler::ignorableWarning(ISAXLocator* locator, const WCHAR* message, HRESULT) {
  Add(u"ignorableWarning: ", locator, message);
  return S_OK;
}

STDMETHODIMP SAXContentHandler::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISAXContentHandler) {
    *object = static_cast<ISAXContentHandler*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ProgressContentHandler::ProgressContentHandler(const std::u16string& taskName, const std::u16string& countElementName,
                                               const std::u16string& entryElementName, IProgressMonitor* monitor)
    : taskName_(taskName), countElementName_(countElementName), entryElementName_(entryElementName),
      monitor_(monitor) {}

// Progress needs the total first: the count element arms the capture, characters() reads the
// number, and each later entry element moves the monitor on by one. With a count of 2, the entries
// report 1 and 2 of 2. Entries before the count are not reported. A cancelled monitor returns a
// failure, which makes the parser stop.
STDMETHODIMP ProgressContentHandler::startElement(const WCHAR*, int, const WCHAR* localName, int localNameLength,
                                                  const WCHAR*, int, ISAXAttributes*) {
  if (monitor_ && monitor_->IsCanceled()) return E_FAIL;
  // SAX strings are not zero-terminated, so the length has to be used.
  std::u16string local = localName && localNameLength > 0 ? std::u16string(localName, localNameLength) : u"";
  // The count element is watched for only until a total other than zero is known.
  if (total_ == 0 && local == countElementName_) captureNextCharacters_ = true;
  if (total_ != 0 && local == entryElementName_ && monitor_) {
    monitor_->Worked(1);
    ++count_;
    monitor_->SubTask(FormatProgressCount(count_, total_));
  }
  return S_OK;
}

// The flag is cleared after one call, so only the first run of characters after the count element
// is used. A negative result leaves the total alone and starts no task.
STDMETHODIMP ProgressContentHandler::characters(const WCHAR* chars, int length) {
  if (!captureNextCharacters_) return S_OK;
  int n = ParseInt(chars && length > 0 ? std::u16string(chars, length) : std::u16string());
  if (n >= 0) {
    total_ = n;
    if (monitor_) monitor_->BeginTask(taskName_, n);
  }
  captureNextCharacters_ = false;
  return S_OK;
}
