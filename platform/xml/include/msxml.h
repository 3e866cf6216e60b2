// The XML layer: DOM documents and a SAX reader in the shape their callers
// know, carried by libxml2.
//
// What holds here:
// - XPath selection matches names as they are written in the document
//   ("kvd:when" finds the elements written kvd:when; "title" finds the
//   unprefixed title whatever its default namespace).
// - A document takes bytes through its stream interface (QueryInterface for
//   IID_IStream, then Write; Commit or the first look at the tree ends the
//   input), so one download can feed a SAX reader and a document together.
// - Input is bounded: no DTD (so no entities to expand and nothing fetched),
//   no network access, nesting at most 256 deep, at most 256 MiB.
// The interfaces are not late-bound: they derive from IUnknown.
#pragma once

#include "oleauto.h"
#include "olestorage.h"
#include "unknwn.h"

typedef enum tagDOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12
} DOMNodeType;

// Parse failures of the layer (the reason text says more).
#define XML_E_PARSE ((HRESULT)0xC00CE500L)
#define XML_E_LIMIT ((HRESULT)0xC00CE501L)
#define XML_E_DTD_PROHIBITED ((HRESULT)0xC00CE502L)

PW_DEFINE_GUID(IID_IXMLDOMNode, 0x2933BF80, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMDocument, 0x2933BF81, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMNodeList, 0x2933BF82, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMNamedNodeMap, 0x2933BF83, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMElement, 0x2933BF86, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMAttribute, 0x2933BF85, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMText, 0x2933BF87, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
PW_DEFINE_GUID(IID_IXMLDOMParseError, 0x3EFAA426, 0x272F, 0x11D2, 0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82);
PW_DEFINE_GUID(IID_ISAXXMLReader, 0xA4F96ED0, 0xF829, 0x476E, 0x81, 0xC0, 0xCD, 0xC7, 0xBD, 0x2A, 0x08, 0x02);
PW_DEFINE_GUID(IID_ISAXContentHandler, 0x1545CDFA, 0x9E4E, 0x4497, 0xA8, 0xA4, 0x2B, 0xF7, 0xD0, 0x11, 0x2C, 0x44);
PW_DEFINE_GUID(IID_ISAXErrorHandler, 0xA60511C4, 0xCCF5, 0x479E, 0x98, 0xA3, 0xDC, 0x8D, 0xC5, 0x45, 0xB7, 0xD0);
PW_DEFINE_GUID(IID_ISAXLocator, 0x9B7E472A, 0x0DE4, 0x4640, 0xBF, 0xF3, 0x84, 0xD3, 0x8A, 0x05, 0x1C, 0x31);
PW_DEFINE_GUID(IID_ISAXAttributes, 0xF078ABE1, 0x45D2, 0x4832, 0x91, 0xEA, 0x44, 0x66, 0xCE, 0x2F, 0x25, 0xC9);

struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMDocument;

struct IXMLDOMNode : public IUnknown {
  STDMETHOD(get_nodeName)(BSTR* name) PURE;
  // Text and attribute nodes: VT_BSTR; other nodes: VT_NULL.
  STDMETHOD(get_nodeValue)(VARIANT* value) PURE;
  STDMETHOD(put_nodeValue)(VARIANT value) PURE;
  STDMETHOD(get_nodeType)(DOMNodeType* type) PURE;
  // Navigation answers S_FALSE with a null node when there is none.
  STDMETHOD(get_parentNode)(IXMLDOMNode** parent) PURE;
  STDMETHOD(get_childNodes)(IXMLDOMNodeList** children) PURE;
  STDMETHOD(get_firstChild)(IXMLDOMNode** child) PURE;
  STDMETHOD(get_lastChild)(IXMLDOMNode** child) PURE;
  STDMETHOD(get_previousSibling)(IXMLDOMNode** sibling) PURE;
  STDMETHOD(get_nextSibling)(IXMLDOMNode** sibling) PURE;
  // Elements only; S_FALSE with none for other nodes.
  STDMETHOD(get_attributes)(IXMLDOMNamedNodeMap** attributes) PURE;
  STDMETHOD(removeChild)(IXMLDOMNode* child, IXMLDOMNode** removed) PURE;
  // A node of another document is refused (E_INVALIDARG).
  STDMETHOD(appendChild)(IXMLDOMNode* child, IXMLDOMNode** appended) PURE;
  STDMETHOD(hasChildNodes)(VARIANT_BOOL* has) PURE;
  STDMETHOD(get_ownerDocument)(IXMLDOMDocument** document) PURE;
  STDMETHOD(cloneNode)(VARIANT_BOOL deep, IXMLDOMNode** clone) PURE;
  // The text of the node and everything below it.
  STDMETHOD(get_text)(BSTR* text) PURE;
  STDMETHOD(put_text)(BSTR text) PURE;
  // The node serialised.
  STDMETHOD(get_xml)(BSTR* xml) PURE;
  // E_FAIL for an expression that does not parse.
  STDMETHOD(selectNodes)(BSTR expression, IXMLDOMNodeList** nodes) PURE;
  // S_FALSE with a null node when nothing matches.
  STDMETHOD(selectSingleNode)(BSTR expression, IXMLDOMNode** node) PURE;
  STDMETHOD(get_namespaceURI)(BSTR* uri) PURE;
  STDMETHOD(get_prefix)(BSTR* prefix) PURE;
  STDMETHOD(get_baseName)(BSTR* name) PURE;
};

struct IXMLDOMNodeList : public IUnknown {
  // S_FALSE with a null node past the end.
  STDMETHOD(get_item)(long index, IXMLDOMNode** node) PURE;
  STDMETHOD(get_length)(long* length) PURE;
  STDMETHOD(nextNode)(IXMLDOMNode** node) PURE;
  STDMETHOD(reset)() PURE;
};

struct IXMLDOMNamedNodeMap : public IUnknown {
  // By qualified name as written; S_FALSE with a null node when missing.
  STDMETHOD(getNamedItem)(BSTR name, IXMLDOMNode** item) PURE;
  // An attribute of the same name is replaced. "xmlns" and "xmlns:p" make
  // namespace declarations.
  STDMETHOD(setNamedItem)(IXMLDOMNode* item, IXMLDOMNode** added) PURE;
  STDMETHOD(removeNamedItem)(BSTR name, IXMLDOMNode** removed) PURE;
  STDMETHOD(get_item)(long index, IXMLDOMNode** item) PURE;
  STDMETHOD(get_length)(long* length) PURE;
};

struct IXMLDOMElement : public IXMLDOMNode {
  STDMETHOD(get_tagName)(BSTR* name) PURE;
  // VT_NULL when missing (S_FALSE).
  STDMETHOD(getAttribute)(BSTR name, VARIANT* value) PURE;
  STDMETHOD(setAttribute)(BSTR name, VARIANT value) PURE;
};

struct IXMLDOMAttribute : public IXMLDOMNode {
  STDMETHOD(get_name)(BSTR* name) PURE;
  STDMETHOD(get_value)(VARIANT* value) PURE;
  STDMETHOD(put_value)(VARIANT value) PURE;
};

struct IXMLDOMText : public IXMLDOMNode {
  STDMETHOD(get_data)(BSTR* data) PURE;
};

struct IXMLDOMParseError : public IUnknown {
  // S_OK and 0 when the last load succeeded.
  STDMETHOD(get_errorCode)(long* code) PURE;
  STDMETHOD(get_reason)(BSTR* reason) PURE;
  STDMETHOD(get_line)(long* line) PURE;
  STDMETHOD(get_linepos)(long* column) PURE;
};

struct IXMLDOMDocument : public IXMLDOMNode {
  STDMETHOD(get_documentElement)(IXMLDOMElement** element) PURE;
  STDMETHOD(putref_documentElement)(IXMLDOMElement* element) PURE;
  STDMETHOD(createElement)(BSTR name, IXMLDOMElement** element) PURE;
  STDMETHOD(createTextNode)(BSTR data, IXMLDOMText** text) PURE;
  STDMETHOD(createAttribute)(BSTR name, IXMLDOMAttribute** attribute) PURE;
  // type: a number variant (NODE_ELEMENT, NODE_ATTRIBUTE, NODE_TEXT). A
  // prefixed name needs a namespace URI.
  STDMETHOD(createNode)(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) PURE;
  // source: a file path (VT_BSTR) or a stream (VT_UNKNOWN). *successful is
  // VARIANT_FALSE and the result S_FALSE when the XML is refused.
  STDMETHOD(load)(VARIANT source, VARIANT_BOOL* successful) PURE;
  STDMETHOD(loadXML)(BSTR xml, VARIANT_BOOL* successful) PURE;
  // destination: a file path (replaced atomically) or a stream. UTF-8.
  STDMETHOD(save)(VARIANT destination) PURE;
  STDMETHOD(get_parseError)(IXMLDOMParseError** error) PURE;
  STDMETHOD(put_async)(VARIANT_BOOL async) PURE;
};

struct ISAXLocator : public IUnknown {
  STDMETHOD(getColumnNumber)(int* column) PURE;
  STDMETHOD(getLineNumber)(int* line) PURE;
  STDMETHOD(getPublicId)(const WCHAR** id) PURE;
  STDMETHOD(getSystemId)(const WCHAR** id) PURE;
};

struct ISAXAttributes : public IUnknown {
  STDMETHOD(getLength)(int* length) PURE;
  STDMETHOD(getURI)(int index, const WCHAR** uri, int* length) PURE;
  STDMETHOD(getLocalName)(int index, const WCHAR** name, int* length) PURE;
  STDMETHOD(getQName)(int index, const WCHAR** name, int* length) PURE;
  STDMETHOD(getValue)(int index, const WCHAR** value, int* length) PURE;
  STDMETHOD(getValueFromQName)(const WCHAR* name, int nameLength, const WCHAR** value, int* length) PURE;
};

struct ISAXContentHandler : public IUnknown {
  STDMETHOD(putDocumentLocator)(ISAXLocator* locator) PURE;
  STDMETHOD(startDocument)() PURE;
  STDMETHOD(endDocument)() PURE;
  STDMETHOD(startPrefixMapping)(const WCHAR* prefix, int prefixLength, const WCHAR* uri, int uriLength) PURE;
  STDMETHOD(endPrefixMapping)(const WCHAR* prefix, int prefixLength) PURE;
  STDMETHOD(startElement)(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                          int localNameLength, const WCHAR* qName, int qNameLength,
                          ISAXAttributes* attributes) PURE;
  STDMETHOD(endElement)(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                        int localNameLength, const WCHAR* qName, int qNameLength) PURE;
  STDMETHOD(characters)(const WCHAR* chars, int length) PURE;
  STDMETHOD(ignorableWhitespace)(const WCHAR* chars, int length) PURE;
  STDMETHOD(processingInstruction)(const WCHAR* target, int targetLength, const WCHAR* data, int dataLength) PURE;
  STDMETHOD(skippedEntity)(const WCHAR* name, int nameLength) PURE;
};

struct ISAXErrorHandler : public IUnknown {
  STDMETHOD(error)(ISAXLocator* locator, const WCHAR* message, HRESULT code) PURE;
  STDMETHOD(fatalError)(ISAXLocator* locator, const WCHAR* message, HRESULT code) PURE;
  STDMETHOD(ignorableWarning)(ISAXLocator* locator, const WCHAR* message, HRESULT code) PURE;
};

struct ISAXXMLReader : public IUnknown {
  STDMETHOD(putContentHandler)(ISAXContentHandler* handler) PURE;
  STDMETHOD(putErrorHandler)(ISAXErrorHandler* handler) PURE;
  // input: a text (VT_BSTR) or a stream (VT_UNKNOWN, read to its end). A
  // handler's failure stops the parse and is returned; malformed or refused
  // XML goes to the error handler's fatalError and returns XML_E_*.
  STDMETHOD(parse)(VARIANT input) PURE;
};

// The document and reader classes (each with one reference for the caller).
HRESULT CreateDOMDocument(IXMLDOMDocument** document);
HRESULT CreateSAXXMLReader(ISAXXMLReader** reader);
