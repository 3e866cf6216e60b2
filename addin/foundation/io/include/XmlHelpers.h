// DOM helpers for reading and writing the service's Atom XML, and the SAX
// handlers of the feed download. Helpers return HRESULTs: S_FALSE means a
// lookup found nothing. Nodes handed out carry a reference for the caller.
#pragma once

#include "ProgressMonitor.h"
#include "msxml.h"

#include <string>
#include <vector>

HRESULT GetNodeText(IXMLDOMNode* node, std::u16string& text);
HRESULT SelectNodeText(IXMLDOMNode* node, const std::u16string& xpath, std::u16string& text);
HRESULT GetAttributeText(IXMLDOMNode* node, const std::u16string& name, std::u16string& text);
HRESULT SelectNodeAttributeText(IXMLDOMNode* node, const std::u16string& xpath, const std::u16string& name,
                                std::u16string& text);
// For attribute and text nodes; an element's value is null, which cannot be
// converted: that failure is returned.
HRESULT SelectNodeValue(IXMLDOMNode* node, const std::u16string& xpath, std::u16string& text);
// The node's XML with every empty default-namespace declaration (xmlns="")
// taken out.
HRESULT GetXmlWithoutEmptyNamespaces(IXMLDOMNode* node, std::u16string& text);

HRESULT CreateNode(IXMLDOMDocument* document, IXMLDOMNode* parent, DOMNodeType type, const std::u16string& name,
                   const std::u16string& namespaceUri, IXMLDOMNode** node);
HRESULT AppendElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name,
                      const std::u16string& namespaceUri, IXMLDOMNode** node);
HRESULT AppendPlainElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name,
                           IXMLDOMNode** node);
HRESULT AppendTextNode(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& value,
                       IXMLDOMNode** node);
HRESULT SetAttribute(IXMLDOMDocument* document, IXMLDOMNode* node, const std::u16string& name,
                     const std::u16string& value);

// A child reused when the path matches exactly one node of the type (or,
// with an attribute filter, the first match whose attribute has the value);
// otherwise created when asked (the path is the new node's name), else E_FAIL.
HRESULT FindChildNode(IXMLDOMDocument* document, IXMLDOMNode* parent, DOMNodeType type, const std::u16string& xpath,
                      const std::u16string& namespaceUri, const std::u16string& attributeName,
                      const std::u16string& attributeValue, IXMLDOMNode** node, bool create);
HRESULT FindElementByAttribute(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& xpath,
                               const std::u16string& namespaceUri, const std::u16string& attributeName,
                               const std::u16string& attributeValue, IXMLDOMNode** node, bool create);
HRESULT FindOrCreateElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& xpath,
                            const std::u16string& namespaceUri, IXMLDOMNode** node, bool create);
HRESULT FindOrCreatePlainElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& xpath,
                                 IXMLDOMNode** node, bool create);
HRESULT FindPlainElement(IXMLDOMNode* parent, const std::u16string& xpath, IXMLDOMNode** node);
HRESULT FindNode(IXMLDOMNode* parent, DOMNodeType type, const std::u16string& xpath, IXMLDOMNode** node);

// Collects the parser's messages: "error: ", "fatalError: " or
// "ignorableWarning: ", the message, " [line, column]".
class SAXErrorHandler : public ISAXErrorHandler {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 0; }
  STDMETHODIMP_(ULONG) Release() override { return 0; }
  STDMETHODIMP error(ISAXLocator* locator, const WCHAR* message, HRESULT code) override;
  STDMETHODIMP fatalError(ISAXLocator* locator, const WCHAR* message, HRESULT code) override;
  STDMETHODIMP ignorableWarning(ISAXLocator* locator, const WCHAR* message, HRESULT code) override;
  virtual ~SAXErrorHandler() = default;
  const std::vector<std::u16string>& errors() const { return errors_; }

 private:
  void Add(const char16_t* prefix, ISAXLocator* locator, const WCHAR* message);
  std::vector<std::u16string> errors_;
};

// Does nothing and answers S_OK to every callback.
class SAXContentHandler : public ISAXContentHandler {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 0; }
  STDMETHODIMP_(ULONG) Release() override { return 0; }
  STDMETHODIMP putDocumentLocator(ISAXLocator*) override { return S_OK; }
  STDMETHODIMP startDocument() override { return S_OK; }
  STDMETHODIMP endDocument() override { return S_OK; }
  STDMETHODIMP startPrefixMapping(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
  STDMETHODIMP endPrefixMapping(const WCHAR*, int) override { return S_OK; }
  STDMETHODIMP startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes*) override {
    return S_OK;
  }
  STDMETHODIMP endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
  STDMETHODIMP characters(const WCHAR*, int) override { return S_OK; }
  STDMETHODIMP ignorableWhitespace(const WCHAR*, int) override { return S_OK; }
  STDMETHODIMP processingInstruction(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
  STDMETHODIMP skippedEntity(const WCHAR*, int) override { return S_OK; }
  virtual ~SAXContentHandler() = default;
};

// Drives the progress display while a feed is parsed: the count element's
// number begins the task, every entry after it is one step. Cancelling the
// monitor stops the parse at the next element.
class ProgressContentHandler : public SAXContentHandler {
 public:
  ProgressContentHandler(const std::u16string& taskName, const std::u16string& countElementName,
                         const std::u16string& entryElementName, IProgressMonitor* monitor);
  STDMETHODIMP startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                            int localNameLength, const WCHAR* qName, int qNameLength,
                            ISAXAttributes* attributes) override;
  STDMETHODIMP characters(const WCHAR* chars, int length) override;

 private:
  bool captureNextCharacters_ = false;
  int total_ = 0;
  int count_ = 0;
  std::u16string taskName_;
  std::u16string countElementName_;
  std::u16string entryElementName_;
  IProgressMonitor* monitor_;
};
